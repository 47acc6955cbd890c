// tag_print_test.cpp — tags and tag types as protocol lines, read from a client socket.
#include "db/tag_print.h"

#include "db/tag.h"
#include "protocol/client.h"
#include "protocol/client_internal.h"
#include "unit/db/tag_test_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qlx {
namespace {

constexpr std::string_view GREETING = "OK QLX 0.16.0\n";

// A client on one end of a socket pair; the test reads the other end.
class tag_print_test : public tag_test {
protected:
	void SetUp() override
	{
		tag_test::SetUp();
		client_manager_init();
		int fds[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		peer_fd = fds[1];
		ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
		client_new(fds[0], nullptr, 0, 1000);
		ASSERT_FALSE(clients.empty());
		client = clients.front();
		ASSERT_EQ(read_all(), GREETING);
	}

	void TearDown() override
	{
		client_manager_deinit();
		close(peer_fd);
		tag_test::TearDown();
	}

	// Everything the client has written so far.
	std::string read_all()
	{
		client_write_output(client);
		std::string text;
		char buffer[4096];
		ssize_t n;
		while ((n = recv(peer_fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
			text.append(buffer, n);
		return text;
	}

	struct client *client = nullptr;
	int peer_fd = -1;
};

TEST_F(tag_print_test, prints_time_and_items_like_the_database_file)
{
	struct case_ {
		int32_t time;
		const char *lines;
	};
	const case_ cases[] = {
	        {-1, "Artist: A\nTitle: Zwölf\nArtist: B\n"},
	        {0, "Time: 0\nArtist: A\nTitle: Zwölf\nArtist: B\n"},
	        {4711, "Time: 4711\nArtist: A\nTitle: Zwölf\nArtist: B\n"},
	};
	for (const auto &c : cases) {
		struct tag *tag = tag_new();
		tag->time = c.time;
		tag_add_item(tag, TAG_ITEM_ARTIST, "A");
		tag_add_item(tag, TAG_ITEM_TITLE, "Zw\xf6lf");
		tag_add_item(tag, TAG_ITEM_ARTIST, "B");
		tag_print(client, tag);
		EXPECT_EQ(read_all(), c.lines);
		EXPECT_EQ(saved(tag), c.lines);
		tag_free(tag);
	}
}

TEST_F(tag_print_test, lists_the_kept_types_in_table_order)
{
	std::string all_but_comment;
	for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
		if (i != TAG_ITEM_COMMENT)
			all_but_comment += std::string("tagtype: ") + tag_item_names[i] + "\n";

	tag_print_types(client);
	EXPECT_EQ(read_all(), all_but_comment);

	use_metadata("title,COMMENT,artist");
	tag_print_types(client);
	EXPECT_EQ(read_all(), "tagtype: Artist\ntagtype: Title\ntagtype: Comment\n");

	use_metadata("none");
	tag_print_types(client);
	EXPECT_EQ(read_all(), "");
}

} // namespace
} // namespace qlx
