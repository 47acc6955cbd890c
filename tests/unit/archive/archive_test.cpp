// archive_test.cpp — archive_lookup, the "bz2" archive plug-in and the "archive" input
// plug-in, over the bzip2 fixtures made by tests/fixtures/gen/archive.sh.
#include "archive/archive_api.h"

#include "archive/archive_list.h"
#include "archive/bz2_archive_plugin.h"
#include "core/conf.h"
#include "core/free_with.h"
#include "input/archive_input_plugin.h"
#include "input/file_input_plugin.h"
#include "input/input_api.h"
#include "input/input_stream.h"
#include "unit/file_text.h"
#include "unit/temp_config.h"
#include "unit/archive/archive_fixture.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace qlx {
namespace {

// Reads the stream in pieces of `piece` bytes until a read gives nothing.
std::string read_all(input_stream &is, size_t piece)
{
	std::string data;
	std::vector<char> buffer(piece);
	for (;;) {
		// A return of zero ends the loop both at the end of the stream and after an error, so
		// callers tell the two apart afterwards with input_stream_eof() and is.error.
		const size_t n = input_stream_read(&is, buffer.data(), piece);
		if (n == 0)
			return data;
		data.append(buffer.data(), n);
	}
}

// Warnings and debug messages of the archive modules, "domain: message".
class archive_logs {
public:
	archive_logs()
	{
		// GLib keeps the address of `messages`, so the object must stay in place until its
		// destructor has taken the handlers off again. Handler ids are pushed in the order of
		// `domains`, which lets the destructor pair the two by index.
		for (const char *domain : domains)
			handlers.push_back(g_log_set_handler(
			        domain, GLogLevelFlags(G_LOG_LEVEL_MASK), collect, &messages));
	}

	~archive_logs()
	{
		for (size_t i = 0; i < handlers.size(); ++i)
			g_log_remove_handler(domains[i], handlers[i]);
	}

	bool saw(const std::string &text) const
	{
		// The whole message must match, with its "domain: " prefix and the line end that the
		// module logged.
		for (const std::string &m : messages)
			if (m == text)
				return true;
		return false;
	}

	std::vector<std::string> messages;

private:
	// Static because GLib calls a plain function pointer; `p` is the `messages` vector given at
	// registration.
	static void collect(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer p)
	{
		static_cast<std::vector<std::string> *>(p)->push_back(std::string(domain) + ": " +
		                                                      message);
	}

	static constexpr const char *domains[] = {"archive", "bz2", "input_archive"};
	std::vector<guint> handlers;
};

class archives : public ::testing::Test {
protected:
	void SetUp() override
	{
		const unique_gchar tmp(g_dir_make_tmp("qlx-archive-XXXXXX", nullptr));
		ASSERT_NE(tmp, nullptr);
		dir = tmp.get();
		archive_plugin_init_all();
		input_stream_global_init();
	}

	void TearDown() override
	{
		// The input layer is shut down before the archive plug-ins it opens members through, the
		// reverse of SetUp. Files go before the temporary directory because rmdir only removes an
		// empty one.
		input_stream_global_finish();
		input_stream_replace_plugins(nullptr);
		archive_plugin_deinit_all();
		for (const std::string &p : made)
			g_remove(p.c_str());
		g_rmdir(dir.c_str());
	}

	std::string make_file(const std::string &name, const std::string &content = "x")
	{
		const std::string path = dir + "/" + name;
		EXPECT_TRUE(g_file_set_contents(path.c_str(), content.data(), gssize(content.size()),
		                                nullptr));
		// Files go to the front and directories to the back, so a directory is empty by the time
		// it is removed. In the lookup test the list ends as fifo, d.x/plain, song.mp3.bz2, d.x. A
		// directory made inside another would break this order, as the parent would come first.
		made.insert(made.begin(), path);
		return path;
	}

	std::string make_dir(const std::string &name)
	{
		const std::string path = dir + "/" + name;
		EXPECT_EQ(g_mkdir(path.c_str(), 0700), 0);
		made.push_back(path);
		return path;
	}

