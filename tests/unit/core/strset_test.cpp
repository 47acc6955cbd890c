// Tests of the string set: distinct counting and the iteration order clients see.
#include "core/strset.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace qlx {
namespace {

struct strset_deleter {
	void operator()(strset *s) const { strset_free(s); }
};
using unique_strset = std::unique_ptr<strset, strset_deleter>;

std::vector<std::string> all(strset *set)
{
	std::vector<std::string> result;
	strset_rewind(set);
	while (const char *value = strset_next(set))
		result.emplace_back(value);
	return result;
}

TEST(strset, equal_texts_count_once)
{
	unique_strset set(strset_new());
	EXPECT_EQ(strset_size(set.get()), 0u);
	EXPECT_TRUE(all(set.get()).empty());

	// Different pointers, same text.
	std::string a = "Rock", b = "Rock";
	strset_add(set.get(), a.c_str());
	strset_add(set.get(), b.c_str());
	EXPECT_EQ(strset_size(set.get()), 1u);

	strset_add(set.get(), "rock"); // case matters
	strset_add(set.get(), "");
	strset_add(set.get(), "");
	EXPECT_EQ(strset_size(set.get()), 3u);
	EXPECT_EQ(all(set.get()).size(), 3u);
}

TEST(strset, iterates_by_slot_then_newest_collision_first)
{
	// Slots of the hash (5381, ×33 + signed byte, low 14 bits):
	//   "Sigur Rós" 778, "Björk" 1255, "Pop" 5620, "jazz" 7300, "a" 13830,
	//   "rock" 14356; "Aa", "B@" and "C\x1f" all 13063.
	// Taking the UTF-8 bytes as unsigned would put "Björk" at 9959 and
	// "Sigur Rós" at 9482, after "jazz".
	unique_strset set(strset_new());
	for (const char *value :
	     {"rock", "Aa", "Bj\xc3\xb6rk", "jazz", "B@", "Sigur R\xc3\xb3s", "C\x1f", "a", "Pop",
	      "B@", "Aa"})
		strset_add(set.get(), value);

	EXPECT_EQ(strset_size(set.get()), 9u);
	const std::vector<std::string> expected = {
		"Sigur R\xc3\xb3s", "Bj\xc3\xb6rk", "Pop", "jazz", "Aa", "C\x1f", "B@", "a", "rock",
	};
	EXPECT_EQ(all(set.get()), expected);

	// Rewinding starts over; past the end stays at the end.
	EXPECT_EQ(all(set.get()), expected);
	EXPECT_EQ(strset_next(set.get()), nullptr);
	EXPECT_EQ(strset_next(set.get()), nullptr);
}

TEST(strset, more_strings_than_slots_each_come_once)
{
	std::vector<std::string> values;
	for (int i = 0; i < 40000; ++i)
		values.push_back("value " + std::to_string(i));

	unique_strset set(strset_new());
	for (const std::string &v : values)
		strset_add(set.get(), v.c_str());
	for (const std::string &v : values)
		strset_add(set.get(), v.c_str());
	EXPECT_EQ(strset_size(set.get()), values.size());

	const std::vector<std::string> seen = all(set.get());
	EXPECT_EQ(seen.size(), values.size());
	EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
		  std::set<std::string>(values.begin(), values.end()));
}

} // namespace
} // namespace qlx
