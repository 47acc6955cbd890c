// vorbis_comments.cpp — Vorbis comments as tag items and replay gain values.
#include "decoder/vorbis_comments.h"

#include "db/tag.h"
#include "pcm/replay_gain.h"

#include <glib.h>

#include <array>
#include <cstring>
#include <string>

namespace qlx {

namespace {

// Whether a comment whose first "=" stands at `key_length` can name `name` (of
// `name_length` bytes): names hold no "=", so only the forms' lengths can.
bool may_name(size_t key_length, size_t name_length, size_t tnum_length)
{
	// Only lengths are compared here, to skip names that cannot match. The 2 stands for the
	// brackets: with "title" (5) and track "3" (1), keys of 5, 6 ("title3") or 8 ("title[3]")
	// bytes pass, and vorbis_comment_value() then compares the text.
	return key_length == name_length ||
	       (tnum_length > 0 && (key_length == name_length + tnum_length ||
	                            key_length == name_length + tnum_length + 2));
}

// True means the name matched, which ends the caller's search, whatever tag_add_item_n() makes of
// the value.
bool comment_to_item(struct tag *tag, const char *text, size_t length, const char *name,
                     const char *tnum, tag_type type)
{
	size_t value_length;
	const char *value = vorbis_comment_value(text, length, name, tnum, &value_length);
	if (value == nullptr)
		return false;

	tag_add_item_n(tag, type, value, value_length);
	return true;
}

} // namespace

const char *vorbis_comment_value(const char *text, size_t length, const char *name,
                                 const char *tnum, size_t *length_r)
{
	// Requiring more than `k` bytes leaves room for at least the "=", so text[k] can be read
	// below.
	const size_t k = strlen(name);
	if (text == nullptr || length <= k || g_ascii_strncasecmp(text, name, k) != 0)
		return nullptr;

	size_t pos = k;
	if (tnum != nullptr) {
		const size_t t = strlen(tnum);
		// "TITLE[12]=x" with tnum "12" has k = 5 and t = 2: the brackets stand at 5 and 8, and pos
		// becomes 9, where the "=" is. When neither numbered form fits, pos stays at k, so a plain
		// NAME=value still matches.
		if (length > k + t + 2 && text[k] == '[' && strncmp(text + k + 1, tnum, t) == 0 &&
		    text[k + 1 + t] == ']')
			pos = k + t + 2;
		else if (length > k + t && strncmp(text + k, tnum, t) == 0)
			pos = k + t;
	}

	// Each branch above made sure that length exceeds pos, so this read stays inside the comment.
	// It also turns down longer names that merely begin with `name`.
	if (text[pos] != '=')
		return nullptr;

	*length_r = length - pos - 1;
	return text + pos + 1;
}

void vorbis_comment_to_tag(struct tag *tag, const char *text, size_t length, const char *tnum)
{
	// Names other programs write that differ from the tag type names.
	static constexpr struct {
		const char *name;
		tag_type type;
	} aliases[] = {
	        {"tracknumber", TAG_ITEM_TRACK},
	        {"discnumber", TAG_ITEM_DISC},
	        {"album artist", TAG_ITEM_ALBUM_ARTIST},
	};
	// Measured once, on the first call, since the table is walked for every comment that no alias
	// takes.
	static const auto name_lengths = [] {
		std::array<size_t, TAG_NUM_OF_ITEM_TYPES> lengths{};
		for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
			lengths[i] = strlen(tag_item_names[i]);
		return lengths;
	}();

	// The search is bounded by `length` because the text may lack a terminating NUL. A comment
	// without "=" adds nothing.
	const void *eq = text != nullptr ? memchr(text, '=', length) : nullptr;
	if (eq == nullptr)
		return;
	const size_t key_length = size_t(static_cast<const char *>(eq) - text);
	const size_t tnum_length = tnum != nullptr ? strlen(tnum) : 0;

	for (const auto &alias : aliases)
		if (may_name(key_length, strlen(alias.name), tnum_length) &&
		    comment_to_item(tag, text, length, alias.name, tnum, alias.type))
			return;

	// The index doubles as the tag_type, so tag_item_names must stay in the order of the enum.
	for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
		if (may_name(key_length, name_lengths[i], tnum_length) &&
		    comment_to_item(tag, text, length, tag_item_names[i], tnum, tag_type(i)))
			return;
}

bool vorbis_comment_to_replay_gain(replay_gain_info *info, const char *text, size_t length)
{
	static constexpr struct {
		const char *name;
		int mode;
		bool peak;
	} names[] = {
	        {"replaygain_track_gain", REPLAY_GAIN_TRACK, false},
	        {"replaygain_album_gain", REPLAY_GAIN_ALBUM, false},
	        {"replaygain_track_peak", REPLAY_GAIN_TRACK, true},
	        {"replaygain_album_peak", REPLAY_GAIN_ALBUM, true},
	};

	for (const auto &n : names) {
		size_t value_length;
		const char *value = vorbis_comment_value(text, length, n.name, nullptr, &value_length);
		if (value == nullptr)
			continue;

		// The comment need not be NUL-terminated where the value ends.
		const std::string number(value, value_length);
		// Only one field is written, so a caller can gather gains and peaks from several comments
		// in one info; a repeated comment overwrites the earlier value. g_ascii_strtod() ignores
		// the locale and stops at the first character that is not part of the number: "-6.20 dB"
		// gives -6.2, and text without a number gives 0.
		replay_gain_tuple &tuple = info->tuples[n.mode];
		(n.peak ? tuple.peak : tuple.gain) = float(g_ascii_strtod(number.c_str(), nullptr));
		return true;
	}
	return false;
}

} // namespace qlx
