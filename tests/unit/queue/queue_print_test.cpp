// queue_print_test.cpp — queue entries as protocol lines, read from a client's peer end.
#include "queue/queue_print.h"

#include "queue_test_env.h"
#include "unit/db/client_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace qlx {
namespace {

// Prints a three-entry queue, one database song followed by two remote ones, into a captured
// client and compares the text with the expected protocol lines. SetUp records the ids the queue
// handed out, so block() can build the expected text without assuming where ids start. out.take()
// follows every print, so that a comparison sees the output of that print alone.
class queue_print_test : public test::queue_test {
protected:
	void SetUp() override
	{
		queue_test::SetUp();
		client_manager_init();
		queue_append(&q, add_db_song("b.mp3"));
		id_b = q.items[0].id;
		id_s = add("s");
		id_t = add("t");
	}

	void TearDown() override
	{
		// Undone in the reverse order of SetUp: the client manager goes before the queue and the
		// database tree.
		client_manager_deinit();
		queue_test::TearDown();
	}

	std::string block(const char *file, unsigned position, unsigned id) const
	{
		return std::string("file: ") + file + "\nPos: " + std::to_string(position) +
		       "\nId: " + std::to_string(id) + "\n";
	}

	unsigned id_b = 0, id_s = 0, id_t = 0;
};

TEST_F(queue_print_test, info_and_uris_of_a_range)
{
	test::client_capture out;

	queue_print_info(out.get(), &q, 0, 3);
	EXPECT_EQ(out.take(), block("a/b.mp3", 0, id_b) + block("http://h/s", 1, id_s) +
	                              block("http://h/t", 2, id_t));

	queue_print_info(out.get(), &q, 1, 2);
	EXPECT_EQ(out.take(), block("http://h/s", 1, id_s));

	queue_print_info(out.get(), &q, 3, 3);
	EXPECT_EQ(out.take(), "");

	queue_print_uris(out.get(), &q, 0, 3);
	EXPECT_EQ(out.take(), "0:a/b.mp3\n1:http://h/s\n2:http://h/t\n");
}

TEST_F(queue_print_test, changes_since_a_version)
{
	test::client_capture out;

	queue_increment_version(&q); // 2
	// All three entries carry stamp 1 from SetUp. The swap leaves position 0 at 1, which is what
	// separates it from the other two below.
	queue_swap(&q, 1, 2);        // both stamped 2
	queue_increment_version(&q); // 3

	queue_print_changes_info(out.get(), &q, 2);
	EXPECT_EQ(out.take(), block("http://h/t", 1, id_t) + block("http://h/s", 2, id_s));

	queue_print_changes_position(out.get(), &q, 2);
	EXPECT_EQ(out.take(), "cpos: 1\nId: " + std::to_string(id_t) +
	                              "\ncpos: 2\nId: " + std::to_string(id_s) + "\n");

	// The client's version equals the queue's, and no entry is stamped 3, so nothing is printed.
	queue_print_changes_position(out.get(), &q, 3);
	EXPECT_EQ(out.take(), "");

	// Everything for a client that has seen nothing yet.
	queue_print_changes_position(out.get(), &q, 0);
	EXPECT_EQ(out.take(), "cpos: 0\nId: " + std::to_string(id_b) +
	                              "\ncpos: 1\nId: " + std::to_string(id_t) +
	                              "\ncpos: 2\nId: " + std::to_string(id_s) + "\n");
}

TEST_F(queue_print_test, after_a_version_wrap_every_entry_is_a_change)
{
	test::client_capture out;

	q.version = QUEUE_VERSION_WRAP - 1;
	queue_increment_version(&q);
	ASSERT_EQ(q.version, 1u);

	// Version 1 equals the queue's own and would normally mean no changes; the other two lie above
	// it.
	for (uint32_t client_version : {1u, 2u, QUEUE_VERSION_WRAP - 1}) {
		SCOPED_TRACE(client_version);
		queue_print_changes_info(out.get(), &q, client_version);
		EXPECT_EQ(out.take(), block("a/b.mp3", 0, id_b) + block("http://h/s", 1, id_s) +
		                              block("http://h/t", 2, id_t));
	}
}

} // namespace
} // namespace qlx
