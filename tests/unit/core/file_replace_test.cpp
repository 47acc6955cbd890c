// file_replace_test.cpp — rewrites through a temporary file: replacing, refusing to
// replace a file that appeared meanwhile, and giving up without a trace.
#include "core/file_replace.h"

#include "core/free_with.h"
#include "unit/file_text.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <string>

#include <unistd.h>

namespace qlx {
namespace {

// Gives every test a private directory with one target path, and lets it check both the target's
// text and whether path + ".tmp" is left over. Each rewrite opens, writes through the returned
// stream, then ends with a commit or an abort.
class file_replace_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		const unique_gchar tmp(g_dir_make_tmp("qlx-replace-XXXXXX", nullptr));
		ASSERT_NE(tmp, nullptr);
		dir = tmp.get();
		path = dir + "/file";
	}

	void TearDown() override
	{
		// Either file may be absent, so failures are ignored. g_rmdir removes only an empty
		// directory, so a test must delete other files it made.
		g_unlink(path.c_str());
		g_unlink((path + ".tmp").c_str());
		g_rmdir(dir.c_str());
	}

	static void put(const std::string &p, const char *text)
	{
		ASSERT_TRUE(g_file_set_contents(p.c_str(), text, -1, nullptr));
	}

	bool tmp_exists() const { return access((path + ".tmp").c_str(), F_OK) == 0; }

	std::string dir, path;
};

TEST_F(file_replace_test, replaces_the_old_file_only_when_complete)
{
	put(path, "old\n");
	file_replace fr;
	FILE *fp = file_replace_open(fr, path.c_str());
	ASSERT_NE(fp, nullptr);
	fputs("new\n", fp);
	EXPECT_EQ(test::read_text(path), "old\n"); // untouched until committed
	ASSERT_TRUE(file_replace_commit(fr));
	EXPECT_EQ(test::read_text(path), "new\n");
	EXPECT_FALSE(tmp_exists());

	// The same object serves again after a commit.
	fp = file_replace_open(fr, path.c_str());
	ASSERT_NE(fp, nullptr);
	fputs("abandoned\n", fp);
	file_replace_abort(fr);
	EXPECT_EQ(test::read_text(path), "new\n");
	EXPECT_FALSE(tmp_exists());
}

TEST_F(file_replace_test, without_replace_a_file_that_appeared_meanwhile_stays)
{
	file_replace fr;
	FILE *fp = file_replace_open(fr, path.c_str());
	ASSERT_NE(fp, nullptr);
	fputs("mine\n", fp);
	put(path, "theirs\n"); // another process got there first
	// Cleared so that EEXIST can only come from the commit, which must still report it after
	// removing the temporary file.
	errno = 0;
	EXPECT_FALSE(file_replace_commit(fr, false));
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(test::read_text(path), "theirs\n");
	EXPECT_FALSE(tmp_exists());

	// With the target gone, the same no-replace commit succeeds.
	g_unlink(path.c_str());
	fp = file_replace_open(fr, path.c_str());
	ASSERT_NE(fp, nullptr);
	fputs("mine\n", fp);
	ASSERT_TRUE(file_replace_commit(fr, false));
	EXPECT_EQ(test::read_text(path), "mine\n");
	EXPECT_FALSE(tmp_exists());

	// The same for a rename.
	put(dir + "/other", "other\n");
	EXPECT_FALSE(rename_no_replace((dir + "/other").c_str(), path.c_str()));
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(test::read_text(path), "mine\n");
	// The refused rename left this file in place, and TearDown does not know it.
	g_unlink((dir + "/other").c_str());
}

} // namespace
} // namespace qlx
