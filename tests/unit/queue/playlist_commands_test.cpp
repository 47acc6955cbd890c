// playlist_commands_test.cpp — the playback and queue commands through the dispatcher,
// as a client sees them, with the stand-in player behind the controller.
#include "archive/archive_list.h"
#include "decoder/decoder_list.h"
#include "input/input_stream.h"
#include "mixer/volume.h"
#include "playlist_test_env.h"
#include "protocol/command.h"
#include "protocol/permission.h"
#include "unit/db/client_capture.h"
#include "unit/file_text.h"
#include "skip_missing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace qlx {
namespace {

// Feeds protocol lines to the command dispatcher and compares the whole reply a client would
// receive, then looks at the queue, the player state and the requests the player recorded. Each
// test goes through run, which lets the dispatcher write data or an ACK line and adds the closing
// OK itself on success. The command and volume modules and a default client with full permissions
// are set up on top of the base fixture's playlist and player. Tests about local files create a
// second client with a uid and pass it to run.
class playlist_commands_test : public test::playlist_test {
protected:
	void SetUp() override
	{
		playlist_test::SetUp();
		volume_init();
		command_init();
		out = std::make_unique<test::client_capture>();
		// With full permissions, a refusal in these tests comes from the arguments or the file
		// rules; the findadd test lowers them to see the permission error.
		client_set_permission(out->get(), PERMISSION_ALL);
	}

	void TearDown() override
	{
		// Undoes SetUp in reverse: the client goes first, while the command module and the
		// playlist still exist.
		out.reset();
		command_finish();
		volume_finish();
		playlist_test::TearDown();
	}

	// One line through the dispatcher; what the client received, "OK" included.
	std::string run(const std::string &text, test::client_capture *c = nullptr)
	{
		if (c == nullptr)
			c = out.get();
		// The dispatcher takes a writable char pointer, so it works on a copy and the caller's
		// text stays intact.
		std::string line = text;
		// After an error the ACK line is already in the capture, and adding OK would give the
		// client two endings.
		if (command_process(c->get(), 0, line.data()) == COMMAND_RETURN_OK)
			command_success(c->get());
		return c->take();
	}

	// Ids are looked up and not written out as numbers, because they stay with a song while
	// positions shift. Call this after the edit whose result is being checked, since it reads the
	// queue as it is now.
	std::string id(unsigned position)
	{
		return std::to_string(playlist_get_song_id(&pl, position));
	}

