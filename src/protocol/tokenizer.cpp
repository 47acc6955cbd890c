// tokenizer.cpp — in-place splitting of protocol and configuration lines.
#define G_LOG_DOMAIN "tokenizer"

#include "protocol/tokenizer.h"

#include <cassert>

namespace qlx {

namespace {

GQuark tokenizer_quark()
{
	return g_quark_from_static_string("tokenizer");
}

void set_error(GError **error_r, const char *message)
{
	g_set_error_literal(error_r, tokenizer_quark(), 0, message);
}

char *skip_spaces(char *p)
{
	while (g_ascii_isspace(*p))
		++p;
	return p;
}

bool valid_word_first_char(char ch)
{
	return g_ascii_isalpha(ch);
}

bool valid_word_char(char ch)
{
	return g_ascii_isalnum(ch) || ch == '_';
}

// The blank and every control character, plus both quote characters; bytes of
// 0x80 and above are text, so UTF-8 needs no quoting.
bool valid_unquoted_first_char(char ch)
{
	const auto c = static_cast<unsigned char>(ch);
	return c > ' ' && c != '"' && c != '\'';
}

bool valid_unquoted_char(char ch)
{
	return !g_ascii_iscntrl(ch) && ch != '"' && ch != '\'';
}

} // namespace

char *tokenizer_next_word(char **input_p, GError **error_r)
{
	assert(input_p != nullptr);
	assert(*input_p != nullptr);

	char *const word = *input_p;
	if (*word == 0)
		return nullptr;

	if (!valid_word_first_char(*word)) {
		set_error(error_r, "Letter expected");
		return nullptr;
	}

	char *p = word + 1;
	for (; *p != 0; ++p) {
		if (g_ascii_isspace(*p)) {
			*p = 0;
			*input_p = skip_spaces(p + 1);
			return word;
		}

		if (!valid_word_char(*p)) {
			*input_p = p;
			set_error(error_r, "Invalid word character");
			return nullptr;
		}
	}

	*input_p = p;
	return word;
}

char *tokenizer_next_unquoted(char **input_p, GError **error_r)
{
	assert(input_p != nullptr);
	assert(*input_p != nullptr);

	char *const text = *input_p;
	if (*text == 0)
		return nullptr;

	if (!valid_unquoted_first_char(*text)) {
		set_error(error_r, "Invalid unquoted character");
		return nullptr;
	}

	char *p = text;
	for (; *p != 0; ++p) {
		if (g_ascii_isspace(*p)) {
			*p = 0;
			*input_p = skip_spaces(p + 1);
			return text;
		}

		if (!valid_unquoted_char(*p)) {
			*input_p = p;
			set_error(error_r, "Invalid unquoted character");
			return nullptr;
		}
	}

	*input_p = p;
	return text;
}

char *tokenizer_next_string(char **input_p, GError **error_r)
{
	assert(input_p != nullptr);
	assert(*input_p != nullptr);

	char *const start = *input_p;
	if (*start == 0)
		return nullptr;

	if (*start != '"') {
		set_error(error_r, "'\"' expected");
		return nullptr;
	}

	// The unescaped text is never longer than the escaped one, so it is written
	// over the line from the opening quote on.
	char *dest = start;
	char *src = start + 1;
	while (*src != '"') {
		if (*src == '\\')
			++src;

		if (*src == 0) {
			*input_p = src;
			set_error(error_r, "Missing closing '\"'");
			return nullptr;
		}

		*dest++ = *src++;
	}

	// src is at the closing quote
	++src;
	if (*src != 0 && !g_ascii_isspace(*src)) {
		*input_p = src;
		set_error(error_r, "Space expected after closing '\"'");
		return nullptr;
	}

	*dest = 0;
	*input_p = skip_spaces(src);
	return start;
}

char *tokenizer_next_param(char **input_p, GError **error_r)
{
	assert(input_p != nullptr);
	assert(*input_p != nullptr);

	if (**input_p == '"')
		return tokenizer_next_string(input_p, error_r);

	return tokenizer_next_unquoted(input_p, error_r);
}

} // namespace qlx
