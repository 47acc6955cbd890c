// database_commands_test.cpp — the database commands over a real client, checked and
// dispatched as the command table does it with the entries these commands have there.
#include "protocol/database_commands.h"

#include "client_capture.h"
#include "core/strset.h"
#include "database_test_env.h"
#include "protocol/command.h"
#include "protocol/permission.h"
#include "protocol/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace qlx {
namespace {

// The database commands' entries of the command table.
constexpr command database_commands[] = {
        {"count", PERMISSION_READ, 2, -1, handle_count},
        {"find", PERMISSION_READ, 2, -1, handle_find},
        {"list", PERMISSION_READ, 1, -1, handle_list},
        {"listall", PERMISSION_READ, 0, 1, handle_listall},
        {"listallinfo", PERMISSION_READ, 0, 1, handle_listallinfo},
        {"lsinfo", PERMISSION_READ, 0, 1, handle_lsinfo},
        {"rescan", PERMISSION_ADMIN, 0, 1, handle_rescan},
        {"search", PERMISSION_READ, 2, -1, handle_search},
        {"stats", PERMISSION_READ, 0, 0, handle_stats},
        {"update", PERMISSION_ADMIN, 0, 1, handle_update},
};

constexpr const char *tree_body = "directory: Pop\n"
                                  "mtime: 100\n"
                                  "begin: Pop\n"
                                  "songList begin\n"
                                  "key: abba.mp3\n"
                                  "Time: 180\n"
                                  "Artist: ABBA\n"
                                  "Album: Arrival\n"
                                  "Title: Dancing Queen\n"
                                  "mtime: 1236000000\n"
                                  "key: beat.mp3\n"
                                  "Time: 0\n"
                                  "Artist: Michael\n"
                                  "Album: Thriller\n"
                                  "mtime: 0\n"
                                  "songList end\n"
                                  "end: Pop\n"
                                  "directory: Rock\n"
                                  "begin: Rock\n"
                                  "directory: Live\n"
                                  "begin: Rock/Live\n"
                                  "songList begin\n"
                                  "key: duo.mp3\n"
                                  "Time: 200\n"
                                  "Artist: Simon\n"
                                  "Artist: Garfunkel\n"
                                  "Title: Boxer\n"
                                  "mtime: 0\n"
                                  "songList end\n"
                                  "end: Rock/Live\n"
                                  "songList begin\n"
                                  "songList end\n"
                                  "end: Rock\n"
                                  "songList begin\n"
                                  "key: untagged.mp3\n"
                                  "mtime: 0\n"
                                  "songList end\n";

constexpr const char *abba_block = "file: Pop/abba.mp3\n"
                                   "Last-Modified: 2009-03-02T13:20:00Z\n"
                                   "Time: 180\n"
                                   "Artist: ABBA\n"
                                   "Album: Arrival\n"
                                   "Title: Dancing Queen\n";
constexpr const char *beat_block = "file: Pop/beat.mp3\nTime: 0\nArtist: Michael\n"
                                   "Album: Thriller\n";
constexpr const char *duo_block = "file: Rock/Live/duo.mp3\nTime: 200\nArtist: Simon\n"
                                  "Artist: Garfunkel\nTitle: Boxer\n";

class database_commands_test : public test::database_test {
protected:
	void SetUp() override
	{
		database_test::SetUp();
		load_db_text(std::string(test::DB_HEADER) + tree_body);
		out = std::make_unique<test::client_capture>();
		client_set_permission(out->get(), PERMISSION_ALL);
	}

	void TearDown() override
	{
		out.reset();
		database_test::TearDown();
	}

	// One line through the tokenizer, the entry's checks and the handler; what the
	// client received, with "OK\n" after a successful command.
	std::string run(const char *text)
	{
		std::string line(text);
		char *p = line.data();
		char *argv[COMMAND_MAX_PARAMS + 1];
		unsigned argc = 0;
		GError *error = nullptr;
		argv[argc++] = tokenizer_next_word(&p, &error);
		EXPECT_NE(argv[0], nullptr);
		while (argc <= COMMAND_MAX_PARAMS &&
		       (argv[argc] = tokenizer_next_param(&p, &error)) != nullptr)
			++argc;
		EXPECT_EQ(error, nullptr);

		const auto *cmd =
		        std::find_if(std::begin(database_commands), std::end(database_commands),
		                     [&](const command &c) { return strcmp(c.cmd, argv[0]) == 0; });
		EXPECT_NE(cmd, std::end(database_commands)) << argv[0];

		if (command_check_request(out->get(), *cmd, argc - 1) &&
		    cmd->handler(out->get(), argc, argv) == COMMAND_RETURN_OK)
			command_success(out->get());
		return out->take();
	}

