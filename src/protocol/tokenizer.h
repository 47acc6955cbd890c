// tokenizer.h — splits a line into words and parameters in place, never allocating.
// Each call advances *input_p past the token and the white space after it; nullptr
// without an error means the end of the line. Errors use the domain "tokenizer".
#pragma once
#include <glib.h>

namespace qlx {

char *tokenizer_next_word(char **input_p, GError **error_r);
char *tokenizer_next_unquoted(char **input_p, GError **error_r);
char *tokenizer_next_string(char **input_p, GError **error_r);
char *tokenizer_next_param(char **input_p, GError **error_r);

} // namespace qlx
