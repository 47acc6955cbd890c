// queue_test.cpp — ids, play order, versions, moves, deletes and shuffles of the queue.
#include "queue/queue.h"

#include "queue_test_env.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qlx {
namespace {

using test::queue_test;

TEST_F(queue_test, append_gives_consecutive_ids_and_keeps_the_version)
{
	EXPECT_EQ(q.version, 1u);
	EXPECT_TRUE(queue_is_empty(&q));

	const unsigned first = add("P");
	EXPECT_EQ(add("Q"), first + 1);
	EXPECT_EQ(add("R"), first + 2);

	EXPECT_EQ(queue_length(&q), 3u);
	// Appending stamps an entry with the current version but does not raise it, so several appends
	// can share one version.
	EXPECT_EQ(q.version, 1u);
	for (unsigned i = 0; i < 3; ++i) {
		EXPECT_EQ(queue_id_to_position(&q, first + i), int(i));
		EXPECT_EQ(queue_order_to_position(&q, i), i);
		EXPECT_EQ(q.items[i].version, 1u);
	}
	EXPECT_EQ(list(), "PQR");
	expect_consistent();
}

TEST_F(queue_test, deleted_id_is_not_reused)
{
	const unsigned first = add("P");
	add("Q");
	add("R");

	// Looks the position up by id, then deletes the middle entry, which leaves a gap in the ids.
	queue_delete(&q, unsigned(queue_id_to_position(&q, first + 1)));
	EXPECT_EQ(queue_id_to_position(&q, first + 1), -1);
	EXPECT_EQ(list(), "PR");

	// P, Q and R took first to first + 2. The new song gets first + 3, so the gap is not filled
	// while higher ids are left.
	EXPECT_EQ(add("S"), first + 3);
	EXPECT_EQ(queue_id_to_position(&q, first + 1), -1);
	expect_consistent();
}

TEST_F(queue_test, ids_outside_the_range_are_unknown)
{
	add("P");
	// There are four ids per place, here 64, numbered 0 to 63. So 64 is the first one outside the
	// table and has to be rejected before the table is read.
	EXPECT_EQ(queue_id_to_position(&q, MAX_LENGTH * 4), -1);
	EXPECT_EQ(queue_id_to_position(&q, 0xFFFFFFFFu), -1);
}

TEST_F(queue_test, ids_wrap_over_four_times_the_capacity_skipping_used_ones)
{
	// The fixture's queue is finished before it is set up again with the smaller capacity;
	// TearDown later finishes this second one.
	queue_finish(&q);
	queue_init(&q, 2); // ids 0 to 7

	const unsigned kept = add("K");
	std::set<unsigned> seen;
	unsigned previous = kept;
	for (unsigned i = 0; i < 20; ++i) {
		const unsigned id = add("X");
		ASSERT_LT(id, 8u);
		EXPECT_NE(id, kept);
		// Each id follows the last one modulo 8 and steps over the one in use. If K had id 0, the
		// ids would run 1 to 7 and then go on at 1.
		unsigned expected = (previous + 1) % 8;
		if (expected == kept)
			expected = (expected + 1) % 8;
		EXPECT_EQ(id, expected);
		seen.insert(id);
		previous = id;
		// K stays at position 0, so the song just added is at 1. Deleting it keeps the two-place
		// queue from filling up.
		queue_delete(&q, 1);
	}
	// Eight ids less the one K holds; twenty rounds are enough to go through the other seven more
	// than twice.
	EXPECT_EQ(seen.size(), 7u);
	EXPECT_EQ(queue_id_to_position(&q, kept), 0);
	expect_consistent();
}

TEST_F(queue_test, next_order_for_every_mode)
{
	fill("PQR");
	struct case_ {
		bool repeat, single, random;
		unsigned order;
		int expected;
	};
	// With three songs, order 2 is the last, and -1 means that nothing follows. Repeat alone goes
	// from 2 back to 0, single alone stops after the current song, and both together stay on it.
	// The rows with random on give the same results as those flags do without it, since the
	// function works on order indexes and not on positions.
	const case_ cases[] = {
	        {false, false, false, 0, 1},  {false, false, false, 1, 2},
	        {false, false, false, 2, -1}, {true, false, false, 2, 0},
	        {true, false, false, 0, 1},   {false, true, false, 0, -1},
	        {false, true, false, 2, -1},  {true, true, false, 1, 1},
	        {true, true, false, 2, 2},    {false, false, true, 2, -1},
	        {true, false, true, 2, 0},    {true, true, true, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "repeat " << c.repeat << " single " << c.single
		                                << " random " << c.random << " order " << c.order);
		q.repeat = c.repeat;
		q.single = c.single;
		q.random = c.random;
		EXPECT_EQ(queue_next_order(&q, c.order), c.expected);
	}
}

TEST_F(queue_test, song_newer_follows_versions)
{
	fill("PQ");
	// The stamps are set by hand to give the two entries different ages below the queue's version.
	q.version = 10;
	q.items[0].version = 5;
	q.items[1].version = 8;

	struct case_ {
		uint32_t client_version;
		bool p_newer, q_newer;
	};
	// 11: the client's version is from before a wrap.
	const case_ cases[] = {
	        {1, true, true},   {5, true, true},    {6, false, true}, {8, false, true},
	        {9, false, false}, {10, false, false}, {11, true, true},
	};
	// An entry is newer if its stamp is at least the client's version. P, stamped 5, is therefore
	// newer for client version 5 but not for 6, and Q, stamped 8, is newer up to 8. At 9 and 10
	// neither is.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.client_version);
		EXPECT_EQ(queue_song_newer(&q, 0, c.client_version), c.p_newer);
		EXPECT_EQ(queue_song_newer(&q, 1, c.client_version), c.q_newer);
	}
}

