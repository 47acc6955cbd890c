// directory_test.cpp — the database tree: creation, lookups, pruning, sorting, walking.
#include "db/directory.h"

#include "db/song.h"
#include "db_test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlx {
namespace {

using names = std::vector<std::string>;

// The tests build small trees below one root. Nodes made by child and add_song are attached to
// their parent's vectors, and TearDown frees only root, so a test that made an unattached node
// would have to free it itself.
class directory_test : public test::db_test {
protected:
	directory *root = nullptr;

	void SetUp() override
	{
		// The base sets up the vector locks and tag pool, so it runs before the first directory is
		// made; TearDown goes the other way round and frees the tree first.
		db_test::SetUp();
		root = directory_new("", nullptr);
	}

	void TearDown() override
	{
		directory_free(root);
		db_test::TearDown();
	}

	// Links both ways: directory_new receives the parent, and dirvec_add puts the new node among
	// the parent's children, where lookups and walks find it. The path is the full one: "b" below
	// "a" becomes "a/b", while a child of the root keeps its bare name.
	static directory *child(directory *parent, const char *name)
	{
		const std::string path = directory_is_root(parent)
		                                 ? std::string(name)
		                                 : std::string(parent->path) + "/" + name;
		directory *d = directory_new(path.c_str(), parent);
		dirvec_add(&parent->children, d);
		return d;
	}

	static song *add_song(directory *parent, const char *name)
	{
		song *s = song_file_new(name, parent);
		songvec_add(&parent->songs, s);
		return s;
	}

	static names child_paths(const directory *d)
	{
		names result;
		for (uint32_t i = 0; i < d->children.nr; ++i)
			result.emplace_back(d->children.base[i]->path);
		return result;
	}
};

TEST_F(directory_test, new_directory_is_empty_and_named)
{
	directory *a = child(root, "a");
	directory *b = child(a, "b");
	EXPECT_STREQ(b->path, "a/b");
	EXPECT_EQ(b->parent, a);
	EXPECT_STREQ(directory_get_name(b), "b");
	EXPECT_STREQ(directory_get_name(a), "a");
	EXPECT_STREQ(directory_get_name(root), "");
	EXPECT_TRUE(directory_is_empty(b));
	EXPECT_FALSE(b->stat);
	EXPECT_EQ(b->mtime, 0);
	EXPECT_TRUE(directory_is_root(root));
	EXPECT_FALSE(directory_is_root(a));
}

// The expected text is part of the failed assertion's message, so there is nothing to match when
// NDEBUG is set. GTEST_SKIP returns from the test before the death checks.
TEST_F(directory_test, root_and_path_must_match)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	EXPECT_DEATH(directory_new("", root), "parent == ");
	EXPECT_DEATH(directory_new("a", nullptr), "parent == ");
}

TEST_F(directory_test, lookups_follow_components)
{
	directory *a = child(root, "a");
	directory *b = child(a, "b");
	child(root, "b"); // same name elsewhere
	song *top = add_song(root, "top.mp3");
	song *deep = add_song(b, "c.mp3");

	struct case_ {
		const char *uri;
		directory *expected;
	};
	// A missing component at any depth gives null, and so do an empty component ("a//b") and a
	// path that names a song.
	const case_ dirs[] = {
	        {"", root},       {"/", root},      {"a", a},          {"a/b", b},
	        {"x/b", nullptr}, {"a/x", nullptr}, {"a//b", nullptr}, {"a/b/c.mp3", nullptr},
	};
	for (const auto &c : dirs)
		EXPECT_EQ(directory_lookup_directory(root, c.uri), c.expected) << c.uri;

	EXPECT_EQ(directory_lookup_song(root, "top.mp3"), top);
	EXPECT_EQ(directory_lookup_song(root, "a/b/c.mp3"), deep);
	// The path is relative to the directory passed in, so the same song is "a/b/c.mp3" from the
	// root and "b/c.mp3" from a.
	EXPECT_EQ(directory_lookup_song(a, "b/c.mp3"), deep);
	EXPECT_EQ(directory_lookup_song(root, "a/x/c.mp3"), nullptr);
	EXPECT_EQ(directory_lookup_song(root, "a/b/missing.mp3"), nullptr);
	// A bare name is looked up in the given directory only, not in those below it.
	EXPECT_EQ(directory_lookup_song(root, "c.mp3"), nullptr);

	// dirvec_find compares the last component only.
	EXPECT_EQ(dirvec_find(&a->children, "whatever/b"), b);
}