	std::unique_ptr<test::client_capture> out;
};

TEST_F(playlist_commands_test, malformed_parameters)
{
	// Two songs make 0 and 1 the valid positions, so 2 is the first bad index in the rows below.
	fill("AB");
	// The number before the @ is the error code: 2 for a bad argument, 50 for something missing or
	// refused, 52 for a system failure. The rows run on one queue without a reset, so they rely on
	// each command leaving it as it was. Note that "deleteid -3" passes as a number and fails on
	// the lookup, while "deleteid x" already fails as a number.
	struct case_ {
		const char *line;
		const char *reply;
	} cases[] = {
	        {"pause 2", "ACK [2@0] {pause} Boolean (0/1) expected: 2"},
	        {"pause -1", "ACK [2@0] {pause} Boolean (0/1) expected: -1"},
	        {"pause 1x", "ACK [2@0] {pause} Boolean (0/1) expected: 1x"},
	        {"pause \"\"", "ACK [2@0] {pause} Boolean (0/1) expected: "},
	        {"pause 0", "OK"}, // stopped: nothing to do
	        {"setvol 101", "ACK [2@0] {setvol} Invalid volume value"},
	        {"setvol -1", "ACK [2@0] {setvol} Invalid volume value"},
	        {"setvol loud", "ACK [2@0] {setvol} need an integer"},
	        {"setvol 50", "ACK [52@0] {setvol} problems setting volume"}, // no mixer
	        {"repeat 2", "ACK [2@0] {repeat} \"2\" is not 0 or 1"},
	        {"random -1", "ACK [2@0] {random} \"-1\" is not 0 or 1"},
	        {"single on", "ACK [2@0] {single} need an integer"},
	        {"consume 7", "ACK [2@0] {consume} \"7\" is not 0 or 1"},
	        {"crossfade x", "ACK [2@0] {crossfade} Integer expected: x"},
	        {"play x", "ACK [2@0] {play} need a positive integer"},
	        {"play 2", "ACK [2@0] {play} Bad song index"},
	        {"playid 99", "ACK [50@0] {playid} No such song"},
	        {"seek 0 x", "ACK [2@0] {seek} \"x\" is not a integer"},
	        {"seek y 0", "ACK [2@0] {seek} \"y\" is not a integer"},
	        {"seek 5 0", "ACK [2@0] {seek} Bad song index"},
	        {"seekid 99 0", "ACK [50@0] {seekid} No such song"},
	        {"delete 3:", "ACK [2@0] {delete} need a range"},
	        {"delete -2", "ACK [2@0] {delete} Number is negative: -2"},
	        {"delete 2", "ACK [2@0] {delete} Bad song index"},
	        {"deleteid x", "ACK [2@0] {deleteid} need a positive integer"},
	        {"deleteid -3", "ACK [50@0] {deleteid} No such song"},
	        {"move 1:0 0", "ACK [2@0] {move} Bad song index"},
	        {"move 0 z", "ACK [2@0] {move} \"z\" is not a integer"},
	        {"move 0 -1", "ACK [2@0] {move} Bad song index"}, // no current song
	        {"moveid 99 0", "ACK [50@0] {moveid} No such song"},
	        {"swap 0 2", "ACK [2@0] {swap} Bad song index"},
	        {"swap -1 0", "ACK [2@0] {swap} Bad song index"},
	        {"swapid 0 x", "ACK [2@0] {swapid} \"x\" is not a integer"},
	        {"shuffle 1:x", "ACK [2@0] {shuffle} need a range"},
	        {"playlistinfo 3", "ACK [2@0] {playlistinfo} Bad song index"},
	        {"playlistinfo q", "ACK [2@0] {playlistinfo} need a range"},
	        {"playlistid 99", "ACK [50@0] {playlistid} No such song"},
	        {"plchanges x", "ACK [2@0] {plchanges} need a positive integer"},
	        {"playlistfind artist", "ACK [2@0] {playlistfind} too few arguments for "
	                                "\"playlistfind\""},
	        {"playlistfind colour red", "ACK [2@0] {playlistfind} incorrect arguments"},
	        {"playlistsearch artist a title", "ACK [2@0] {playlistsearch} incorrect arguments"},
	        {"add ftp://host/x", "ACK [50@0] {add} unsupported URI scheme"},
	        {"add d/missing", "ACK [50@0] {add} directory or file not found"},
	        {"add file:///etc/passwd", "ACK [50@0] {add} Access denied"}, // a TCP client
	        {"addid ftp://host/x", "ACK [50@0] {addid} unsupported URI scheme"},
	        {"addid d/missing", "ACK [50@0] {addid} No such song"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(run(c.line), std::string(c.reply) + "\n");
	}
	// Checked once after all rows: no refused edit may have left a trace in the queue, nor a
	// refused play started anything.
	EXPECT_EQ(list(), "AB");
	EXPECT_FALSE(pl.playing);
}

TEST_F(playlist_commands_test, status_while_stopped_and_playing)
{
	// Printed as whole seconds with the half rounded up, hence "xfade: 3" below.
	pc.cross_fade_seconds = 2.5f;
	const std::string version = std::to_string(playlist_get_version(&pl));
	EXPECT_EQ(run("status"), "volume: -1\nrepeat: 0\nrandom: 0\nsingle: 0\nconsume: 0\n"
	                         "playlist: " +
	                                 version +
	                                 "\nplaylistlength: 0\nxfade: 3\n"
	                                 "state: stop\nOK\n");

	EXPECT_EQ(run("add d"), "OK\n");
	EXPECT_EQ(list(), "ABCDE");
	EXPECT_EQ(run("repeat 1"), "OK\n");
	// Position 4 is the last of five songs, so with repeat on the next song expected below is
	// position 0.
	EXPECT_EQ(run("play 4"), "OK\n");
	sync();
	// Set by hand to pin the rounding: 12.3456 appears as 12 in "time" and as 12.346 in "elapsed",
	// and 99.6 becomes a total of 100.
	pc.elapsed_time = 12.3456f;
	pc.total_time = 99.6f;
	pc.bit_rate = 320;
	{
		// The format has three parts and is written under the status mutex; the block releases it
		// before the status command runs on this same thread.
		const std::lock_guard lock(pc.status_mutex);
		pc.audio_format = audio_format{44100, 16, 2};
	}

	// Built once and reused for the paused and stopped replies too, so it also proves that
	// pausing, clearing the error and stopping leave the queue version alone.
	const std::string playing = "volume: -1\nrepeat: 1\nrandom: 0\nsingle: 0\nconsume: 0\n"
	                            "playlist: " +
	                            std::to_string(playlist_get_version(&pl)) +
	                            "\nplaylistlength: 5\nxfade: 3\n";
	const std::string song = "song: 4\nsongid: " + id(4) + "\n";
	const std::string times = "time: 12:100\nelapsed: 12.346\nbitrate: 320\n"
	                          "audio: 44100:16:2\n";
	const std::string next = "nextsong: 0\nnextsongid: " + id(0) + "\n";
	EXPECT_EQ(run("status"), playing + "state: play\n" + song + times + next + "OK\n");

	// Without an argument, pause toggles, so the playing song becomes paused.
	EXPECT_EQ(run("pause"), "OK\n");
	pc.error = PLAYER_ERROR_FILE;
	// Position 2 is C, not the current song: the error line names the song that failed, wherever
	// playback is now.
	pc.errored_song = queue_get(&pl.queue, 2);
	EXPECT_EQ(run("status"), playing + "state: pause\n" + song + times +
	                                 "error: problems decoding \"d/C\"\n" + next + "OK\n");
	EXPECT_EQ(run("clearerror"), "OK\n");
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);

	// Stopped, the current song is still named, but no times.
	EXPECT_EQ(run("stop"), "OK\n");
	EXPECT_EQ(run("status"), playing + "state: stop\n" + song + next + "OK\n");
}

TEST_F(playlist_commands_test, next_in_single_mode_advances_and_single_stays_on)
{
	fill("ABC");
	EXPECT_EQ(run("single 1"), "OK\n");
	EXPECT_EQ(run("consume 1"), "OK\n");
	EXPECT_EQ(run("play 0"), "OK\n");
	sync();
	// Drops the requests made by starting A, so that the check further down sees just those caused
	// by "next".
	player.take();

	EXPECT_EQ(run("next"), "OK\n");
	EXPECT_EQ(current(), "B");
	// Consume removes A as soon as playback moves on to B.
	EXPECT_EQ(list(), "BC");
	EXPECT_TRUE(playlist_get_single(&pl));
	// Nothing queued: the song after B must not play on by itself.
	EXPECT_EQ(queued(), "-");
	// C was queued behind B for a moment and then cancelled; what counts is that single mode ends
	// with nothing queued.
	EXPECT_EQ(player.take(), "stop, play B, queue C, cancel C");
	expect_consistent();

	EXPECT_EQ(run("pause 1"), "OK\n");
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PAUSE);
	EXPECT_EQ(run("play"), "OK\n"); // resumes
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PLAY);
	// Pausing and resuming both reach the player as the same toggle. A restart by "play" would
	// show up here as "play B".
	EXPECT_EQ(player.take(), "pause, pause");
}