TEST_F(queue_test, version_wrap_marks_every_entry_changed)
{
	fill("PQR");
	q.version = QUEUE_VERSION_WRAP - 2;
	queue_modify_all(&q);
	EXPECT_EQ(q.version, QUEUE_VERSION_WRAP - 1);
	// The entries were stamped before the version was raised, so they carry QUEUE_VERSION_WRAP - 2
	// and are old to a client that has the current version.
	EXPECT_FALSE(queue_song_newer(&q, 0, QUEUE_VERSION_WRAP - 1));

	queue_increment_version(&q);
	EXPECT_EQ(q.version, 1u);
	for (unsigned i = 0; i < 3; ++i) {
		// Stamp 0 has to count as changed for everyone. Client version 1 equals the queue's own
		// and is above 0, so comparing the numbers alone would report no change.
		EXPECT_EQ(q.items[i].version, 0u);
		for (uint32_t client_version : {0u, 1u, 2u, 1000u, QUEUE_VERSION_WRAP - 1})
			EXPECT_TRUE(queue_song_newer(&q, i, client_version)) << client_version;
	}
}

TEST_F(queue_test, modify_stamps_the_entry_of_an_order_index)
{
	fill("PQR");
	q.random = true;
	// Order index 0 now leads to position 2, so an index mistaken for a position would stamp P
	// instead of R.
	q.order[0] = 2;
	q.order[2] = 0;
	q.version = 7;

	queue_modify(&q, 0);
	EXPECT_EQ(q.items[2].version, 7u);
	EXPECT_EQ(q.items[0].version, 1u);
	// The stamp is the version before the increment: R gets 7, then the queue goes to 8.
	EXPECT_EQ(q.version, 8u);

	queue_modify_all(&q);
	for (unsigned i = 0; i < 3; ++i)
		EXPECT_EQ(q.items[i].version, 8u);
	EXPECT_EQ(q.version, 9u);
}

TEST_F(queue_test, move_range_stamps_moved_entries)
{
	struct case_ {
		unsigned start, end, to;
		const char *list;
		const char *changed; // entries stamped with the current version
	};
	// The target counts in the list with the block already taken out. Moving 0..2 to 2 takes PQ
	// out of PQRST, leaves RST and puts PQ after S, giving RSPQT. Entries that had to make room
	// are stamped as well, while T keeps its place and its stamp. Moving a block onto itself
	// stamps nothing.
	const case_ cases[] = {
	        {0, 2, 2, "RSPQT", "PQRS"},
	        {3, 5, 1, "PSTQR", "QRST"},
	        {4, 5, 0, "TPQRS", "PQRST"},
	        {1, 2, 1, "PQRST", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " to " << c.to);
		queue_clear(&q);
		// Filling at version 1 and moving at version 5 makes the stamps tell moved entries from
		// untouched ones.
		q.version = 1;
		fill("PQRST");
		std::vector<unsigned> ids;
		for (unsigned i = 0; i < 5; ++i)
			ids.push_back(q.items[i].id);
		q.version = 5;

		queue_move_range(&q, c.start, c.end, c.to);

		EXPECT_EQ(list(), c.list);
		for (unsigned i = 0; i < 5; ++i) {
			const bool changed = strchr(c.changed, name_at(i)[0]) != nullptr;
			EXPECT_EQ(q.items[i].version, changed ? 5u : 1u) << name_at(i);
			// An entry keeps its id wherever it goes.
			EXPECT_EQ(q.items[i].id, ids[unsigned(name_at(i)[0] - 'P')]);
		}
		expect_consistent();
	}
}

