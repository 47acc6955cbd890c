// tokenizer_test.cpp — words, quoted strings and bare parameters split in place.
#include "protocol/tokenizer.h"

#include "core/free_with.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlx {
namespace {

// Runs single lines through the four tokenizer functions and checks the token, the error and the
// text left over. The steps of a table row share one input pointer, so a step begins where the one
// before it stopped and their order matters. The table covers words, quoted strings, bare
// parameters and the ways each is refused. A separate test compares addresses to show that tokens
// live inside the caller's buffer.
enum class kind { word, string, unquoted, param };

// A step has three outcomes: error set means that message and no token, value set means that
// token, and both nullptr means the end of the input without an error. A rest of "" demands that
// the input is used up, while nullptr skips the check.
struct step {
	kind fn;
	const char *value;          // expected token; nullptr for none
	const char *error;          // expected message; nullptr for success
	const char *rest = nullptr; // text left at the input pointer, when checked
};

struct case_ {
	const char *line;
	std::vector<step> steps;
};

char *call(kind fn, char **input_p, GError **error_r)
{
	switch (fn) {
	case kind::word:
		return tokenizer_next_word(input_p, error_r);
	case kind::string:
		return tokenizer_next_string(input_p, error_r);
	case kind::unquoted:
		return tokenizer_next_unquoted(input_p, error_r);
	case kind::param:
		return tokenizer_next_param(input_p, error_r);
	}
	return nullptr;
}

// In the first row, word takes "play" and the blank after it, leaving "3"; param takes "3" and
// leaves ""; one more param finds nothing, which is no error. After a bad character the input
// stays on it, so "foo-bar 1" leaves "-bar 1". The "ab\x01" literal is split because a hex escape
// would swallow the following c as another digit.
const case_ cases[] = {
        {"play 3",
         {{kind::word, "play", nullptr, "3"},
          {kind::param, "3", nullptr, ""},
          {kind::param, nullptr, nullptr}}},
        {"play  \t 3 \t  \"x y\"\t",
         {{kind::word, "play", nullptr},
          {kind::param, "3", nullptr},
          {kind::param, "x y", nullptr, ""},
          {kind::param, nullptr, nullptr}}},
        {"", {{kind::word, nullptr, nullptr}, {kind::param, nullptr, nullptr}}},
        {"a_1B9\n", {{kind::word, "a_1B9", nullptr, ""}}},
        // words
        {"3play", {{kind::word, nullptr, "Letter expected", "3play"}}},
        {"_x", {{kind::word, nullptr, "Letter expected", "_x"}}},
        {"\xc3\xa9t\xc3\xa9", {{kind::word, nullptr, "Letter expected"}}},
        {"foo-bar 1", {{kind::word, nullptr, "Invalid word character", "-bar 1"}}},
        {"foo\"bar\"", {{kind::word, nullptr, "Invalid word character", "\"bar\""}}},
        {"ab\xc3\xa9", {{kind::word, nullptr, "Invalid word character", "\xc3\xa9"}}},
        // quoted strings
        {R"("a\"b\\c")", {{kind::param, "a\"b\\c", nullptr, ""}}},
        {R"("a\nb\\")", {{kind::string, "anb\\", nullptr}}},
        {R"("" "")",
         {{kind::param, "", nullptr}, {kind::param, "", nullptr}, {kind::param, nullptr, nullptr}}},
        {"\"x\"\t\"y\"", {{kind::string, "x", nullptr}, {kind::string, "y", nullptr}}},
        {R"("a"b)", {{kind::param, nullptr, "Space expected after closing '\"'"}}},
        {R"("abc)", {{kind::param, nullptr, "Missing closing '\"'"}}},
        {R"("abc\")", {{kind::string, nullptr, "Missing closing '\"'"}}},
        {R"("abc\)", {{kind::string, nullptr, "Missing closing '\"'"}}},
        {"abc", {{kind::string, nullptr, "'\"' expected", "abc"}}},
        {"'abc'", {{kind::string, nullptr, "'\"' expected"}}},
        // bare parameters
        {"it's", {{kind::param, nullptr, "Invalid unquoted character", "'s"}}},
        {"'abc", {{kind::param, nullptr, "Invalid unquoted character", "'abc"}}},
        {"ab\"c", {{kind::unquoted, nullptr, "Invalid unquoted character", "\"c"}}},
        {"ab\x01"
         "c",
         {{kind::param, nullptr, "Invalid unquoted character"}}},
        {"\x7f", {{kind::param, nullptr, "Invalid unquoted character"}}},
        {" x", {{kind::unquoted, nullptr, "Invalid unquoted character", " x"}}},
        {"\tx", {{kind::unquoted, nullptr, "Invalid unquoted character"}}},
        {"\"x\"", {{kind::unquoted, nullptr, "Invalid unquoted character"}}},
        {"\xc3\xa9t\xc3\xa9 /a/b-c.mp3",
         {{kind::param, "\xc3\xa9t\xc3\xa9", nullptr},
          {kind::param, "/a/b-c.mp3", nullptr, ""},
          {kind::param, nullptr, nullptr}}},
        {"a=b{}\\ c", {{kind::unquoted, "a=b{}\\", nullptr, "c"}}},
};

TEST(tokenizer, table_of_lines)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		// The tokenizer writes into its input, so it gets a copy and not the literal.
		std::string buffer = c.line;
		char *input = buffer.data();

		for (size_t i = 0; i < c.steps.size(); ++i) {
			const step &s = c.steps[i];
			SCOPED_TRACE(i);

			GError *error = nullptr;
			const char *token = call(s.fn, &input, &error);
			// Takes ownership at once, so the error is freed even when an ASSERT below leaves the
			// test early.
			const unique_gerror owned(error);

			if (s.error != nullptr) {
				EXPECT_EQ(token, nullptr);
				ASSERT_NE(error, nullptr);
				EXPECT_STREQ(error->message, s.error);
				EXPECT_EQ(error->domain, g_quark_from_static_string("tokenizer"));
				EXPECT_EQ(error->code, 0);
			} else {
				// The message is read just when the check fails, that is, when error is not null.
				EXPECT_EQ(error, nullptr) << error->message;
				// No token differs from an empty one: the row with two pairs of quotes yields ""
				// twice, then nullptr.
				if (s.value == nullptr) {
					EXPECT_EQ(token, nullptr);
				} else {
					EXPECT_STREQ(token, s.value);
				}
			}

			if (s.rest != nullptr) {
				EXPECT_STREQ(input, s.rest);
			}
		}
	}
}

// Tokens point into the caller's buffer; the unescaped string starts where its
// opening quote stood.
TEST(tokenizer, tokens_are_written_in_place)
{
	// The opening quote is at offset 4. Dropping it and the backslash moves a"b to offsets 4 to 6,
	// yet the next token still starts at 11, and the input ends on the terminator at 12.
	char line[] = "add \"a\\\"b\" c";
	char *input = line;

	EXPECT_EQ(tokenizer_next_word(&input, nullptr), line);
	EXPECT_EQ(tokenizer_next_param(&input, nullptr), line + 4);
	EXPECT_STREQ(line + 4, "a\"b");
	EXPECT_EQ(tokenizer_next_param(&input, nullptr), line + 11);
	EXPECT_EQ(input, line + sizeof(line) - 1);
}

} // namespace
} // namespace qlx