TEST_F(playlist_commands_test, addid_places_the_song_or_takes_it_back)
{
	fill("AB");
	// The reply is stored before id(0) is called, because the evaluation order of macro arguments
	// is not fixed and the id exists only after the command has run.
	const std::string reply = run("addid http://h/X 0");
	EXPECT_EQ(reply, "Id: " + id(0) + "\nOK\n");
	EXPECT_EQ(list(), "XAB");

	// A position beyond the queue: the move's error, and the new song is gone again.
	EXPECT_EQ(run("addid http://h/Y 9"), "ACK [2@0] {addid} Bad song index\n");
	EXPECT_EQ(list(), "XAB");

	// A malformed position: nothing is added at all.
	EXPECT_EQ(run("addid http://h/Z x"), "ACK [2@0] {addid} \"x\" is not a integer\n");
	EXPECT_EQ(list(), "XAB");

	// Without a position the song goes to the end, here position 3 behind X, A and B.
	const std::string added = run("addid d/C");
	EXPECT_EQ(added, "Id: " + id(3) + "\nOK\n");
	EXPECT_EQ(run("add http://h/W"), "OK\n");
	EXPECT_EQ(list(), "XABCW");
}

TEST_F(playlist_commands_test, printing_the_queue)
{
	EXPECT_EQ(run("add d/A"), "OK\n");
	EXPECT_EQ(run("add d/B"), "OK\n");
	const std::string a =
	        "file: d/A\nTime: 100\nArtist: Abba\nTitle: Waterloo\nPos: 0\nId: " + id(0) + "\n";
	const std::string b =
	        "file: d/B\nTime: 100\nArtist: Beatles\nTitle: Help\nPos: 1\nId: " + id(1) + "\n";

	EXPECT_EQ(run("playlist"), "0:d/A\n1:d/B\nOK\n");
	EXPECT_EQ(run("playlistinfo"), a + b + "OK\n");
	EXPECT_EQ(run("playlistinfo 1"), b + "OK\n");
	// The end of a range is exclusive, so 0:1 is the first song alone.
	EXPECT_EQ(run("playlistinfo 0:1"), a + "OK\n");
	EXPECT_EQ(run("playlistinfo 2"), "OK\n"); // just past the end: nothing, no error
	EXPECT_EQ(run("playlistid " + id(1)), b + "OK\n");
	EXPECT_EQ(run("playlistid"), a + b + "OK\n");
	EXPECT_EQ(run("playlistfind artist Beatles"), b + "OK\n");
	// playlistfind compares case exactly, while playlistsearch on the next line ignores it.
	EXPECT_EQ(run("playlistfind artist beatles"), "OK\n");
	EXPECT_EQ(run("playlistsearch artist beatles"), b + "OK\n");
	EXPECT_EQ(run("currentsong"), "OK\n");

	// Taken before the swap, so asking for changes since this version must list both swapped
	// positions, and asking since version + 1 must list none.
	const unsigned version = playlist_get_version(&pl);
	EXPECT_EQ(run("swap 0 1"), "OK\n");
	// Built after the swap: id(0) is now the id of B, which shows that ids travel with their
	// songs.
	const std::string moved = "cpos: 0\nId: " + id(0) + "\ncpos: 1\nId: " + id(1) + "\n";
	EXPECT_EQ(run("plchangesposid " + std::to_string(version)), moved + "OK\n");
	EXPECT_EQ(run("plchangesposid " + std::to_string(version + 1)), "OK\n");
	EXPECT_EQ(run("plchanges " + std::to_string(version + 1)), "OK\n");

	EXPECT_EQ(run("play 1"), "OK\n");
	// The text before "Pos:" still describes song A, but the swap moved it to position 1, so its
	// last two lines are composed anew.
	EXPECT_EQ(run("currentsong"),
	          a.substr(0, a.find("Pos:")) + "Pos: 1\nId: " + id(1) + "\nOK\n");
}

