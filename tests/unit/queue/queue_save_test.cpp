// queue_save_test.cpp — the queue's state-file lines, written and read back.
#include "queue/queue_save.h"

#include "queue_test_env.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qlx {
namespace {

// Collects the warnings logged while it lives.
class warning_capture {
public:
	warning_capture()
	{
		// GLib matches the fatal flag too, so the mask has to carry it for warnings that were made
		// fatal to arrive here. The lambda captures nothing, which lets it convert to a C
		// callback; the object comes in through data and must stay at its address while
		// registered.
		handler_id = g_log_set_handler(
		        "queue", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL),
		        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
			        static_cast<warning_capture *>(data)->warnings.emplace_back(
			                message);
		        },
		        this);
	}

	// GLib finds a handler by domain and id together, so the domain has to be the one used at
	// registration.
	~warning_capture() { g_log_remove_handler("queue", handler_id); }

	std::vector<std::string> warnings;

private:
	guint handler_id;
};

// The database lookup the state-file reader passes in, here on the test's tree.
directory *lookup_root = nullptr;

// The callback gets nothing but the URI, so the tree has to come from lookup_root, which SetUp
// sets before any load.
song *lookup_in_tree(const char *uri)
{
	return directory_lookup_song(lookup_root, uri);
}

class queue_save_test : public test::queue_test {
protected:
	void SetUp() override
	{
		queue_test::SetUp();
		lookup_root = root;
		db_song = add_db_song("b.mp3");
	}

	void TearDown() override
	{
		lookup_root = nullptr;
		queue_test::TearDown();
	}

	// The buffer and size of a memory stream are valid only after a flush or close, so fclose()
	// comes before the text is copied. The buffer then belongs to the caller, hence the free().
	std::string saved() const
	{
		char *buffer = nullptr;
		size_t size = 0;
		FILE *file = open_memstream(&buffer, &size);
		queue_save(file, &q);
		fclose(file);
		std::string text(buffer, size);
		free(buffer);
		return text;
	}

	song *db_song = nullptr;
};

TEST_F(queue_save_test, load_song_lines)
{
	struct case_ {
		const char *line;
		int result;
		bool appended;
		bool warned;
	};
	// The result is the number before the colon and not the place in the queue: "12:a/b.mp3" gives
	// 12 although the song becomes the sole entry. An unknown song gives -1 silently, a line that
	// does not parse gives -1 with a warning. 99999999999 does not fit in 32 bits.
	const case_ cases[] = {
	        {"3:http://radio.example/stream", 3, true, false},
	        {"0:a/b.mp3", 0, true, false},
	        {"12:a/b.mp3", 12, true, false},
	        {"4:missing.mp3", -1, false, false},
	        {"4:a/missing.mp3", -1, false, false},
	        {"x:foo", -1, false, true},
	        {"-1:a/b.mp3", -1, false, true},
	        {"5:", -1, false, true},
	        {"7", -1, false, true},
	        {"", -1, false, true},
	        {":a/b.mp3", -1, false, true},
	        {" 1:a/b.mp3", -1, false, true},
	        {"99999999999:a/b.mp3", -1, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		// Starting empty makes the length after the load either 1 or 0.
		queue_clear(&q);
		warning_capture log;

		EXPECT_EQ(queue_load_song(&q, c.line, lookup_in_tree), c.result);

		EXPECT_EQ(queue_length(&q), c.appended ? 1u : 0u);
		if (c.warned)
			EXPECT_EQ(log.warnings, std::vector<std::string>{
			                                "Malformed playlist line in state file"});
		else
			EXPECT_TRUE(log.warnings.empty());
	}
}

TEST_F(queue_save_test, stream_and_database_songs_load_as_such)
{
	queue_load_song(&q, "0:a/b.mp3", lookup_in_tree);
	queue_load_song(&q, "1:http://radio.example/stream", lookup_in_tree);

	// Comparing pointers shows that the queue holds the tree's own song and not a copy.
	EXPECT_EQ(queue_get(&q, 0), db_song);
	const song *remote = queue_get(&q, 1);
	EXPECT_FALSE(song_in_database(remote));
	EXPECT_STREQ(remote->url, "http://radio.example/stream");
}

TEST_F(queue_save_test, a_full_queue_loads_nothing)
{
	for (unsigned i = 0; i < MAX_LENGTH; ++i)
		add("x");

	warning_capture log;
	// The line itself is well formed, so the refusal comes from the full queue and is silent.
	EXPECT_EQ(queue_load_song(&q, "0:a/b.mp3", lookup_in_tree), -1);
	EXPECT_EQ(queue_length(&q), MAX_LENGTH);
	EXPECT_TRUE(log.warnings.empty());
}

TEST_F(queue_save_test, saved_lines_load_back)
{
	queue_append(&q, db_song);
	add("s");
	queue_append(&q, db_song);
	const std::string text = saved();
	EXPECT_EQ(text, "0:a/b.mp3\n1:http://h/s\n2:a/b.mp3\n");

	struct queue loaded;
	queue_init(&loaded, MAX_LENGTH);
	gchar **lines = g_strsplit(text.c_str(), "\n", -1);
	int expected = 0;
	// The text ends in a newline, so g_strsplit() yields a last empty string. The loop stops
	// there, because an empty line would count as malformed.
	for (gchar **line = lines; *line != nullptr && **line != '\0'; ++line)
		EXPECT_EQ(queue_load_song(&loaded, *line, lookup_in_tree), expected++);
	g_strfreev(lines);

	// saved() reads q, so the queues trade places for the checks. They are swapped back so that
	// the loaded one is finished here and the original in TearDown.
	std::swap(q, loaded);
	EXPECT_EQ(saved(), text);
	EXPECT_EQ(queue_get(&q, 0), db_song);
	EXPECT_EQ(queue_get(&q, 2), db_song);
	std::swap(q, loaded);
	queue_finish(&loaded);
}

} // namespace
} // namespace qlx