// Every possible move of a five-entry list, against a vector model; in random mode
// every order index must still play the same song afterwards.
TEST_F(queue_test, move_range_in_random_mode_keeps_the_play_order)
{
	const std::string names = "PQRST";
	for (unsigned start = 0; start < 5; ++start)
		for (unsigned end = start + 1; end <= 5; ++end)
			for (unsigned to = 0; to + (end - start) <= 5; ++to) {
				SCOPED_TRACE(testing::Message()
				             << start << ".." << end << " to " << to);
				queue_clear(&q);
				q.random = true;
				fill(names.c_str());
				// Shuffling the order is allowed only in random mode, so the flag is set before
				// it.
				queue_shuffle_order(&q);
				const std::string before = played();

				// The model erases first and inserts second, so that the target index means the
				// same as in queue_move_range(). For 1..3 to 2, PQRST becomes PST and then PSQRT.
				std::string model = names;
				const std::string block = model.substr(start, end - start);
				model.erase(start, end - start);
				model.insert(to, block);

				queue_move_range(&q, start, end, to);
				EXPECT_EQ(list(), model);
				// Positions have changed but the songs behind each order index have not, so the
				// order must have been rewritten along with the list.
				EXPECT_EQ(played(), before);
				expect_consistent();
			}
}

TEST_F(queue_test, delete_removes_from_list_and_order)
{
	const std::string names = "PQRSTU";
	for (const bool played_last : {false, true})
		for (unsigned position = 0; position < names.size(); ++position) {
			SCOPED_TRACE(testing::Message()
			             << "position " << position << " played last " << played_last);
			queue_clear(&q);
			q.version = 1;
			q.random = true;
			fill(names.c_str());
			queue_shuffle_order(&q);
			if (played_last) {
				// Its order index is then the one past the new length.
				const unsigned order = queue_position_to_order(&q, position);
				// Exchanging two order indexes keeps the order a permutation.
				std::swap(q.order[order], q.order[names.size() - 1]);
			}
			std::string expected_played = played();
			// Names are single letters and occur once, so the letter identifies the song wherever
			// the shuffle put it. The others must keep their relative play order.
			expected_played.erase(expected_played.find(names[position]), 1);
			q.version = 3;

			queue_delete(&q, position);

			std::string expected_list = names;
			expected_list.erase(position, 1);
			EXPECT_EQ(list(), expected_list);
			EXPECT_EQ(played(), expected_played);
			// Entries behind the gap move down by one and are stamped. Deleting position 2 of six
			// leaves stamps 1, 1, 3, 3, 3.
			for (unsigned i = 0; i < queue_length(&q); ++i)
				EXPECT_EQ(q.items[i].version, i >= position ? 3u : 1u) << i;
			expect_consistent();
		}
}

