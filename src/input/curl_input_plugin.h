// curl_input_plugin.h — input plug-in "curl": "http://" and "https://" streams through
// libcurl's multi interface, driven by the reading thread with bounded waits, with ICY
// metadata turned into stream tags.
#pragma once
#include <cstddef>

namespace qlx {

struct input_plugin;
struct input_stream;

extern const input_plugin curl_input_plugin;

// Certificate authorities that verify TLS servers instead of the system's store, from
// the next request on; nullptr restores the system's. Tests only.
void input_curl_set_ca_file(const char *path);

// A stream with the connection record of `url` but no transfer: it has ended, and
// reads return what input_curl_headerfunction and input_curl_writefunction were fed.
// Close it with input_stream_close. For fuzzing the header and metadata parsers.
void input_curl_open_offline(input_stream *is, const char *url);

// libcurl's header and write callbacks; `stream` is the input_stream.
size_t input_curl_headerfunction(void *ptr, size_t size, size_t nmemb, void *stream);
size_t input_curl_writefunction(void *ptr, size_t size, size_t nmemb, void *stream);

} // namespace qlx
