// songvec_test.cpp — the song vector: sort order, lookups, deletion and iteration that
// survives deleting the visited song.
#include "db/songvec.h"

#include "db/song.h"
#include "db/tag.h"
#include "db_test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlx {
namespace {

class songvec_test : public test::db_test {
protected:
	songvec sv{};

	void TearDown() override
	{
		for (uint32_t i = 0; i < sv.nr; ++i)
			song_free(sv.base[i]);
		songvec_destroy(&sv);
		db_test::TearDown();
	}

	// A remote song (no directory needed) with optional Disc and Track items; an
	// untagged song when both are nullptr and tagged is false.
	song *add(const char *name, const char *disc = nullptr, const char *track = nullptr,
	          bool tagged = true)
	{
		song *s = song_remote_new(name);
		if (tagged) {
			s->tag = tag_new();
			tag_add_item(s->tag, TAG_ITEM_DISC, disc);
			tag_add_item(s->tag, TAG_ITEM_TRACK, track);
		}
		songvec_add(&sv, s);
		return s;
	}

	std::vector<std::string> urls() const
	{
		std::vector<std::string> result;
		for (uint32_t i = 0; i < sv.nr; ++i)
			result.emplace_back(sv.base[i]->url);
		return result;
	}
};

using names = std::vector<std::string>;

TEST_F(songvec_test, sort_by_disc_then_track_then_name)
{
	add("d", "2", "1");
	add("b", "1", "10");
	add("c", "1", "2");
	add("untagged", nullptr, nullptr, false);
	songvec_sort(&sv);
	EXPECT_EQ(urls(), (names{"untagged", "c", "b", "d"}));
}

TEST_F(songvec_test, sort_number_rules)
{
	add("track 4", nullptr, "4");
	add("track 3/12", nullptr, "3/12"); // the leading number counts
	add("track 0", nullptr, "0");       // 0 is no number: sorts first with the others
	add("track text", nullptr, "side A");
	add("zz no numbers");
	add("aa no numbers");
	add("disc 1", "1", nullptr); // a disc number outranks any track
	songvec_sort(&sv);
	EXPECT_EQ(urls(), (names{"aa no numbers", "track 0", "track text", "zz no numbers",
	                         "track 3/12", "track 4", "disc 1"}));
}

TEST_F(songvec_test, find_and_delete)
{
	song *a = add("a");
	song *b = add("b");
	song *c = add("c");

	EXPECT_EQ(songvec_find(&sv, "b"), b);
	EXPECT_EQ(songvec_find(&sv, "x"), nullptr);

	EXPECT_EQ(songvec_delete(&sv, b), 1);
	EXPECT_EQ(songvec_delete(&sv, b), -1);
	EXPECT_EQ(urls(), (names{"a", "c"}));
	song_free(b);

	EXPECT_EQ(songvec_delete(&sv, a), 0);
	EXPECT_EQ(songvec_delete(&sv, c), 0);
	EXPECT_EQ(sv.nr, 0u);
	EXPECT_EQ(sv.base, nullptr);
	song_free(a);
	song_free(c);
}

struct visit_state {
	songvec *sv;
	std::vector<std::string> visited;
	const char *remove; // deleted (and freed) when visited
	const char *stop;   // the callback fails here
	const char *append; // a song appended when this one is visited
};

int visit(song *s, void *data)
{
	auto &state = *static_cast<visit_state *>(data);
	state.visited.emplace_back(s->url);

	const std::string name = s->url;
	if (state.stop != nullptr && name == state.stop)
		return -5;
	if (state.remove != nullptr && name == state.remove) {
		songvec_delete(state.sv, s);
		song_free(s);
	}
	if (state.append != nullptr && name == state.append)
		songvec_add(state.sv, song_remote_new("appended"));
	return 1;
}

TEST_F(songvec_test, for_each_survives_deleting_the_visited_song)
{
	add("a");
	add("b");
	add("c");

	visit_state state{&sv, {}, "b", nullptr, nullptr};
	EXPECT_EQ(songvec_for_each(&sv, visit, &state), 0);
	EXPECT_EQ(state.visited, (names{"a", "b", "c"}));
	EXPECT_EQ(urls(), (names{"a", "c"}));

	// Deleting the last one ends the walk cleanly.
	state = {&sv, {}, "c", nullptr, nullptr};
	EXPECT_EQ(songvec_for_each(&sv, visit, &state), 0);
	EXPECT_EQ(state.visited, (names{"a", "c"}));
	EXPECT_EQ(urls(), (names{"a"}));
}

TEST_F(songvec_test, for_each_stops_on_negative_result)
{
	add("a");
	add("b");
	add("c");

	visit_state state{&sv, {}, nullptr, "b", nullptr};
	EXPECT_EQ(songvec_for_each(&sv, visit, &state), -1);
	EXPECT_EQ(state.visited, (names{"a", "b"}));
}

TEST_F(songvec_test, for_each_visits_each_song_once_when_one_is_added)
{
	add("a");
	add("b");

	visit_state state{&sv, {}, nullptr, nullptr, "a"};
	EXPECT_EQ(songvec_for_each(&sv, visit, &state), 0);
	EXPECT_EQ(state.visited, (names{"a", "b", "appended"}));
}

TEST_F(songvec_test, lock_is_created_once)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	EXPECT_DEATH(songvec_init(), "nr_lock == ");
}

} // namespace
} // namespace qlx
