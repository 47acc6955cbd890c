// conf_test.cpp — the configuration parser, its table and the typed getters.
#include "core/conf.h"

#include "core/free_with.h"
#include "unit/temp_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qlx {
namespace {

using test::read_config;

// A failing ASSERT returns from this helper only, not from the test that called it, so the caller
// carries on with whatever was read up to the bad line.
void read_good_config(const std::string &text)
{
	GError *error = nullptr;
	const bool ok = read_config(text, &error);
	const unique_gerror owned(error);
	ASSERT_TRUE(ok) << error->message;
}

// The table is global and is emptied after each test. The "threadsafe" style makes a death test
// run the test binary afresh in a child, which repeats the test up to the fatal statement.
class conf : public ::testing::Test {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
	void TearDown() override { config_global_finish(); }
};

// One file with the accepted forms: indentation, trailing comments, a CRLF ending, escaped quotes
// and backslashes, a repeated setting, a filled and an empty block, and an empty value.
TEST_F(conf, good_file_fills_the_table)
{
	read_good_config("# a comment\n"
	                 "\n"
	                 "  music_directory \"/music\"   # trailing comment\n"
	                 "\tport \"6600\"\t#comment\n"
	                 "bind_to_address \"any\"\n"
	                 "bind_to_address \"/run/qlx.sock\"\r\n"
	                 "password \"with \\\"quote\\\" and \\\\ backslash\"\n"
	                 "audio_output {   # first output\n"
	                 "\ttype \"null\"\n"
	                 "\n"
	                 "  # a comment inside\n"
	                 "\tname \"My Null\" # and after a pair\n"
	                 "}  # done\n"
	                 "audio_output {\n"
	                 "}\n"
	                 "user \"\"\n");

	EXPECT_STREQ(config_get_string(CONF_MUSIC_DIR, nullptr), "/music");
	EXPECT_EQ(config_get_param(CONF_MUSIC_DIR)->line, 3);
	EXPECT_STREQ(config_get_string(CONF_PORT, nullptr), "6600");
	EXPECT_STREQ(config_get_string(CONF_PASSWORD, nullptr), "with \"quote\" and \\ backslash");
	// An empty value is still a value and wins over the default; the default is used only for a
	// setting that is absent, like the group on the next line.
	EXPECT_STREQ(config_get_string(CONF_USER, "default"), "");
	EXPECT_STREQ(config_get_string(CONF_GROUP, "default"), "default");

	// Occurrences of a repeatable setting keep file order. The search continues after the entry
	// passed in and ends with null.
	const config_param *bind = config_get_param(CONF_BIND_TO_ADDRESS);
	ASSERT_NE(bind, nullptr);
	EXPECT_EQ(bind->value, "any");
	const config_param *bind2 = config_get_next_param(CONF_BIND_TO_ADDRESS, bind);
	ASSERT_NE(bind2, nullptr);
	EXPECT_EQ(bind2->value, "/run/qlx.sock");
	EXPECT_EQ(bind2->line, 6);
	EXPECT_EQ(config_get_next_param(CONF_BIND_TO_ADDRESS, bind2), nullptr);

	const config_param *out = config_get_param(CONF_AUDIO_OUTPUT);
	ASSERT_NE(out, nullptr);
	// A block entry has no value of its own. Its line is that of the opening brace, while each
	// pair inside keeps its own line: 9 and 12, with the blank and comment lines between them
	// counted.
	EXPECT_FALSE(out->has_value);
	EXPECT_EQ(out->line, 8);
	ASSERT_EQ(out->block_params.size(), 2u);
	EXPECT_EQ(out->block_params[0].name, "type");
	EXPECT_EQ(out->block_params[0].value, "null");
	EXPECT_EQ(out->block_params[0].line, 9);
	EXPECT_EQ(out->block_params[1].name, "name");
	EXPECT_EQ(out->block_params[1].value, "My Null");
	EXPECT_EQ(out->block_params[1].line, 12);

	// A block without pairs is still an entry, so it is found and has its own line.
	const config_param *out2 = config_get_next_param(CONF_AUDIO_OUTPUT, out);
	ASSERT_NE(out2, nullptr);
	EXPECT_EQ(out2->line, 14);
	EXPECT_TRUE(out2->block_params.empty());
	EXPECT_EQ(config_get_next_param(CONF_AUDIO_OUTPUT, out2), nullptr);
}

TEST_F(conf, next_param_lookups)
{
	read_good_config("port \"1\"\ndecoder {\n}\n");

	const config_param *port = config_get_param(CONF_PORT);
	ASSERT_NE(port, nullptr);
	// Looking a setting up marks it as used; config_global_check later relies on such marks to
	// decide what to warn about.
	EXPECT_TRUE(port->used);

	// an occurrence of another setting is not in this list
	EXPECT_EQ(config_get_next_param(CONF_DECODER, port), nullptr);
	EXPECT_EQ(config_get_param("no_such_setting"), nullptr);
	// names are case-sensitive
	EXPECT_EQ(config_get_param("PORT"), nullptr);
	// A known setting that the file does not contain gives null, just like an unknown name above.
	EXPECT_EQ(config_get_param(CONF_INPUT), nullptr);
}

TEST_F(conf, finish_empties_the_table)
{
	read_good_config("port \"1\"\n");
	config_global_finish();
	EXPECT_EQ(config_get_param(CONF_PORT), nullptr);

	// no "redefined" complaint about the setting read before
	read_good_config("port \"2\"\n");
	EXPECT_STREQ(config_get_string(CONF_PORT, nullptr), "2");
}

// The domain tells which layer refused the text: "tokenizer" for malformed words and quoted
// strings, "config" for wrong structure, unknown names and duplicates. Messages are compared
// whole, including the newline that some of them end with.
struct bad_file {
	const char *text;
	const char *message;
	const char *domain;
};

const bad_file bad_files[] = {
        {"port 6600\n", "line 1: '\"' expected", "tokenizer"},
        {"# c\n\n  port 6600\n", "line 3: '\"' expected", "tokenizer"},
        {"1port \"1\"\n", "line 1: Letter expected", "tokenizer"},
        {"port-x \"1\"\n", "line 1: Invalid word character", "tokenizer"},
        {"port\"1\"\n", "line 1: Invalid word character", "tokenizer"},
        {"port \"1\n", "line 1: Missing closing '\"'", "tokenizer"},
        {"port \"66\"00\n", "line 1: Space expected after closing '\"'", "tokenizer"},
        {"port \"66\"# c\n", "line 1: Space expected after closing '\"'", "tokenizer"},
        {"port\n", "line 1: Value missing", "config"},
        {"port   ", "line 1: Value missing", "config"},
        {"port \"6600\" 1\n", "line 1: Unknown tokens after value", "config"},
        {"no_such \"x\"\n", "unrecognized parameter in config file at line 1: no_such\n", "config"},
        {"Port \"1\"\n", "unrecognized parameter in config file at line 1: Port\n", "config"},
        {"port \"1\"\n\nport \"2\"\n",
         "config parameter \"port\" is first defined on line 1 and redefined on line 3\n",
         "config"},
        {"audio_output {\n}\nmixer_type \"a\"\naudio_output {\n}\nmixer_type \"b\"\n",
         "config parameter \"mixer_type\" is first defined on line 3 and redefined on line 6\n",
         "config"},
        {"audio_output\n{\n}\n", "line 1: '{' expected", "config"},
        {"audio_output \"x\"\n", "line 1: '{' expected", "config"},
        {"audio_output{\n}\n", "line 1: Invalid word character", "tokenizer"},
        {"audio_output { type \"x\"\n}\n", "line 1: Unknown tokens after '{'", "config"},
        {"audio_output {\n\ttype \"null\"\n", "Expected '}' before end-of-file", "config"},
        {"audio_output {\n} x\n", "line 2: Unknown tokens after '}'", "config"},
        {"audio_output {\n\ttype\n}\n", "line 2: Value missing", "config"},
        {"audio_output {\n\ttype null\n}\n", "line 2: '\"' expected", "tokenizer"},
        {"audio_output {\n\ttype \"a\" b\n}\n", "line 2: Unknown tokens after value", "config"},
        {"audio_output {\n\t9type \"a\"\n}\n", "line 2: Letter expected", "tokenizer"},
        {"audio_output {\n\tty.pe \"a\"\n}\n", "line 2: Invalid word character", "tokenizer"},
        {"audio_output {\n\ttype \"a\n}\n", "line 2: Missing closing '\"'", "tokenizer"},
        {"audio_output {\n\ta \"1\"\n\n\ta \"2\"\n}\n",
         "\"a\" first defined on line 2, and redefined on line 4\n", "config"},
        {"}\n", "line 1: Letter expected", "tokenizer"},
};

TEST_F(conf, bad_files_report_message_and_line)
{
	for (const auto &c : bad_files) {
		SCOPED_TRACE(c.text);
		GError *error = nullptr;
		EXPECT_FALSE(read_config(c.text, &error));
		const unique_gerror owned(error);
		ASSERT_NE(error, nullptr);
		EXPECT_STREQ(error->message, c.message);
		EXPECT_STREQ(g_quark_to_string(error->domain), c.domain);
		// Syntax errors carry code 0; a nonzero code is kept for failures of the system calls,
		// where it is the errno.
		EXPECT_EQ(error->code, 0);
		// Settings read before the bad line stay in the table. Without this, a setting repeated in
		// a later row could be reported as redefined instead of giving that row's own message.
		config_global_finish();
	}
}

// Reading stops at the first error without undoing earlier settings. A block is stored only once
// it is complete, so the duplicate key drops the whole block, including its valid first pair, and
// the user line after it is never reached.
TEST_F(conf, failure_keeps_what_was_read_before_the_bad_line)
{
	GError *error = nullptr;
	EXPECT_FALSE(read_config("port \"1\"\n"
	                         "audio_output {\n"
	                         "\ttype \"null\"\n"
	                         "\ttype \"again\"\n"
	                         "}\n"
	                         "user \"nobody\"\n",
	                         &error));
	g_clear_error(&error);

	EXPECT_STREQ(config_get_string(CONF_PORT, nullptr), "1");
	EXPECT_EQ(config_get_param(CONF_AUDIO_OUTPUT), nullptr);
	EXPECT_EQ(config_get_param(CONF_USER), nullptr);
}

// A fresh temporary directory serves twice: a name inside it is sure not to exist, and the
// directory itself can be opened but not read.
TEST_F(conf, open_and_read_failures_carry_errno)
{
	const unique_gchar dir(g_dir_make_tmp("qlx-conf-XXXXXX", nullptr));
	ASSERT_NE(dir, nullptr);
	const unique_gchar missing(g_build_filename(dir.get(), "missing.conf", nullptr));

	GError *error = nullptr;
	EXPECT_FALSE(config_read_file(missing.get(), &error));
	ASSERT_NE(error, nullptr);
	EXPECT_EQ(error->message,
	          std::string("Failed to open ") + missing.get() + ": " + g_strerror(ENOENT));
	EXPECT_STREQ(g_quark_to_string(error->domain), "config");
	EXPECT_EQ(error->code, ENOENT);
	// The same pointer is passed to the next call, and GLib expects it to be null before a new
	// error is set.
	g_clear_error(&error);

	// A directory opens for reading but cannot be read: an error, not an empty file.
	EXPECT_FALSE(config_read_file(dir.get(), &error));
	ASSERT_NE(error, nullptr);
	EXPECT_EQ(error->message,
	          std::string("Failed to read ") + dir.get() + ": " + g_strerror(EISDIR));
	EXPECT_EQ(error->code, EISDIR);
	g_clear_error(&error);

	// This works because the directory is still empty: missing.conf was only named, not created.
	rmdir(dir.get());
}

// Lines are read in pieces of 4175 bytes, each counting as a line.
constexpr size_t piece = 4175;

// Leaves the table as the failed read left it. Callers empty it between reads, or look into it to
// see what was stored before the error.
void expect_read_error(const std::string &text, const char *message)
{
	GError *error = nullptr;
	EXPECT_FALSE(read_config(text, &error));
	const unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error->message, message);
}

