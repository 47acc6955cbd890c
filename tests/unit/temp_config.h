// temp_config.h — loads configuration text into the global table for a test.
#pragma once
#include "core/conf.h"
#include "core/free_with.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace qlx::test {

// Writes `text` to a temporary file, reads it and removes the file at once, so a death
// test's child leaves nothing behind. The caller clears the table with
// config_global_finish().
inline bool load_config(const std::string &text)
{
	char *path = nullptr;
	GError *error = nullptr;
	const int fd = g_file_open_tmp("qlx-conf-XXXXXX", &path, &error);
	const unique_gchar owned_path(path);
	unique_gerror owned_error(error);
	if (fd < 0) {
		ADD_FAILURE() << error->message;
		return false;
	}
	const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
	close(fd);
	EXPECT_TRUE(written);

	error = nullptr;
	const bool ok = config_read_file(path, &error);
	owned_error.reset(error);
	unlink(path);
	EXPECT_TRUE(ok) << (error != nullptr ? error->message : "");
	return ok;
}

} // namespace qlx::test