TEST_F(queue_test, delete_range_removes_from_list_and_order_in_one_pass)
{
	const std::string names = "PQRSTUVW";
	for (unsigned start = 0; start < names.size(); ++start)
		for (unsigned end = start + 1; end <= names.size(); ++end) {
			SCOPED_TRACE(testing::Message() << "range " << start << ":" << end);
			queue_clear(&q);
			q.version = 1;
			q.random = true;
			fill(names.c_str());
			queue_shuffle_order(&q);
			// The ids are read before the delete, because afterwards these positions hold other
			// songs or none.
			std::vector<unsigned> deleted_ids;
			for (unsigned i = start; i < end; ++i)
				deleted_ids.push_back(queue_position_to_id(&q, i));
			const std::string gone = names.substr(start, end - start);
			// The play order is expected to close up over the deleted songs without being shuffled
			// again.
			std::string expected_played;
			for (const char c : played())
				if (gone.find(c) == std::string::npos)
					expected_played += c;
			q.version = 3;

			queue_delete_range(&q, start, end);

			// The range excludes its end, so 2:4 removes R and S and leaves PQTUVW. The case 0:8
			// empties the queue.
			EXPECT_EQ(list(), names.substr(0, start) + names.substr(end));
			EXPECT_EQ(played(), expected_played);
			for (unsigned i = 0; i < queue_length(&q); ++i)
				EXPECT_EQ(q.items[i].version, i >= start ? 3u : 1u) << i;
			for (const unsigned id : deleted_ids)
				EXPECT_EQ(queue_id_to_position(&q, id), -1) << id;
			expect_consistent();
		}
}

TEST_F(queue_test, database_songs_are_only_pointed_to)
{
	song *db_song = add_db_song("b.mp3");
	queue_append(&q, db_song);
	add("P");
	// The same song now stands at positions 0 and 2, under two ids.
	queue_append(&q, db_song);

	queue_delete(&q, 0);
	// The second copy moved from position 2 to 1 and still points at the song, so deleting the
	// first did not free it.
	EXPECT_EQ(queue_get(&q, 1), db_song);
	queue_clear(&q);
	EXPECT_TRUE(queue_is_empty(&q));
	// The directory still owns it (freed in TearDown; a double free shows there).
	EXPECT_EQ(directory_lookup_song(root, "a/b.mp3"), db_song);
}

TEST_F(queue_test, clear_releases_every_id)
{
	const unsigned first = add("P");
	add("Q");
	queue_clear(&q);

	EXPECT_EQ(queue_length(&q), 0u);
	// The ids must become unknown even though no later song has taken them.
	EXPECT_EQ(queue_id_to_position(&q, first), -1);
	EXPECT_EQ(queue_id_to_position(&q, first + 1), -1);
	expect_consistent();
}

TEST_F(queue_test, swap_exchanges_entries_and_not_the_order)
{
	fill("PQR");
	q.random = true;
	// Order index 0 leads to R at position 2 and index 2 to P at position 0.
	q.order[0] = 2;
	q.order[2] = 0;
	const unsigned id_p = q.items[0].id;
	const unsigned id_r = q.items[2].id;
	q.version = 4;

	queue_swap(&q, 0, 2);

	EXPECT_EQ(list(), "RQP");
	EXPECT_EQ(queue_id_to_position(&q, id_p), 2);
	EXPECT_EQ(queue_id_to_position(&q, id_r), 0);
	EXPECT_EQ(q.items[0].version, 4u);
	EXPECT_EQ(q.items[1].version, 1u);
	EXPECT_EQ(q.items[2].version, 4u);
	// The order holds positions, so leaving it alone changes what is played: index 0 still leads
	// to position 2, where P now stands instead of R.
	EXPECT_EQ(q.order[0], 2u);
	EXPECT_EQ(q.order[2], 0u);
	expect_consistent();
}

TEST_F(queue_test, position_to_order)
{
	fill("PQR");
	// The order is written by hand while random mode is off, so that it differs from the identity.
	q.order[0] = 2;
	q.order[1] = 0;
	q.order[2] = 1;
	// Outside random mode the order is taken to be the identity.
	EXPECT_EQ(queue_position_to_order(&q, 2), 2u);

	q.random = true;
	// The lookup inverts the order: index 0 holds position 2, so position 2 gives 0, and likewise
	// 0 gives 1 and 1 gives 2.
	EXPECT_EQ(queue_position_to_order(&q, 2), 0u);
	EXPECT_EQ(queue_position_to_order(&q, 0), 1u);
	EXPECT_EQ(queue_position_to_order(&q, 1), 2u);
}

TEST_F(queue_test, shuffle_order_permutes_the_whole_order)
{
	fill("PQRSTUVW");
	q.random = true;
	std::set<std::string> orders;
	for (unsigned i = 0; i < 20; ++i) {
		queue_shuffle_order(&q);
		expect_consistent();
		orders.insert(played());
	}
	EXPECT_EQ(list(), "PQRSTUVW");
	// Eight songs have 40320 orders, so twenty shuffles seldom repeat. The fixed seed makes the
	// outcome the same in each run.
	EXPECT_GT(orders.size(), 10u);
}

