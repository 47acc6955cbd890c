// lastfm_input_plugin.h — input plug-in "lastfm": a "lastfm://" radio station becomes the
// audio stream of the first track of its playlist, with the track's tag delivered once.
// The web service is reached through the other input plug-ins ("curl").
#pragma once
#include <string>
#include <string_view>

namespace qlx {

struct input_plugin;

extern const input_plugin lastfm_input_plugin;

// Where the radio web service is when the "lastfm" block names no "host".
inline constexpr const char *LASTFM_DEFAULT_HOST = "http://ws.audioscrobbler.com";

// The text of the first element `name` in `xml` (between its opening tag and the next
// closing tag of that name; no nesting), or nullptr.
bool lastfm_find_element(std::string_view xml, const char *name, std::string_view *text_r);

// `text` with the five XML entities replaced, "&amp;" first.
std::string lastfm_decode_entities(std::string_view text);

} // namespace qlx