	std::unique_ptr<test::client_capture> out;
};

TEST_F(database_commands_test, table_is_sorted)
{
	for (size_t i = 0; i + 1 < std::size(database_commands); ++i)
		EXPECT_LT(strcmp(database_commands[i].cmd, database_commands[i + 1].cmd), 0);
}

TEST_F(database_commands_test, lsinfo)
{
	db_hooks hooks;
	hooks.print_stored_playlists = [](client *c) {
		client_puts(c, "playlist: party\nLast-Modified: 2009-03-01T18:22:05Z\n");
	};
	db_set_hooks(hooks);

	const std::string root = "directory: Pop\ndirectory: Rock\nfile: untagged.mp3\n"
	                         "playlist: party\nLast-Modified: 2009-03-01T18:22:05Z\nOK\n";
	EXPECT_EQ(run("lsinfo"), root);
	EXPECT_EQ(run("lsinfo \"\""), root);
	EXPECT_EQ(run("lsinfo /"), root);
	EXPECT_EQ(run("lsinfo Pop"), std::string(abba_block) + beat_block + "OK\n");
	EXPECT_EQ(run("lsinfo Rock"), "directory: Rock/Live\nOK\n");
	EXPECT_EQ(run("lsinfo Pop/abba.mp3"), "ACK [50@0] {lsinfo} directory not found\n");
	EXPECT_EQ(run("lsinfo Jazz"), "ACK [50@0] {lsinfo} directory not found\n");
}

TEST_F(database_commands_test, listall_and_listallinfo)
{
	EXPECT_EQ(run("listall"), "file: untagged.mp3\n"
	                          "directory: Pop\nfile: Pop/abba.mp3\nfile: Pop/beat.mp3\n"
	                          "directory: Rock\ndirectory: Rock/Live\n"
	                          "file: Rock/Live/duo.mp3\nOK\n");
	EXPECT_EQ(run("listall Rock"), "directory: Rock\ndirectory: Rock/Live\n"
	                               "file: Rock/Live/duo.mp3\nOK\n");
	EXPECT_EQ(run("listall Pop/beat.mp3"), "file: Pop/beat.mp3\nOK\n");
	EXPECT_EQ(run("listall Jazz"), "ACK [50@0] {listall} directory or file not found\n");

	EXPECT_EQ(run("listallinfo Pop"),
	          std::string("directory: Pop\n") + abba_block + beat_block + "OK\n");
	EXPECT_EQ(run("listallinfo Rock/Live/duo.mp3"), std::string(duo_block) + "OK\n");
	EXPECT_EQ(run("listallinfo Pop/x.mp3"),
	          "ACK [50@0] {listallinfo} directory or file not found\n");
	EXPECT_EQ(run("listall a b"), "ACK [2@0] {listall} too many arguments for \"listall\"\n");
}

TEST_F(database_commands_test, find_search_count)
{
	EXPECT_EQ(run("find artist ABBA"), std::string(abba_block) + "OK\n");
	EXPECT_EQ(run("find artist abba"), "OK\n");
	EXPECT_EQ(run("search artist abba"), std::string(abba_block) + "OK\n");
	EXPECT_EQ(run("search any BEAT"), std::string(beat_block) + "OK\n");
	EXPECT_EQ(run("find album \"\""), std::string(duo_block) + "OK\n");
	EXPECT_EQ(run("find artist Garfunkel title Boxer"), std::string(duo_block) + "OK\n");

	EXPECT_EQ(run("count artist Simon"), "songs: 1\nplaytime: 200\nOK\n");
	EXPECT_EQ(run("count any \"\""), "songs: 4\nplaytime: 380\nOK\n");
	EXPECT_EQ(run("count artist nobody"), "songs: 0\nplaytime: 0\nOK\n");

	EXPECT_EQ(run("find artist"), "ACK [2@0] {find} too few arguments for \"find\"\n");
	EXPECT_EQ(run("find artist ABBA title"), "ACK [2@0] {find} incorrect arguments\n");
	EXPECT_EQ(run("search colour red"), "ACK [2@0] {search} incorrect arguments\n");
	EXPECT_EQ(run("count artist x album"), "ACK [2@0] {count} incorrect arguments\n");
}

// The values "list" sends, as a set, and their order as a string set gives them.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
		lines.push_back(text.substr(start, nl - start));
	return lines;
}