TEST_F(directory_test, prune_keeps_directories_with_songs)
{
	directory *x = child(root, "x");
	directory *y = child(x, "y");
	child(y, "z");
	add_song(y, "song.mp3");
	// This one holds a child, so it becomes empty only once "deeper" is gone: pruning has to
	// handle children before it judges their parent.
	directory *empty = child(root, "empty");
	child(empty, "deeper");

	directory_prune_empty(root);
	EXPECT_EQ(child_paths(root), names{"x"});
	// x has no song of its own and stays because y below it has one.
	EXPECT_EQ(child_paths(x), names{"x/y"});
	EXPECT_EQ(y->children.nr, 0u);
	EXPECT_EQ(y->children.base, nullptr);
	EXPECT_EQ(y->songs.nr, 1u);
}

// The root itself must survive with no content left, since the fixture still uses and frees it.
TEST_F(directory_test, prune_without_songs_removes_everything_below_root)
{
	directory *x = child(root, "x");
	child(child(x, "y"), "z");
	child(root, "w");

	directory_prune_empty(root);
	EXPECT_EQ(root->children.nr, 0u);
	EXPECT_EQ(root->children.base, nullptr);
}

TEST_F(directory_test, sort_orders_children_and_songs_recursively)
{
	directory *b = child(root, "b");
	child(root, "a");
	child(b, "z");
	child(b, "m");
	add_song(b, "2.mp3");
	add_song(b, "1.mp3");

	directory_sort(root);
	EXPECT_EQ(child_paths(root), (names{"a", "b"}));
	EXPECT_EQ(child_paths(b), (names{"b/m", "b/z"}));
	EXPECT_STREQ(b->songs.base[0]->url, "1.mp3");
	EXPECT_STREQ(b->songs.base[1]->url, "2.mp3");
}

struct walk_log {
	names events;
	// The default must differ from every path and url in the tree, or a walk would stop early.
	std::string stop_at = "(none)"; // a song or directory whose callback fails
};

// The two callbacks return different numbers, so a walk's result tells which one it came from: 3
// and -2 for songs, 4 and -7 for directories.
int walk_song(song *s, void *data)
{
	auto &log = *static_cast<walk_log *>(data);
	log.events.push_back(std::string("song ") + s->url);
	return log.stop_at == s->url ? -2 : 3;
}

int walk_dir(directory *d, void *data)
{
	auto &log = *static_cast<walk_log *>(data);
	log.events.push_back(std::string("dir ") + d->path);
	return log.stop_at == d->path ? -7 : 4;
}

TEST_F(directory_test, walk_is_pre_order_and_stops_on_negative)
{
	directory *a = child(root, "a");
	child(a, "b");
	child(root, "c");
	add_song(root, "r.mp3");
	add_song(a, "s.mp3");

	// The songs of each directory go through songvec_for_each, whose 0 is the
	// result of the last directory's song pass.
	walk_log log;
	// The directory c is visited last and has no songs; its song pass still replaces the 4 from
	// walk_dir with 0.
	EXPECT_EQ(directory_walk(root, walk_song, walk_dir, &log), 0);
	EXPECT_EQ(log.events,
	          (names{"dir ", "song r.mp3", "dir a", "song s.mp3", "dir a/b", "dir c"}));

	log = {{}, "a/b"};
	// The -7 comes back unchanged, and c, which would follow a/b, is not visited.
	EXPECT_EQ(directory_walk(root, walk_song, walk_dir, &log), -7);
	EXPECT_EQ(log.events.back(), "dir a/b");

	// songvec_for_each turns a failing song callback into -1.
	log = {{}, "r.mp3"};
	EXPECT_EQ(directory_walk(root, walk_song, nullptr, &log), -1);
	EXPECT_EQ(log.events, names{"song r.mp3"});

	// Only directories; the last call's result is returned.
	log = {};
	EXPECT_EQ(directory_walk(a, nullptr, walk_dir, &log), 4);
	EXPECT_EQ(log.events, (names{"dir a", "dir a/b"}));
}

} // namespace
} // namespace qlx