TEST_F(queue_test, shuffle_order_last_only_touches_the_unplayed_part)
{
	fill("PQRSTU");
	q.random = true;
	queue_shuffle_order(&q);
	const std::string before = played();

	// Orders 0 and 1 are played (1 is current); the last one was just appended.
	std::set<unsigned> landed;
	for (unsigned i = 0; i < 200; ++i) {
		// Taken afresh each round, because the previous round may have put another song last.
		std::string now = played();
		queue_shuffle_order_last(&q, 2, 6);
		const std::string after = played();
		EXPECT_EQ(after.substr(0, 2), before.substr(0, 2));
		// The index at which the song that was last before this call has ended up.
		landed.insert(unsigned(after.find(now[5])));
		// At most the last index and one other changed places.
		unsigned differences = 0;
		for (unsigned k = 0; k < 6; ++k)
			differences += now[k] != after[k];
		EXPECT_TRUE(differences == 0 || differences == 2) << differences;
		expect_consistent();
	}
	// The last song may land on any index from 2 to 5, where 5 means it stayed. Over 200 rounds
	// each of them should come up.
	EXPECT_EQ(landed, (std::set<unsigned>{2, 3, 4, 5}));
}

TEST_F(queue_test, shuffle_range_keeps_the_set_and_what_lies_outside)
{
	fill("PQRSTUV");
	std::set<std::string> middles;
	for (unsigned i = 0; i < 20; ++i) {
		// The end is excluded: positions 2 to 5 are shuffled, and V at 6 stays.
		queue_shuffle_range(&q, 2, 6);
		const std::string now = list();
		EXPECT_EQ(now.substr(0, 2), "PQ");
		EXPECT_EQ(now.substr(6), "V");
		std::string middle = now.substr(2, 4);
		middles.insert(middle);
		// Sorting takes the order out of the comparison, so what remains is that no song was lost
		// or doubled.
		std::sort(middle.begin(), middle.end());
		EXPECT_EQ(middle, "RSTU");
		expect_consistent();
	}
	// Four songs have 24 orders; more than five of them in twenty rounds show that the range
	// really is mixed.
	EXPECT_GT(middles.size(), 5u);
}

TEST_F(queue_test, shuffle_of_an_empty_range_changes_nothing)
{
	fill("PQRS");
	// The entries are stamped 1, so any stamping by the shuffle would show as 6.
	q.version = 6;
	queue_shuffle_range(&q, 2, 2);
	EXPECT_EQ(list(), "PQRS");
	for (unsigned i = 0; i < 4; ++i)
		EXPECT_EQ(q.items[i].version, 1u);
}

TEST_F(queue_test, capacity_beyond_the_id_range_is_fatal)
{
	struct queue other;
	// A death test runs its statement in a child process, so the queue is never set up in this
	// one.
	EXPECT_DEATH(queue_init(&other, QUEUE_MAX_LENGTH + 1), "max_playlist_length .* too large");
	// Four times this value wraps to 0xFFFFFFFC in 32 bits, so the limit has to hold for values
	// whose id count overflows too.
	EXPECT_DEATH(queue_init(&other, 0xFFFFFFFFu), "too large");
}

TEST_F(queue_test, misuse_is_asserted)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#else
	queue_finish(&q);
	queue_init(&q, 2);
	add("P");
	add("Q");
	// The append happens in the child process, so the queue here still holds two songs for the
	// next checks.
	EXPECT_DEATH(add("R"), "!queue_is_full\\(queue\\)");
	EXPECT_DEATH(queue_shuffle_order(&q), "queue->random");
	EXPECT_DEATH(queue_shuffle_range(&q, 1, 3), "end <= queue->length");
	// Position 7 lies beyond the length of 2, which breaks the rule that a used id maps to an
	// existing position.
	q.idToPosition[5] = 7;
	EXPECT_DEATH(queue_id_to_position(&q, 5),
	             "queue->idToPosition\\[id\\] < \\(int\\)queue->length");
	// Put back, so that TearDown finishes a consistent queue.
	q.idToPosition[5] = -1;
#endif
}

} // namespace
} // namespace qlx
