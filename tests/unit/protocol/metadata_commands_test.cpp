// metadata_commands_test.cpp — "tagtypes", "urlhandlers" and the URI scheme table.
#include "protocol/metadata_commands.h"

#include "core/conf.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "protocol/ls.h"
#include "unit/db/client_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qlx {
namespace {

// Checks the "urlhandlers" and "tagtypes" replies and the URI scheme table by calling the
// functions directly, without a server. A client_capture takes the place of a connection: it is
// given to the handler and then yields the reply text through take. Replies are compared as text,
// so the order of the remote schemes matters too.
constexpr const char *remote_handlers = "handler: http://\n"
                                        "handler: https://\n"
                                        "handler: lastfm://\n"
                                        "handler: mms://\n"
                                        "handler: mmsh://\n"
                                        "handler: mmst://\n"
                                        "handler: mmsu://\n";

TEST(metadata_commands, urlhandlers_offers_files_to_local_users_only)
{
	struct case_ {
		int uid;
		bool file;
	};
	for (const case_ c : {case_{1000, true}, case_{-1, false}, case_{0, false}}) {
		SCOPED_TRACE(c.uid);
		test::client_capture out(c.uid);
		char name[] = "urlhandlers";
		char *argv[] = {name, nullptr};
		EXPECT_EQ(handle_urlhandlers(out.get(), 1, argv), COMMAND_RETURN_OK);
		EXPECT_EQ(out.take(),
		          std::string(c.file ? "handler: file://\n" : "") + remote_handlers);
	}
}

TEST(metadata_commands, tagtypes_lists_the_stored_types)
{
	config_global_init();
	tag_pool_init();
	tag_lib_init();

	test::client_capture out;
	char name[] = "tagtypes";
	char *argv[] = {name, nullptr};
	EXPECT_EQ(handle_tagtypes(out.get(), 1, argv), COMMAND_RETURN_OK);
	const std::string text = out.take();
	// A search with rfind from position 0 can match only at the start, so this tests a prefix and
	// fixes the order of the first three types.
	EXPECT_EQ(text.rfind("tagtype: Artist\ntagtype: ArtistSort\ntagtype: Album\n", 0), 0u);
	EXPECT_EQ(text.find("tagtype: Comment\n"), std::string::npos);
	EXPECT_NE(text.find("tagtype: Disc\n"), std::string::npos);

	tag_pool_deinit();
	config_global_finish();
}

TEST(metadata_commands, supported_schemes)
{
	struct case_ {
		const char *uri;
		bool supported;
	};
	const case_ cases[] = {
	        {"http://host/x", true}, {"https://host/x", true}, {"lastfm://artist/x", true},
	        {"mms://host/x", true},  {"mmsh://host/x", true},  {"mmst://host/x", true},
	        {"mmsu://host/x", true}, {"HTTP://host/x", false}, {"file:///x.mp3", false},
	        {"ftp://host/x", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(uri_supported_scheme(c.uri), c.supported) << c.uri;
}

TEST(metadata_commands, version_listing_of_schemes)
{
	char *buffer = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&buffer, &size);
	print_supported_uri_schemes_to_fp(fp);
	// The buffer and size are valid only after a flush or close, and the buffer then belongs to
	// the caller.
	fclose(fp);
	EXPECT_EQ(std::string(buffer, size),
	          "file:// http:// https:// lastfm:// mms:// mmsh:// mmst:// mmsu:// \n");
	free(buffer);
}

} // namespace
} // namespace qlx
