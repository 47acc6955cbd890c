// vorbis_comments_fuzz.cpp — libFuzzer target: Vorbis comments (one per line of the input,
// the first line a track number) as tag items and replay gain.
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/vorbis_comments.h"
#include "pcm/replay_gain.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	qlx::tag_pool_init();
	qlx::tag_lib_init();
	// Every type is kept, so every matched item reaches the pool.
	for (bool &ignored : qlx::ignore_tag_items)
		ignored = false;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto *text = reinterpret_cast<const char *>(data);
	const auto *end = text + size;
	const char *eol = static_cast<const char *>(memchr(text, '\n', size));
	if (eol == nullptr)
		return 0;
	const std::string tnum(text, eol);

	qlx::tag *tag = qlx::tag_new();
	qlx::replay_gain_info *info = qlx::replay_gain_info_new();
	// Comments are not NUL-terminated: each is copied so that reading past its end
	// shows as an overflow.
	for (const char *p = eol + 1; p < end;) {
		const char *next = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
		const size_t length = size_t((next != nullptr ? next : end) - p);
		char *comment = new char[length];
		memcpy(comment, p, length);
		qlx::vorbis_comment_to_tag(tag, comment, length, nullptr);
		qlx::vorbis_comment_to_tag(tag, comment, length, tnum.c_str());
		qlx::vorbis_comment_to_replay_gain(info, comment, length);
		delete[] comment;
		p += length + 1;
	}
	qlx::replay_gain_info_free(info);
	qlx::tag_free(tag);
	return 0;
}
