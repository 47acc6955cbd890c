// ls.cpp — the remote URI schemes the daemon plays.
#define G_LOG_DOMAIN "ls"
#include "protocol/ls.h"

#include "core/uri.h"
#include "protocol/client.h"

#include <glib.h>

#include <cassert>

namespace qlx {

namespace {

// Local files outside the database ("file:///...") are not remote, so not here.
constexpr const char *remote_uri_schemes[] = {
        "http://", "https://", "lastfm://", "mms://", "mmsh://", "mmst://", "mmsu://",
};

} // namespace

bool uri_supported_scheme(const char *uri)
{
	assert(uri_has_scheme(uri));

	for (const char *scheme : remote_uri_schemes)
		if (g_str_has_prefix(uri, scheme))
			return true;
	return false;
}

void print_supported_uri_schemes(client *client)
{
	for (const char *scheme : remote_uri_schemes)
		client_printf(client, "handler: %s\n", scheme);
}

void print_supported_uri_schemes_to_fp(FILE *fp)
{
	fputs("file:// ", fp);
	for (const char *scheme : remote_uri_schemes)
		fprintf(fp, "%s ", scheme);
	fputc('\n', fp);
}

} // namespace qlx
