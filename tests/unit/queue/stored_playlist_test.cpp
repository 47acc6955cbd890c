// stored_playlist_test.cpp — stored playlists through their commands: the file format
// both ways, every result a client can see, and playlists edited while loaded.
#include "queue/stored_playlist.h"

#include "playlist_test_env.h"
#include "unit/command_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace qlx {
namespace {

// Sends command lines through a command runner and checks the replies, the .m3u files on disk and
// the queue. SetUp points the mapper at two fresh temporary directories before it initialises the
// stored playlists and creates the runner. run() gives the whole reply with its closing OK or ACK
// line, while write() and text() go straight to the files, so a test can prepare or inspect them
// without relying on the commands under test.
class stored_playlist_test : public test::playlist_test {
protected:
	void SetUp() override
	{
		playlist_test::SetUp();
		const unique_gchar music(g_dir_make_tmp("qlx-music-XXXXXX", nullptr));
		const unique_gchar lists(g_dir_make_tmp("qlx-spl-XXXXXX", nullptr));
		ASSERT_NE(music, nullptr);
		ASSERT_NE(lists, nullptr);
		music_dir = music.get();
		spl_dir = lists.get();
		// The base fixture has already set up a mapper, so that one is finished before it is given
		// the new directories.
		mapper_finish();
		mapper_init(music_dir.c_str(), spl_dir.c_str());
		spl_global_init();
		run_ = std::make_unique<test::command_runner>();
	}

	void TearDown() override
	{
		// The runner goes first, while the playlist and the mapper that its commands work on still
		// exist.
		run_.reset();
		// The flag is global, and the round-trip test leaves it on, so it is reset for the tests
		// that follow.
		playlist_saveAbsolutePaths = false;
		test::remove_tree(spl_dir);
		playlist_test::TearDown();
	}

	std::string run(const std::string &line) { return (*run_)(line); }

	std::string file(const std::string &name) const { return spl_dir + "/" + name + ".m3u"; }
	std::string text(const std::string &name) const { return test::read_text(file(name)); }
	void write(const std::string &name, const std::string &content) const
	{
		test::write_text(file(name), content);
	}

	// The queue's URIs in position order, joined by blanks.
	std::string queue_uris() const
	{
		std::string uris;
		for (unsigned i = 0; i < queue_length(&pl.queue); ++i) {
			// The URI is allocated for the caller; the owner frees it at the end of each round,
			// after it has been copied into the string.
			const unique_gchar uri(song_get_uri(queue_get(&pl.queue, i)));
			uris += (uris.empty() ? "" : " ") + std::string(uri.get());
		}
		return uris;
	}

