// tag_test_env.h — a tag pool and configuration around each tag test.
#pragma once
#include "core/conf.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "unit/fixture_path.h"
#include "unit/temp_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qlx {

// The lines tag_save writes for `tag`.
inline std::string saved(const struct tag *tag)
{
	char *buffer = nullptr;
	size_t size = 0;
	FILE *file = open_memstream(&buffer, &size);
	tag_save(file, tag);
	fclose(file);
	std::string text(buffer, size);
	free(buffer);
	return text;
}

// The path of a file made by tests/fixtures/gen/tags.sh.
inline std::string tag_fixture(const char *name)
{
	return test::fixture_path("tags", name);
}

// Every test starts with an empty pool and the default kept types (all but Comment).
class tag_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		config_global_init();
		tag_pool_init();
		tag_lib_init();
	}

	void TearDown() override
	{
		tag_pool_deinit();
		config_global_finish();
	}

	// Keeps the types `metadata_to_use` names.
	static void use_metadata(const char *value)
	{
		config_global_finish();
		test::load_config(std::string("metadata_to_use \"") + value + "\"\n");
		tag_lib_init();
	}
};

} // namespace qlx