TEST_F(playlist_commands_test, editing_commands)
{
	fill("ABCDE");
	// Positions 3 and 4, D and E, go; the end 5 is exclusive.
	EXPECT_EQ(run("delete 3:5"), "OK\n");
	EXPECT_EQ(list(), "ABC");
	// The target counts in the list without the moved block: taking out A and B leaves C, and
	// inserting them at 1 gives CAB.
	EXPECT_EQ(run("move 0:2 1"), "OK\n");
	EXPECT_EQ(list(), "CAB");
	EXPECT_EQ(run("moveid " + id(0) + " 2"), "OK\n");
	EXPECT_EQ(list(), "ABC");
	EXPECT_EQ(run("swapid " + id(0) + " " + id(2)), "OK\n");
	EXPECT_EQ(list(), "CBA");
	EXPECT_EQ(run("swap 0 1"), "OK\n");
	EXPECT_EQ(list(), "BCA");
	EXPECT_EQ(run("deleteid " + id(1)), "OK\n");
	EXPECT_EQ(list(), "BA");
	EXPECT_EQ(run("shuffle"), "OK\n");
	EXPECT_EQ(run("shuffle 0:1"), "OK\n");
	// The order after a shuffle is random, so just the length can be checked. The second shuffle
	// covers a single entry and has nothing to reorder.
	EXPECT_EQ(playlist_get_length(&pl), 2u);
	// -1 stands for the whole queue, unlike -2, which the malformed rows show being refused.
	EXPECT_EQ(run("delete -1"), "OK\n");
	EXPECT_EQ(list(), "");
	fill("AB");
	EXPECT_EQ(run("clear"), "OK\n");
	EXPECT_EQ(list(), "");
}

TEST_F(playlist_commands_test, a_local_client_adds_its_files)
{
	const char *fixtures = getenv("QLX_FIXTURES");
	if (fixtures == nullptr)
		QLX_SKIP_MISSING() << "QLX_FIXTURES is not set";
	const std::string path = std::string(fixtures) + "/flac/s16m.oga";
	struct stat st;
	// All three read bits are required, because the client's uid of 1000 need not own the fixture.
	if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0444) != 0444)
		QLX_SKIP_MISSING() << "no fixture readable by all: " << path;
	// The file is not in the database, so a decoder has to recognise it before it can be added.
	decoder_plugin_init_all();

	test::client_capture local(1000);
	client_set_permission(local.get(), PERMISSION_ALL);
	EXPECT_EQ(run("add file://" + path, &local), "OK\n");
	const std::string added = run("addid file://" + path + " 0", &local);
	EXPECT_EQ(added, "Id: " + id(0) + "\nOK\n");
	EXPECT_EQ(run("add file:///nonexistent/x.oga", &local),
	          "ACK [52@0] {add} No such file or directory\n");
	// The same file that uid 1000 could add is refused to the default client, so the refusal
	// depends on who asks.
	EXPECT_EQ(run("add file://" + path), "ACK [50@0] {add} Access denied\n");
	EXPECT_EQ(playlist_get_length(&pl), 2u);
	EXPECT_EQ(run("playlist"), "0:" + path + "\n1:" + path + "\nOK\n");

	decoder_plugin_deinit_all();
}