TEST_F(database_commands_test, list)
{
	// Collected in walk order; printed in the string set's order.
	const char *albums_in_walk_order[] = {"Arrival", "Thriller", ""};
	strset *set = strset_new();
	for (const char *a : albums_in_walk_order)
		strset_add(set, a);
	std::string expected;
	strset_rewind(set);
	for (const char *v; (v = strset_next(set)) != nullptr;)
		expected += std::string("Album: ") + v + "\n";
	strset_free(set);

	// untagged.mp3 has no tag and adds nothing; duo.mp3 has no album and adds "".
	EXPECT_EQ(run("list album"), expected + "OK\n");
	const std::vector<std::string> albums = lines_of(expected);
	EXPECT_EQ(std::set<std::string>(albums.begin(), albums.end()),
	          (std::set<std::string>{"Album: Arrival", "Album: Thriller", "Album: "}));

	EXPECT_EQ(run("list Album ABBA"), "Album: Arrival\nOK\n");
	EXPECT_EQ(run("list Album artist Simon"), "Album: \nOK\n");
	EXPECT_EQ(run("list Title artist Simon album \"\""), "Title: Boxer\nOK\n");
	EXPECT_EQ(run("list file artist Michael"), "file: Pop/beat.mp3\nOK\n");

	const std::vector<std::string> artists = lines_of(run("list artist"));
	EXPECT_EQ(
	        std::set<std::string>(artists.begin(), artists.end()),
	        (std::set<std::string>{"Artist: ABBA", "Artist: Michael", "Artist: Simon", "OK"}));

	EXPECT_EQ(run("list Title ABBA"), "ACK [2@0] {list} should be \"Album\" for 3 arguments\n");
	EXPECT_EQ(run("list any"), "ACK [2@0] {list} \"any\" is not a valid return tag type\n");
	EXPECT_EQ(run("list colour"), "ACK [2@0] {list} \"colour\" is not known\n");
	EXPECT_EQ(run("list album artist Simon title"),
	          "ACK [2@0] {list} not able to parse args\n");
	EXPECT_EQ(run("list album colour red"), "ACK [2@0] {list} not able to parse args\n");
}

TEST_F(database_commands_test, stats)
{
	const std::string text = run("stats");
	EXPECT_EQ(text.substr(0, 36), "artists: 4\nalbums: 2\nsongs: 4\nuptime");
	EXPECT_NE(text.find("\ndb_playtime: 380\ndb_update: "), std::string::npos);
	EXPECT_EQ(text.substr(text.size() - 3), "OK\n");
}

TEST_F(database_commands_test, update_without_music_directory)
{
	EXPECT_EQ(run("update"), "ACK [54@0] {update} already updating\n");
	EXPECT_EQ(run("rescan /"), "ACK [54@0] {rescan} already updating\n");
}

// No name in the database has a "." or ".." or empty component: browsing such a path
// finds nothing, even where a lenient lookup would resolve it ("Pop/"). Where a path
// reaches the file system (an update), it is refused as an argument error.
TEST_F(database_commands_test, paths_with_dot_or_empty_components)
{
	const char *bad[] = {"..",    "../..",         "/etc", "Pop/../..", "./Pop",
	                     "Pop/.", "Pop//abba.mp3", "Pop/", "//"};
	for (const char *path : bad) {
		SCOPED_TRACE(path);
		EXPECT_FALSE(database_uri_is_valid(path));
		const std::string quoted = std::string(" \"") + path + "\"";
		EXPECT_EQ(run(("lsinfo" + quoted).c_str()),
		          "ACK [50@0] {lsinfo} directory not found\n");
		for (const char *cmd : {"listall", "listallinfo"})
			EXPECT_EQ(run((cmd + quoted).c_str()),
			          std::string("ACK [50@0] {") + cmd + "} directory or file not found\n");
		for (const char *cmd : {"update", "rescan"})
			EXPECT_EQ(run((cmd + quoted).c_str()),
			          std::string("ACK [2@0] {") + cmd + "} invalid path \"" + path +
			                  "\": use a path relative to the music directory, without "
			                  "\".\", \"..\" or empty components\n");
	}

	for (const char *good : {"", "/", "Pop", "Rock/Live/duo.mp3", "a..b", ".hidden/x"})
		EXPECT_TRUE(database_uri_is_valid(good)) << good;
}

TEST_F(database_commands_test, permissions_of_update)
{
	client_set_permission(out->get(), PERMISSION_READ);
	EXPECT_EQ(run("update"), "ACK [4@0] {update} you don't have permission for \"update\"\n");
	EXPECT_EQ(run("rescan"), "ACK [4@0] {rescan} you don't have permission for \"rescan\"\n");
	EXPECT_EQ(run("listall Pop/beat.mp3"), "file: Pop/beat.mp3\nOK\n");
}

} // namespace
} // namespace qlx
