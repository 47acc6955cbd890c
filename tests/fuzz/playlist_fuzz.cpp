// playlist_fuzz.cpp — stored-playlist files through the reader against a small database;
// what it reads must be written back to a file that reads the same.
#include "db/mapper.h"
#include "fuzz/fuzz_env.h"
#include "queue/stored_playlist.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qlx;

namespace {

// Each input is parsed as a stored playlist against a small in-memory database, the URIs it yields
// are printed to memory, and that text is parsed again. An overlong list or a difference between
// the two lists aborts, which libFuzzer reports as a crash. The database and the mapper are set up
// by the first input and reused by later ones.
constexpr unsigned MAX_LENGTH = 64;

constexpr char DB_TEXT[] = "info_begin\ninfo_end\n"
                           "directory: d\nbegin: d\nsongList begin\n"
                           "key: a.mp3\nmtime: 0\nkey: b c.ogg\nmtime: 0\n"
                           "songList end\nend: d\n"
                           "songList begin\nkey: top.flac\nmtime: 0\nsongList end\n";

void set_up_once()
{
	static const bool done = [] {
		fuzz::load_database(DB_TEXT);
		mapper_init("/music", nullptr);
		return true;
	}();
	(void)done;
}

std::vector<std::string> parse(const void *data, size_t size)
{
	// fmemopen refuses an empty buffer.
	static const char empty = 0;
	FILE *fp = fmemopen(size > 0 ? const_cast<void *>(data) : (void *)&empty, size, "r");
	if (fp == nullptr)
		abort();
	std::vector<std::string> list;
	for (const auto &entry : spl_parse(fp, MAX_LENGTH))
		list.push_back(spl_entry_uri(entry));
	fclose(fp);
	return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	set_up_once();

	const auto list = parse(data, size);
	// The same limit was handed to the parser, so a list of 65 entries means it was not obeyed.
	if (list.size() > MAX_LENGTH)
		abort();

	char *text = nullptr;
	size_t text_size = 0;
	FILE *fp = open_memstream(&text, &text_size);
	if (fp == nullptr)
		abort();
	for (const auto &uri : list)
		playlist_print_uri(fp, uri.c_str());
	// Closing flushes the stream; only then do text and text_size describe the whole output.
	fclose(fp);

	if (parse(text, text_size) != list)
		abort();
	free(text);
	return 0;
}