// A member inside an archive file does not exist for stat: the archive file is checked
// in its place, with the same rules as a plain file.
TEST_F(playlist_commands_test, a_local_client_adds_songs_inside_its_archives)
{
	const char *fixtures = getenv("QLX_FIXTURES");
	if (fixtures == nullptr)
		QLX_SKIP_MISSING() << "QLX_FIXTURES is not set";
	const std::string archives = std::string(fixtures) + "/archive/";
	struct stat st;
	if (stat((archives + "song.mp3.bz2").c_str(), &st) != 0 || (st.st_mode & 0444) != 0444)
		QLX_SKIP_MISSING() << "no archive fixtures readable by all in " << archives;

	// Readable by its owner, the test, alone; the client is someone else.
	const std::string own = db_dir + "/own.flac.bz2";
	test::write_text(own, test::read_text(archives + "song.flac.bz2"));
	// The mode is set explicitly, as the one given at creation depends on the umask. This ASSERT
	// can leave the test, so it stands before the plugin setup that would need undoing.
	ASSERT_EQ(chmod(own.c_str(), 0600), 0);

	archive_plugin_init_all();
	input_stream_global_init();
	decoder_plugin_init_all();
	// One above the test's own uid is sure to differ from the owner of own.flac.bz2 and is not 0,
	// even when the tests run as root.
	test::client_capture local(int(getuid()) + 1);
	client_set_permission(local.get(), PERMISSION_ALL);

	// Each path is an archive file followed by a member name. Failures of the file system give
	// code 52 with the system's text, as for none.bz2, which is missing; refused access or a
	// member that cannot be played gives code 50.
	const struct {
		std::string path;
		std::string reply;
	} cases[] = {
	        {archives + "song.flac.bz2/song.flac", "OK\n"},
	        {archives + "song.mp3.bz2/song.mp3", "OK\n"},
	        {own + "/own.flac", "ACK [50@0] {add} Access denied\n"},
	        {archives + "x.bz2/x", "ACK [50@0] {add} No such song\n"}, // no decoder for it
	        {archives + "song.flac/song", "ACK [52@0] {add} Not a directory\n"}, // no archive
	        {archives + "none.bz2/none.flac", "ACK [52@0] {add} No such file or directory\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(run("add file://" + c.path, &local), c.reply) << c.path;

	// The MP3's length comes through the archive.
	const std::string info = run("playlistinfo");
	EXPECT_NE(info.find("file: " + archives + "song.flac.bz2/song.flac\n"), std::string::npos)
	        << info;
	EXPECT_NE(info.find("file: " + archives + "song.mp3.bz2/song.mp3\nTime: 2\n"),
	          std::string::npos)
	        << info;
	// Two of the six rows succeed, so the four refused ones added nothing.
	EXPECT_EQ(playlist_get_length(&pl), 2u);

	// Shut down in the reverse of the order in which they were started.
	decoder_plugin_deinit_all();
	input_stream_global_finish();
	archive_plugin_deinit_all();
}

} // namespace
} // namespace qlx

namespace qlx {
namespace {

TEST_F(playlist_commands_test, findadd_appends_the_exact_matches_and_needs_add)
{
	EXPECT_EQ(run("findadd artist Cream"), "OK\n");
	EXPECT_EQ(run("findadd title help"), "OK\n"); // exact: no song
	// Tags and values come in pairs, so a third argument without its value is refused before
	// anything is added.
	EXPECT_EQ(run("findadd artist Cream album"), "ACK [2@0] {findadd} incorrect arguments\n");
	// The database holds no name with a "." or ".." or empty component.
	for (const char *path : {"../d", "./d", "d/", "d/./A", "d//A"})
		EXPECT_EQ(run(std::string("add \"") + path + "\""),
		          "ACK [50@0] {add} directory or file not found\n")
		        << path;
	// Just the first findadd added a song; the wrong case, the odd argument count and the five
	// malformed paths left the queue alone.
	EXPECT_EQ(list(), "C");

	// Adding to the queue is the "add" permission's, as for "add" itself.
	client_set_permission(out->get(), PERMISSION_READ);
	EXPECT_EQ(run("findadd artist Abba"),
	          "ACK [4@0] {findadd} you don't have permission for \"findadd\"\n");
	EXPECT_EQ(list(), "C");
}

} // namespace
} // namespace qlx