// A deliberately incomplete "port" line follows the long one in the later cases. Its error reports
// a line number, which shows how many lines the long one was counted as.
TEST_F(conf, long_lines_are_read_in_pieces)
{
	// This prefix is 18 characters long, the number behind the size calculations below.
	const std::string prefix = "music_directory \"/";

	// A value running over the piece boundary fails loudly instead of being cut.
	expect_read_error(prefix + std::string(piece, 'a') + "\"\n",
	                  "line 1: Missing closing '\"'");
	config_global_finish();

	// The longest line that is one piece, newline included.
	const std::string fitting = prefix + std::string(piece - prefix.size() - 2, 'a') + "\"\n";
	// 18 characters of prefix, 4155 of filling, the closing quote and the newline make exactly
	// 4175, so the next line is number 2.
	ASSERT_EQ(fitting.size(), piece);
	expect_read_error(fitting + "port\n", "line 2: Value missing");
	config_global_finish();

	// One byte more: the newline comes as a piece, and a line, of its own.
	const std::string value(piece - prefix.size() - 1, 'a');
	expect_read_error(prefix + value + "\"\n" + "port\n", "line 3: Value missing");
	EXPECT_STREQ(config_get_string(CONF_MUSIC_DIR, nullptr), ("/" + value).c_str());
}

