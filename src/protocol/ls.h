// ls.h — the remote URI schemes the daemon plays.
#pragma once
#include <cstdio>

namespace qlx {

struct client;

// True when uri (which has a scheme) begins with a remote scheme, case-sensitively.
bool uri_supported_scheme(const char *uri);

// "handler: %s\n" per remote scheme ("urlhandlers").
void print_supported_uri_schemes(client *client);

// "file:// " and each remote scheme followed by a blank, then a newline (--version).
void print_supported_uri_schemes_to_fp(FILE *fp);

} // namespace qlx