	std::string spl_dir;
	std::unique_ptr<test::command_runner> run_;
};

constexpr const char BAD_NAME[] =
        "playlist name is invalid: playlist names may not contain slashes, newlines or "
        "carriage returns\n";

TEST_F(stored_playlist_test, a_name_with_a_slash)
{
	write("b", "d/A\n");
	// Saving, clearing, adding, renaming and removing name the bad name as the reason, and rename
	// does so for either argument. Loading, listing, deleting an entry and moving one report a
	// missing playlist instead.
	struct case_ {
		const char *line;
		const char *reply; // after "ACK [code@0] {command} "
	} cases[] = {
	        {"save a/b", BAD_NAME},
	        {"playlistclear a/b", BAD_NAME},
	        {"playlistadd a/b d/A", BAD_NAME},
	        {"playlistadd a/b d", BAD_NAME},
	        {"playlistadd a/b http://h/X", BAD_NAME},
	        {"rename a/b c", BAD_NAME},
	        {"rename b a/b", BAD_NAME},
	        {"rm a/b", BAD_NAME},
	        {"load a/b", "No such playlist\n"},
	        {"listplaylist a/b", "No such playlist\n"},
	        {"listplaylistinfo a/b", "No such playlist\n"},
	        {"playlistdelete a/b 0", "No such playlist\n"},
	        {"playlistmove a/b 0 1", "No such playlist\n"},
	};
	for (const auto &c : cases) {
		const std::string reply = run(c.line);
		// The first closing brace ends the command name in the ACK line. Cutting behind it and the
		// blank lets the table leave out code and command.
		const size_t brace = reply.find("} ");
		ASSERT_NE(brace, std::string::npos) << c.line << ": " << reply;
		EXPECT_EQ(reply.substr(brace + 2), c.reply) << c.line;
	}
	// The refused rename had b as its source, so the file must still be there with its content.
	EXPECT_EQ(text("b"), "d/A\n");
}

TEST_F(stored_playlist_test, every_result_a_client_sees)
{
	// Gives the queue a song, so that "save p" is refused for the existing name and not for want
	// of something to save.
	fill("X");
	write("p", "d/A\nd/B\n");
	write("q", "");
	struct case_ {
		const char *line;
		const char *reply;
	} cases[] = {
	        {"save p", "ACK [56@0] {save} Playlist already exists\n"},
	        {"rename p q", "ACK [56@0] {rename} Playlist already exists\n"},
	        {"rename none r", "ACK [50@0] {rename} No such playlist\n"},
	        {"rm none", "ACK [50@0] {rm} No such playlist\n"},
	        {"load none", "ACK [50@0] {load} No such playlist\n"},
	        {"playlistdelete p 2", "ACK [2@0] {playlistdelete} Bad song index\n"},
	        {"playlistdelete p -1", "ACK [2@0] {playlistdelete} Bad song index\n"},
	        {"playlistdelete p x", "ACK [2@0] {playlistdelete} \"x\" is not a integer\n"},
	        {"playlistmove p 0 2", "ACK [2@0] {playlistmove} Bad song index\n"},
	        {"playlistmove p 1 1", "OK\n"},
	        {"playlistmove p 0 y", "ACK [2@0] {playlistmove} \"y\" is not a integer\n"},
	        {"playlistadd p d/Z", "ACK [50@0] {playlistadd} directory or file not found\n"},
	        {"playlistadd p ftp://h/x", "ACK [50@0] {playlistadd} unsupported URI scheme\n"},
	        {"playlistadd p ../x", "ACK [2@0] {playlistadd} invalid path \"../x\": use a path "
	                               "relative to the music directory, without \".\", \"..\" or "
	                               "empty components\n"},
	        {"listplaylist none", "ACK [50@0] {listplaylist} No such playlist\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(run(c.line), c.reply) << c.line;
	// The rows share one file, and none of them may have changed it, not even the successful move.
	EXPECT_EQ(text("p"), "d/A\nd/B\n");

	// A system error carries the system's text.
	test::remove_tree(spl_dir);
	EXPECT_EQ(run("save new"), "ACK [52@0] {save} No such file or directory\n");
	EXPECT_EQ(run("listplaylists"),
	          "ACK [52@0] {listplaylists} failed to get list of stored playlists\n");

	// Without a playlist directory.
	mapper_finish();
	// No directory at all is a different case from one that has vanished: the commands are refused
	// with code 5 before any file is touched.
	mapper_init(music_dir.c_str(), nullptr);
	for (const char *line : {"save p", "rm p", "playlistclear p", "rename p r",
	                         "playlistadd p d/A"}) {
		const std::string reply = run(line);
		EXPECT_NE(reply.find("} stored playlist support is disabled\n"), std::string::npos)
		        << line << ": " << reply;
		// Matches only at the start of the reply, so the code is checked apart from the command
		// name, which varies.
		EXPECT_EQ(reply.rfind("ACK [5@0]", 0), 0u) << reply;
	}
}

TEST_F(stored_playlist_test, appending_stops_at_the_size_limit)
{
	config_global_finish();
	config_global_init();
	ASSERT_TRUE(test::load_config("max_playlist_length \"2\"\n"));
	// Run again after the configuration is loaded, so that the limit of two entries takes effect.
	spl_global_init();

	// Two entries of the largest size count as full; the file is not read.
	write("full", std::string(2 * 4097 - 1, 'x'));
	// The limit is 2 * 4097 = 8194 bytes and the file has 8193, so one more entry is accepted. Its
	// four bytes make 8197, and the next one is refused.
	EXPECT_EQ(run("playlistadd full d/A"), "OK\n");
	EXPECT_EQ(run("playlistadd full d/B"),
	          "ACK [51@0] {playlistadd} playlist is at the max size\n");
	// Adding a directory stops at the first failure.
	const size_t filler = 2 * 4097 - 4;
	// The file starts at 8190 bytes. The first song, "d/A" with its newline, brings it to exactly
	// 8194, which already counts as full, so the second song of the directory fails.
	write("dir", std::string(filler, 'x'));
	EXPECT_EQ(run("playlistadd dir d"), "ACK [51@0] {playlistadd} playlist is at the max size\n");
	// What was added before the failure stays in the file.
	EXPECT_EQ(text("dir").substr(filler), "d/A\n");

	// Reading stops after the limit too.
	write("long", "d/A\nd/B\nd/C\n");
	// Here the limit counts entries and not bytes: the third song is left out and the reply is
	// still OK.
	EXPECT_EQ(run("listplaylist long"), "file: d/A\nfile: d/B\nOK\n");
}

TEST_F(stored_playlist_test, reading_a_file)
{
	write("mixed", "#EXTM3U\n"
	               "http://radio.example/stream  \n"
	               "d/A\r\n"
	               "d/Gone\n" +
	                       music_dir + "/d/B\n" // absolute, inside the music directory
	                       "/elsewhere/d/C\n"
	                       "d\\D\n" // made on a system with backslashes
	                       "\n");
	// Comment and empty lines are skipped, and trailing blanks and carriage returns are cut off.
	// The path inside the music directory becomes relative, and the backslash becomes a slash. A
	// song missing from the database and a path outside the music directory are dropped without an
	// error.
	EXPECT_EQ(run("listplaylist mixed"),
	          "file: http://radio.example/stream\nfile: d/A\nfile: d/B\nfile: d/D\nOK\n");

	const std::string info = run("listplaylistinfo mixed");
	EXPECT_EQ(info.rfind("file: http://radio.example/stream\nfile: d/A\n", 0), 0u) << info;
	// The file holds no titles, so these come from the database songs that its lines were resolved
	// to.
	EXPECT_NE(info.find("Title: Waterloo\n"), std::string::npos) << info;
	EXPECT_NE(info.find("Title: Break on Through\n"), std::string::npos) << info;

	EXPECT_EQ(run("load mixed"), "OK\n");
	// Loading goes by the same rules as listing, so the same four entries arrive in the same
	// order.
	EXPECT_EQ(queue_uris(), "http://radio.example/stream d/A d/B d/D");
}

TEST_F(stored_playlist_test, save_and_load_round_trip_in_both_path_modes)
{
	for (const bool absolute : {false, true}) {
		SCOPED_TRACE(absolute ? "absolute" : "relative");
		playlist_saveAbsolutePaths = absolute;
		playlist_clear(&pl);
		ASSERT_EQ(playlist_append_uri(&pl, "d/A", nullptr), PLAYLIST_RESULT_SUCCESS);
		ASSERT_EQ(playlist_append_uri(&pl, "http://h/X", nullptr), PLAYLIST_RESULT_SUCCESS);
		ASSERT_EQ(playlist_append_uri(&pl, "d/C", nullptr), PLAYLIST_RESULT_SUCCESS);
		// Discards the events raised so far, so that the flag checked after saving can come only
		// from the save.
		take_idle_flags();

		const std::string name = absolute ? "abs" : "rel";
		ASSERT_EQ(run("save " + name), "OK\n");
		EXPECT_NE(take_idle_flags() & IDLE_STORED_PLAYLIST, 0u);
		// Only database songs get the music directory in front; a URL is written the same way in
		// both modes.
		const std::string prefix = absolute ? music_dir + "/" : "";
		EXPECT_EQ(text(name), prefix + "d/A\nhttp://h/X\n" + prefix + "d/C\n");

		// A rewrite writes the entries in the same form.
		ASSERT_EQ(run("playlistmove " + name + " 0 2"), "OK\n");
		// Moving entry 0 to 2 puts d/A last. The prefix has to survive, since the rewrite goes
		// through reading, which makes paths relative.
		EXPECT_EQ(text(name), "http://h/X\n" + prefix + "d/C\n" + prefix + "d/A\n");

		playlist_clear(&pl);
		ASSERT_EQ(run("load " + name), "OK\n");
		// In the absolute mode too, the queue ends up with URIs relative to the music directory.
		EXPECT_EQ(queue_uris(), "http://h/X d/C d/A");
	}
	// Each rewrite went through a temporary file that is gone.
	EXPECT_NE(access((spl_dir + "/abs.m3u").c_str(), F_OK), -1);
	EXPECT_EQ(access((spl_dir + "/abs.m3u.tmp").c_str(), F_OK), -1);
}

TEST_F(stored_playlist_test, editing_commands_and_their_events)
{
	write("p", "d/A\nd/B\nd/C\n");
	struct case_ {
		// The rows build on each other: each command works on the file the previous one left.
		// Adding the directory d appends all five of its songs, including those already in the
		// list. Clearing leaves an empty file and does not remove it.
		const char *line;
		const char *file; // "p.m3u" afterwards; nullptr: removed
	} cases[] = {
	        {"playlistmove p 0 2", "d/B\nd/C\nd/A\n"},
	        {"playlistmove p 2 0", "d/A\nd/B\nd/C\n"},
	        {"playlistdelete p 1", "d/A\nd/C\n"},
	        {"playlistadd p d/E", "d/A\nd/C\nd/E\n"},
	        {"playlistadd p mms://h/live", "d/A\nd/C\nd/E\nmms://h/live\n"},
	        {"playlistadd p d", "d/A\nd/C\nd/E\nmms://h/live\nd/A\nd/B\nd/C\nd/D\nd/E\n"},
	        {"playlistclear p", ""},
	        {"rename p q", nullptr},
	        {"rename q p", ""},
	        {"rm p", nullptr},
	        {"playlistclear p", ""}, // creates it
	};
	for (const auto &c : cases) {
		// Empties the flags before each command, so that every row has to raise the event itself.
		take_idle_flags();
		EXPECT_EQ(run(c.line), "OK\n") << c.line;
		EXPECT_EQ(take_idle_flags() & IDLE_STORED_PLAYLIST, IDLE_STORED_PLAYLIST) << c.line;
		if (c.file != nullptr)
			EXPECT_EQ(text("p"), c.file) << c.line;
		else
			EXPECT_EQ(access(file("p").c_str(), F_OK), -1) << c.line;
	}
}

TEST_F(stored_playlist_test, a_loaded_playlist_is_a_copy)
{
	write("p", "d/A\nd/B\nd/C\n");
	ASSERT_EQ(run("load p"), "OK\n");
	ASSERT_EQ(run("playlistdelete p 0"), "OK\n");
	ASSERT_EQ(run("playlistadd p http://h/Y"), "OK\n");
	EXPECT_EQ(queue_uris(), "d/A d/B d/C");

	ASSERT_EQ(run("load p"), "OK\n");
	// Loading appends the edited playlist to what is queued and does not replace it.
	EXPECT_EQ(queue_uris(), "d/A d/B d/C d/B d/C http://h/Y");

	// The queue keeps what it has when its playlist goes.
	ASSERT_EQ(run("rm p"), "OK\n");
	EXPECT_EQ(queue_uris(), "d/A d/B d/C d/B d/C http://h/Y");

	// A full queue: the entries that do not fit are reported, the rest is loaded.
	test::log_messages log;
	write("r", "d/D\nd/E\nd/A\n");
	EXPECT_EQ(run("load r"), "OK\n");
	// Six entries were queued and eight is the capacity here, so two of the three fit. The command
	// still answers OK, and only the log names the song left out.
	EXPECT_EQ(queue_uris(), "d/A d/B d/C d/B d/C http://h/Y d/D d/E");
	EXPECT_TRUE(log.contains("can't add file \"d/A\""));
}

TEST_F(stored_playlist_test, listing)
{
	write("one", "d/A\n");
	// An empty file is still a playlist and has to be listed.
	write("two", "");
	write("", "d/A\n");                         // ".m3u": nothing before the suffix
	test::write_text(spl_dir + "/notes.txt", ""); // not a playlist
	// The suffix alone is not enough: a directory that carries it must not show up.
	ASSERT_EQ(mkdir((spl_dir + "/dir.m3u").c_str(), 0755), 0);
	struct stat st;
	ASSERT_EQ(stat(file("one").c_str(), &st), 0);
	char stamp[32];
	struct tm tm;
	// The reply gives the time in UTC, so the expected text is made from the file's own
	// modification time with gmtime_r() and does not depend on the local time zone.
	gmtime_r(&st.st_mtime, &tm);
	strftime(stamp, sizeof(stamp), "%FT%TZ", &tm);

	const std::string list = run("listplaylists");
	// The order in which a directory is read is not fixed, so each entry is searched for instead
	// of comparing the whole reply.
	EXPECT_NE(list.find(std::string("playlist: one\nLast-Modified: ") + stamp + "\n"),
	          std::string::npos)
	        << list;
	EXPECT_NE(list.find("playlist: two\n"), std::string::npos) << list;
	// The first of these is what the file named just ".m3u" would give: a playlist with an empty
	// name.
	for (const char *absent : {"playlist: \n", "notes", "dir"})
		EXPECT_EQ(list.find(absent), std::string::npos) << absent << " in " << list;

	// The root's listing ends with the playlists; a subdirectory's has none.
	const std::string root = run("lsinfo");
	// The directories come first in the root's listing, hence the check at index 0.
	EXPECT_EQ(root.rfind("directory: d\n", 0), 0u) << root;
	EXPECT_NE(root.find("playlist: one\n"), std::string::npos) << root;
	EXPECT_EQ(run("lsinfo d").find("playlist:"), std::string::npos);
}

} // namespace
} // namespace qlx