// The tail of an over-long comment is still comment: a commented-out setting
// behind the piece boundary must not take effect.
TEST_F(conf, long_comment_tail_is_not_a_setting)
{
	// Exactly one piece without a newline, so the port setting appended to it starts the second
	// piece, where it would look like a setting of its own.
	const std::string comment = "#" + std::string(piece - 1, 'x');
	// The setting and the # take 21 characters, so 4154 of the y's fit into the first piece; the
	// other 21 begin the next piece, followed by the port setting.
	const std::string trailing = "max_connections \"5\" #" + std::string(piece, 'y');
	read_good_config(comment + "port \"7\"\n" + trailing + "port \"8\"\n" + "user \"u\"\n");

	EXPECT_EQ(config_get_param(CONF_PORT), nullptr);
	// The setting in front of the comment is still taken; only what follows the # is dropped.
	EXPECT_EQ(config_get_positive(CONF_MAX_CONN, 1), 5u);
	// both long lines took two pieces
	EXPECT_EQ(config_get_param(CONF_USER)->line, 5);
}

// The base follows the C prefixes: 0x10 is 16, and a leading zero means octal, so 010 is 8. The
// largest accepted value is the largest unsigned.
TEST_F(conf, positive_numbers)
{
	struct {
		const char *value;
		unsigned expected;
	} const cases[] = {
	        {"42", 42}, {"0x10", 16}, {"010", 8}, {"4294967295", UINT_MAX}, {"+3", 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		read_good_config(std::string("port \"") + c.value + "\"\n");
		EXPECT_EQ(config_get_positive(CONF_PORT, 6600), c.expected);
		// The port may be set only once, so without this the next row would fail as a
		// redefinition.
		config_global_finish();
	}

	// The loop left the table empty, so this is the default.
	EXPECT_EQ(config_get_positive(CONF_PORT, 6600), 6600u);
}

// Text left over after the number makes it "not valid"; a number that is zero or negative is "not
// positive", and an empty value counts among the latter. "09" is not valid because the leading
// zero selects octal, which has no digit 9.
TEST_F(conf, bad_positive_numbers_are_fatal)
{
	struct {
		const char *value;
		const char *message;
	} const cases[] = {
	        {"0", "Not a positive number in line 2"},
	        {"-3", "Not a positive number in line 2"},
	        {"", "Not a positive number in line 2"},
	        {"12abc", "Not a valid number in line 2"},
	        {"12 ", "Not a valid number in line 2"},
	        {"abc", "Not a valid number in line 2"},
	        {"09", "Not a valid number in line 2"},
	        // would wrap round to a small number when narrowed
	        {"4294967296", "Not a valid number in line 2"},
	        {"99999999999999999999999", "Not a valid number in line 2"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_DEATH(
		        {
			        read_good_config(std::string("\nport \"") + c.value + "\"\n");
			        config_get_positive(CONF_PORT, 1);
		        },
		        c.message);
	}
}

// Upper and lower case are equal. The same text goes through the getter for plain settings and the
// one for blocks, which must agree.
TEST_F(conf, booleans)
{
	struct {
		const char *value;
		bool expected;
	} const cases[] = {
	        {"yes", true}, {"YES", true}, {"True", true},   {"TRUE", true}, {"1", true},
	        {"no", false}, {"No", false}, {"FALSE", false}, {"0", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		read_good_config(std::string("gapless_mp3_playback \"") + c.value + "\"\n" +
		                 "audio_output {\n\tenabled \"" + c.value + "\"\n}\n");
		// The default is the opposite of the expected result, so falling back to it cannot pass
		// for a parsed value.
		EXPECT_EQ(config_get_bool(CONF_GAPLESS_MP3_PLAYBACK, !c.expected), c.expected);
		EXPECT_EQ(config_get_block_bool(config_get_param(CONF_AUDIO_OUTPUT), "enabled",
		                                !c.expected),
		          c.expected);
		config_global_finish();
	}

	EXPECT_TRUE(config_get_bool(CONF_GAPLESS_MP3_PLAYBACK, true));
	EXPECT_FALSE(config_get_bool(CONF_GAPLESS_MP3_PLAYBACK, false));
	// A null block acts like a block without the key and gives the default.
	EXPECT_TRUE(config_get_block_bool(nullptr, "enabled", true));
}

// The whole value has to match, so "yes please" is refused, and an empty value is an error rather
// than the default. The parentheses are escaped because the expected text is a regular expression.
TEST_F(conf, bad_booleans_are_fatal)
{
	for (const char *value : {"on", "off", "", "yes please", "2"}) {
		SCOPED_TRACE(value);
		EXPECT_DEATH(
		        {
			        read_good_config(std::string("#\ngapless_mp3_playback \"") + value +
			                         "\"\n");
			        config_get_bool(CONF_GAPLESS_MP3_PLAYBACK, true);
		        },
		        "gapless_mp3_playback is not a boolean value \\(yes, true, 1\\) or "
		        "\\(no, false, 0\\) on line 2");
	}

	EXPECT_DEATH(
	        {
		        read_good_config("audio_output {\n\ttype \"null\"\n\tenabled \"on\"\n}\n");
		        config_get_block_bool(config_get_param(CONF_AUDIO_OUTPUT), "enabled", true);
	        },
	        "enabled is not a boolean value \\(yes, true, 1\\) or \\(no, false, 0\\) on line "
	        "3");
}

TEST_F(conf, block_values)
{
	read_good_config("audio_output {\n"
	                 "\ttype \"null\"\n"
	                 "\tbuffer \"0\"\n"
	                 "\tsize \"0x20\"\n"
	                 "\tmax \"4294967295\"\n"
	                 "\tName \"upper\"\n"
	                 "}\n");
	const config_param *out = config_get_param(CONF_AUDIO_OUTPUT);
	ASSERT_NE(out, nullptr);

	EXPECT_STREQ(config_get_block_string(out, "type", nullptr), "null");
	// Keys are case-sensitive: the block has "Name" but not "name", so the default comes back here
	// and the next line finds the value.
	EXPECT_STREQ(config_get_block_string(out, "name", "dflt"), "dflt");
	EXPECT_STREQ(config_get_block_string(out, "Name", nullptr), "upper");
	EXPECT_EQ(config_get_block_string(out, "device", nullptr), nullptr);
	EXPECT_STREQ(config_get_block_string(nullptr, "type", "dflt"), "dflt");

	// Zero is accepted in a block, unlike in config_get_positive, where it is fatal.
	EXPECT_EQ(config_get_block_unsigned(out, "buffer", 7), 0u);
	EXPECT_EQ(config_get_block_unsigned(out, "size", 7), 32u);
	EXPECT_EQ(config_get_block_unsigned(out, "max", 7), UINT_MAX);
	EXPECT_EQ(config_get_block_unsigned(out, "missing", 7), 7u);
	// Passing a null block is allowed in the getters and gives the default, so callers need not
	// check whether a block exists.
	EXPECT_EQ(config_get_block_unsigned(nullptr, "size", 7), 7u);

	const block_param *bp = config_get_block_param(out, "size");
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(bp->line, 4);
	EXPECT_TRUE(bp->used);
	EXPECT_EQ(config_get_block_param(nullptr, "size"), nullptr);
}

// The limits are those of an unsigned value: a negative number and 4294967296, one above the
// maximum, both end the process. The wording "not a positive number" is shared with
// config_get_positive, although zero passes here.
TEST_F(conf, bad_block_numbers_are_fatal)
{
	struct {
		const char *value;
		const char *message;
	} const cases[] = {
	        {"-1", "Not a positive number in line 3"},
	        {"5x", "Not a valid number in line 3"},
	        {"4294967296", "Not a valid number in line 3"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_DEATH(
		        {
			        read_good_config(std::string("audio_output {\n\ttype \"x\"\n"
			                                     "\tbuffer \"") +
			                         c.value + "\"\n}\n");
			        config_get_block_unsigned(config_get_param(CONF_AUDIO_OUTPUT),
			                                  "buffer", 0);
		        },
		        c.message);
	}
}

TEST_F(conf, paths_are_expanded_once_and_stored)
{
	const struct passwd *root = getpwnam("root");
	ASSERT_NE(root, nullptr);
	// Copied at once, because the next passwd lookup may overwrite the static record this pointer
	// refers to.
	const std::string root_home = root->pw_dir;
	const struct passwd *me = getpwuid(geteuid());
	ASSERT_NE(me, nullptr);
	const std::string my_name = me->pw_name;
	const std::string my_home = me->pw_dir;

	// The user setting names the account running the test, so the home expected for "~/" is the
	// same whether the expansion goes by the setting or by the process.
	read_good_config("music_directory \"/srv/music\"\n"
	                 "playlist_directory \"~root/lists\"\n"
	                 "db_file \"~/qlx/db\"\n"
	                 "user \"" +
	                 my_name + "\"\n");

	EXPECT_STREQ(config_get_path(CONF_MUSIC_DIR), "/srv/music");
	// "~root/" stands for the home of the named account: with /root as that home, the result is
	// /root/lists.
	EXPECT_EQ(config_get_path(CONF_PLAYLIST_DIR), root_home + "/lists");
	EXPECT_EQ(config_get_path(CONF_DB_FILE), my_home + "/qlx/db");
	// A path that is not configured gives null and is not an error.
	EXPECT_EQ(config_get_path(CONF_STATE_FILE), nullptr);

	// the expansion replaced the stored text
	EXPECT_EQ(config_get_string(CONF_PLAYLIST_DIR, nullptr), root_home + "/lists");
	// A second call finds an absolute path and returns it unchanged.
	EXPECT_EQ(config_get_path(CONF_PLAYLIST_DIR), root_home + "/lists");
}

// "music" is neither absolute nor starts with a tilde. The file itself is read without complaint;
// the failure comes when the path is asked for.
TEST_F(conf, unexpandable_path_is_fatal)
{
	EXPECT_DEATH(
	        {
		        read_good_config("\nmusic_directory \"music\"\n");
		        config_get_path(CONF_MUSIC_DIR);
	        },
	        "error parsing \"music_directory\" at line 2");
}

struct captured_log {
	std::vector<std::string> messages;
};

// The last argument is the pointer given to g_log_set_handler, which must be a captured_log that
// lives until the handler is removed.
void capture_log(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
{
	static_cast<captured_log *>(data)->messages.emplace_back(message);
}

// A warning needs two things: the block was looked up, and the key in it was not. The decoder
// block is never looked up, so its key passes in silence.
TEST_F(conf, check_warns_of_unasked_keys_in_blocks_that_were_read)
{
	read_good_config("audio_output {\n"
	                 "\ttype \"null\"\n"
	                 "\tname \"one\"\n"
	                 "\tbogus \"x\"\n"
	                 "\tbuffer \"3\"\n"
	                 "\tenabled \"yes\"\n"
	                 "}\n"
	                 "audio_output {\n"
	                 "\ttype \"null\"\n"
	                 "\tother \"y\"\n"
	                 "}\n"
	                 "decoder {\n"
	                 "\tnever \"read\"\n"
	                 "}\n");

	const config_param *out = config_get_param(CONF_AUDIO_OUTPUT);
	// The results are thrown away; the calls matter because each one marks its key as used. That
	// leaves "bogus" as the sole unasked key of the first block.
	config_get_block_string(out, "type", nullptr);
	config_get_block_param(out, "name");
	config_get_block_unsigned(out, "buffer", 0);
	config_get_block_bool(out, "enabled", false);
	// the second output is read, but none of its keys are asked for
	config_get_next_param(CONF_AUDIO_OUTPUT, out);

	captured_log log;
	const guint id = g_log_set_handler("config", G_LOG_LEVEL_WARNING, capture_log, &log);
	config_global_check();
	// Removed before the test ends, since the handler writes to a local variable.
	g_log_remove_handler("config", id);

	const std::vector<std::string> expected = {
	        "option 'bogus' on line 4 was not recognized",
	        "option 'type' on line 9 was not recognized",
	        "option 'other' on line 10 was not recognized",
	};
	// Warnings come in file order, and the lines are those of the keys: 4 in the first block, 9
	// and 10 in the second.
	EXPECT_EQ(log.messages, expected);
}

} // namespace
} // namespace qlx
