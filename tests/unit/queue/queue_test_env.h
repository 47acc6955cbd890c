// queue_test_env.h — a queue of named songs for the queue tests, with a consistency
// check of its ids, positions and order.
#pragma once
#include "db/directory.h"
#include "db/song.h"
#include "db/songvec.h"
#include "queue/queue.h"
#include "unit/db/db_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qlx::test {

class queue_test : public db_test {
protected:
	static constexpr unsigned MAX_LENGTH = 16;

	void SetUp() override
	{
		db_test::SetUp();
		root = directory_new("", nullptr);
		sub = directory_new("a", root);
		dirvec_add(&root->children, sub);
		queue_init(&q, MAX_LENGTH);
		// Deterministic shuffles; the tests check properties, not sequences.
		q.rand.reset(g_rand_new_with_seed(20240229));
	}

	void TearDown() override
	{
		queue_finish(&q);
		directory_free(root);
		db_test::TearDown();
	}

	// A remote song, owned by the queue once appended; its URI is http://h/<name>.
	unsigned add(const std::string &name)
	{
		return queue_append(&q, song_remote_new(("http://h/" + name).c_str()));
	}

	// A song of the database directory "a", only pointed to by the queue.
	song *add_db_song(const char *name)
	{
		song *s = song_file_new(name, sub);
		songvec_add(&sub->songs, s);
		return s;
	}

	// The name of the song at a position ("a/<name>" for database songs).
	std::string name_at(unsigned position) const
	{
		const song *s = queue_get(&q, position);
		if (song_in_database(s))
			return std::string("a/") + s->url;
		return std::string(s->url).substr(strlen("http://h/"));
	}

	// Names in list order, concatenated (songs are named with one letter).
	std::string list() const
	{
		std::string text;
		for (unsigned i = 0; i < queue_length(&q); ++i)
			text += name_at(i);
		return text;
	}

	// Names in play order.
	std::string played() const
	{
		std::string text;
		for (unsigned i = 0; i < queue_length(&q); ++i)
			text += name_at(queue_order_to_position(&q, i));
		return text;
	}

	// Every used id maps to its position, no other id is in use, and the order is a
	// permutation of the positions.
	void expect_consistent() const
	{
		for (unsigned i = 0; i < q.length; ++i)
			EXPECT_EQ(queue_id_to_position(&q, q.items[i].id), int(i))
			        << "position " << i;

		unsigned used = 0;
		for (unsigned id = 0; id < q.max_length * 4; ++id)
			if (q.idToPosition[id] != -1)
				++used;
		EXPECT_EQ(used, q.length);

		std::vector<uint32_t> order(q.order.get(), q.order.get() + q.length);
		std::sort(order.begin(), order.end());
		for (unsigned i = 0; i < q.length; ++i)
			EXPECT_EQ(order[i], i) << "order is no permutation";
	}

	void fill(const char *names)
	{
		for (const char *p = names; *p != '\0'; ++p)
			add(std::string(1, *p));
	}

	directory *root = nullptr;
	directory *sub = nullptr;
	struct queue q;
};

} // namespace qlx::test