	std::string dir;
	std::vector<std::string> made; // removed in order: files first
};

TEST_F(archives, lookup_splits_where_the_path_runs_through_a_file)
{
	make_file("song.mp3.bz2");
	make_dir("d.x");
	make_file("d.x/plain");
	const std::string fifo = dir + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	made.insert(made.begin(), fifo);

	// What separates the cases is how stat fails: a path running through a regular file gives
	// ENOTDIR, which leads to a split, while a missing directory gives ENOENT (errno 2), which is
	// logged with the full path. A path that exists as it stands, or an empty one, is not found
	// and logs nothing.
	const struct {
		std::string path;
		bool found;
		const char *archive, *member, *suffix; // relative to dir
		std::string message;
	} cases[] = {
	        {dir + "/song.mp3.bz2/song.mp3", true, "song.mp3.bz2", "song.mp3", "bz2", ""},
	        {dir + "/song.mp3.bz2/a/b", true, "song.mp3.bz2", "a/b", "bz2", ""},
	        // A dot above the file is no suffix of it.
	        {dir + "/d.x/plain/m", true, "d.x/plain", "m", nullptr, ""},
	        {dir + "/song.mp3.bz2", false, nullptr, nullptr, nullptr, ""},
	        {dir + "/d.x", false, nullptr, nullptr, nullptr, ""},
	        {"", false, nullptr, nullptr, nullptr, ""},
	        {fifo + "/m", false, nullptr, nullptr, nullptr,
	         "archive: not a regular file " + fifo + "\n"},
	        {dir + "/d.x/none/m", false, nullptr, nullptr, nullptr,
	         "archive: stat " + dir + "/d.x/none/m failed (errno=2)\n"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		archive_logs logs;
		// The lookup writes into its argument, so it gets a copy and c.path stays intact for the
		// comparison below.
		std::string path = c.path;
		// Starting from "" and not from null makes the null checks below prove that a failed
		// lookup clears all three results itself.
		const char *archive = "", *member = "", *suffix = "";
		ASSERT_EQ(archive_lookup(path.data(), &archive, &member, &suffix), c.found);
		if (c.message.empty())
			EXPECT_TRUE(logs.messages.empty()) << logs.messages.front();
		else
			EXPECT_EQ(logs.messages, std::vector<std::string>{c.message});
		if (!c.found) {
			EXPECT_EQ(archive, nullptr);
			EXPECT_EQ(member, nullptr);
			EXPECT_EQ(suffix, nullptr);
			// A failed lookup must leave the path whole, with no separator still overwritten,
			// since a caller may go on to use it.
			EXPECT_EQ(path, c.path);
			continue;
		}
		// The results point into the path, which is cut after the archive.
		EXPECT_EQ(archive, path.c_str());
		EXPECT_EQ(std::string(archive), dir + "/" + c.archive);
		EXPECT_STREQ(member, c.member);
		// For "song.mp3.bz2/a/b" the slash after "bz2" becomes the terminator, so strlen(archive)
		// stops there and one more step lands on "a/b". The later slash stays as part of the
		// member name.
		EXPECT_EQ(member, path.c_str() + strlen(archive) + 1);
		if (c.suffix == nullptr)
			EXPECT_EQ(suffix, nullptr);
		else
			EXPECT_STREQ(suffix, c.suffix);
	}
}

TEST_F(archives, bz2_member_is_named_like_the_file_without_its_suffix)
{
	// The listed name comes from the file name by dropping its last four characters: "x.bz2" has
	// five and leaves "x", while "abcd" has just four and is kept whole, as the result would
	// otherwise be empty.
	const struct {
		const char *file, *member;
	} cases[] = {
	        {"song.flac.bz2", "song.flac"},
	        {"x.bz2", "x"},
	        {"abcd", "abcd"}, // too short to lose four characters
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		archive_file *file = bz2_archive_plugin.open(fixture(c.file).c_str());
		ASSERT_NE(file, nullptr);
		EXPECT_EQ(file->plugin, &bz2_archive_plugin);
		EXPECT_EQ(bz2_archive_plugin.scan_next(file), nullptr); // not yet reset
		// The second pass shows that scan_reset rewinds a listing that has run out; each pass
		// gives one name and then null.
		for (int pass = 0; pass < 2; ++pass) {
			bz2_archive_plugin.scan_reset(file);
			const char *name = bz2_archive_plugin.scan_next(file);
			ASSERT_NE(name, nullptr);
			EXPECT_STREQ(name, c.member);
			EXPECT_EQ(bz2_archive_plugin.scan_next(file), nullptr);
		}
		bz2_archive_plugin.close(file);
	}

	archive_logs logs;
	const std::string missing = dir + "/missing.bz2";
	EXPECT_EQ(bz2_archive_plugin.open(missing.c_str()), nullptr);
	EXPECT_TRUE(logs.saw("bz2: failed to open an bzip2 archive " + missing + "\n"));
}

TEST_F(archives, member_stream_reads_the_decompressed_member_to_its_end)
{
	const std::string flac = test::read_text(fixture("song.flac"));
	ASSERT_FALSE(flac.empty());

	// Pieces that cut decompression mid-block, and pieces larger than the input buffer.
	for (const size_t piece : {size_t(1), size_t(777), size_t(65536)}) {
		SCOPED_TRACE(piece);
		input_stream is;
		// The member name "a/b" matches nothing in the archive and still opens: there is a single
		// member, and what follows the archive path does not select it.
		ASSERT_TRUE(input_stream_open(&is, (fixture("song.flac.bz2") + "/a/b").c_str()));
		EXPECT_TRUE(is.ready);
		EXPECT_FALSE(is.seekable);
		// The decompressed length is not known before reading, hence -1. The refused seek that
		// follows must also leave the stream usable, which the full comparison after it confirms.
		EXPECT_EQ(is.size, -1);
		EXPECT_EQ(is.mime, nullptr);
		EXPECT_FALSE(input_stream_seek(&is, 0, SEEK_SET));

		const std::string data = read_all(is, piece);
		// Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not the binary
		// contents.
		EXPECT_TRUE(data == flac) << data.size() << " of " << flac.size();
		EXPECT_TRUE(input_stream_eof(&is));
		EXPECT_EQ(is.error, 0);
		EXPECT_EQ(is.offset, input_offset(flac.size()));
		input_stream_close(&is);
	}
}

TEST_F(archives, broken_member_gives_what_it_decoded_then_stops_with_an_error)
{
	const std::string flac = test::read_text(fixture("song.flac"));
	const struct {
		const char *file;
		bool some_data; // a whole block lies before the damage
	} cases[] = {
	        {"truncated.flac.bz2", true},
	        {"corrupt.flac.bz2", false},
	        {"plain.bz2", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		archive_logs logs;
		input_stream is;
		ASSERT_TRUE(input_stream_open(&is, (fixture(c.file) + "/m/m").c_str()));

		const std::string data = read_all(is, 4096);
		// Holds for each case, including those that decode nothing; only the truncated file must
		// also yield a non-empty prefix of the source.
		EXPECT_LT(data.size(), flac.size());
		if (c.some_data) {
			EXPECT_GT(data.size(), 0u);
			EXPECT_TRUE(flac.compare(0, data.size(), data) == 0);
		}
		// Not at the end, and an error: a decoder must not wait for more.
		EXPECT_FALSE(input_stream_eof(&is));
		EXPECT_NE(is.error, 0);
		// Clearing the error first shows that the failure lasts: the next read has to report it
		// again and not return a bare zero, which would look like a stream with nothing to give
		// yet.
		is.error = 0;
		char byte;
		EXPECT_EQ(input_stream_read(&is, &byte, 1), 0u);
		EXPECT_NE(is.error, 0);
		// The offset counts bytes delivered, so the failed reads have not moved it.
		EXPECT_EQ(is.offset, input_offset(data.size()));
		input_stream_close(&is);
	}
}

TEST_F(archives, archive_plugin_refuses_what_it_cannot_open)
{
	const std::string plain = make_file("plain.txt");
	const std::string sub = make_dir("sub");
	// Each case stops at a later or different step: a relative path is passed over silently, a
	// plain file with nothing below it gives no split, "plain.txt/x" splits but has no plug-in for
	// "txt", and a missing directory fails in the lookup itself.
	const struct {
		std::string uri;
		std::string message; // "" for none
	} cases[] = {
	        {"relative/song.flac.bz2/song.flac", ""},
	        {plain, "input_archive: not an archive, lookup " + plain + " failed\n"},
	        {plain + "/x", "input_archive: can't handle archive " + plain + "\n"},
	        {sub + "/none/x", "archive: stat " + sub + "/none/x failed (errno=2)\n"},
	};

	// With "archive" alone in the list, no other plug-in can open plain.txt and hide the refusal.
	const input_plugin *const archive_only[] = {&archive_input_plugin, nullptr};
	input_stream_replace_plugins(archive_only);
	input_stream_global_init();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		archive_logs logs;
		input_stream is;
		EXPECT_FALSE(input_stream_open(&is, c.uri.c_str()));
		// Looks for the message among those collected, so further messages are tolerated; a case
		// without one must log nothing at all.
		if (!c.message.empty())
			EXPECT_TRUE(logs.saw(c.message)) << testing::PrintToString(logs.messages);
		else
			EXPECT_TRUE(logs.messages.empty());
	}
}

// "file" comes first but leaves a path below an archive file to "archive", however
// many names follow it; below any other file it keeps its container fallback.
TEST_F(archives, plugin_order_decides_who_opens_a_member_path)
{
	const std::string compressed = fixture("song.flac.bz2");
	const std::string flac = test::read_text(fixture("song.flac"));
	const struct {
		std::string uri;
		const char *plugin;
		std::string content;
	} cases[] = {
	        {compressed + "/song.flac", "bz2", flac},
	        {compressed + "/song.flac/x", "bz2", flac},
	        {fixture("song.flac") + "/track_001.flac", "file", flac},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		input_stream is;
		ASSERT_TRUE(input_stream_open(&is, c.uri.c_str()));
		// A member opened through "archive" carries the name "bz2", because the stream is handed
		// over to the plug-in that decompresses it. For the last case "file" ignores the track
		// name and gives the whole containing file.
		EXPECT_STREQ(is.plugin->name, c.plugin);
		EXPECT_EQ(is.error, 0);
		EXPECT_TRUE(read_all(is, 8192) == c.content);
		input_stream_close(&is);
	}
}

// With "file" disabled every absolute path reaches "archive", which still reads the
// compressed file itself.
TEST_F(archives, member_opens_with_the_file_plugin_disabled)
{
	// SetUp has already initialised the input layer without this configuration, so it is shut down
	// and started again after loading for "enabled" to take effect.
	input_stream_global_finish();
	ASSERT_TRUE(test::load_config("input {\n plugin \"file\"\n enabled \"no\"\n}\n"));
	input_stream_global_init();

	input_stream is;
	// An ordinary file has no member part to split off, so with "file" gone nothing opens it; this
	// also proves that the setting was applied.
	EXPECT_FALSE(input_stream_open(&is, fixture("song.flac").c_str()));
	ASSERT_TRUE(input_stream_open(&is, (fixture("song.flac.bz2") + "/song.flac").c_str()));
	EXPECT_STREQ(is.plugin->name, "bz2");
	EXPECT_TRUE(read_all(is, 8192) == test::read_text(fixture("song.flac")));
	input_stream_close(&is);
	// Released here because TearDown does not touch the configuration.
	config_global_finish();
}

TEST_F(archives, enabled_suffixes_are_listed_and_found)
{
	char *text = nullptr;
	size_t length = 0;
	// open_memstream allocates the buffer and sets `text` and `length` reliably only on a flush or
	// close, so `text` is read after fclose, and the caller then owns it.
	FILE *fp = open_memstream(&text, &length);
	ASSERT_NE(fp, nullptr);
	archive_plugin_print_all_suffixes(fp);
	fclose(fp);
	const unique_gchar owned(text);
	// Each suffix is followed by a space, the last one too, before the line end.
	EXPECT_STREQ(text, "bz2 \n");

	// Suffixes match without regard to case. Null must be accepted as well, since archive_lookup
	// gives a null suffix for an archive file whose name has no dot.
	EXPECT_EQ(archive_plugin_from_suffix("BZ2"), &bz2_archive_plugin);
	EXPECT_EQ(archive_plugin_from_suffix("gz"), nullptr);
	EXPECT_EQ(archive_plugin_from_suffix(nullptr), nullptr);
}

} // namespace
} // namespace qlx
