// temp_config.h — loads configuration text into the global table for a test.
#pragma once
#include "core/conf.h"
#include "core/free_with.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace qlx::test {

// Writes `text` to a temporary file, reads it into the global table and removes the file
// at once, so a death test's child leaves nothing behind. False, with *error_r set, when
// it does not read. The caller clears the table with config_global_finish().
inline bool read_config(const std::string &text, GError **error_r)
{
	char *path = nullptr;
	GError *error = nullptr;
	const int fd = g_file_open_tmp("qlx-conf-XXXXXX", &path, &error);
	const unique_gchar owned_path(path);
	const unique_gerror owned_error(error);
	if (fd < 0) {
		ADD_FAILURE() << error->message;
		return false;
	}
	const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
	close(fd);
	EXPECT_TRUE(written);

	const bool ok = config_read_file(path, error_r);
	unlink(path);
	return ok;
}

// read_config for text that must read.
inline bool load_config(const std::string &text)
{
	GError *error = nullptr;
	const bool ok = read_config(text, &error);
	const unique_gerror owned_error(error);
	EXPECT_TRUE(ok) << (error != nullptr ? error->message : "");
	return ok;
}

} // namespace qlx::test
