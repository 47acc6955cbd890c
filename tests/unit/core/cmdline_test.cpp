// cmdline_test.cpp — options, positional arguments and the configuration they load.
#include "core/cmdline.h"

#include "core/conf.h"
#include "core/free_with.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace qlx {
namespace {

// A writable argv as main receives it (the option parser rearranges it).
class argv_builder {
public:
	// The program name goes in first, because option parsing starts at index 1. The pointers are
	// collected only after that insertion: it moves the strings and may reallocate them, which
	// would leave earlier pointers dangling.
	explicit argv_builder(std::vector<std::string> args) : args_(std::move(args))
	{
		args_.insert(args_.begin(), "qlx");
		for (auto &a : args_)
			argv_.push_back(a.data());
		argv_.push_back(nullptr);
	}
	// Leaves out the terminating null pointer, which is in argv_ but is not an argument.
	int argc() const { return static_cast<int>(argv_.size()) - 1; }
	char **argv() { return argv_.data(); }

private:
	// Owns the characters that argv_ points into, so it must not change once the constructor has
	// run.
	std::vector<std::string> args_;
	std::vector<char *> argv_;
};

// Gives every test a real configuration file with one known setting, pid_file, so a test can tell
// from that setting whether the file was loaded.
class cmdline : public ::testing::Test {
protected:
	void SetUp() override
	{
		char *path = nullptr;
		const int fd = g_file_open_tmp("qlx-cmdline-XXXXXX", &path, nullptr);
		ASSERT_GE(fd, 0);
		// The path was allocated by GLib; handing it over before the next assertion means an early
		// return cannot leak it.
		config_path_.reset(path);
		const std::string text = "pid_file \"/run/qlx-test.pid\"\n";
		ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
		close(fd);
	}

	void TearDown() override
	{
		config_global_finish();
		unlink(config_path_.get());
	}

	// The argument vector is destroyed on return, so tests look only at results that do not point
	// into it: the flags, the error and the configuration table.
	bool parse(std::vector<std::string> args, options *o, GError **error_r)
	{
		argv_builder a(std::move(args));
		return parse_cmdline(a.argc(), a.argv(), o, error_r);
	}

	std::string config() const { return config_path_.get(); }

private:
	unique_gchar config_path_;
};

// The row without switches fixes the defaults, where daemon alone is true. --stdout and --stderr
// set the same option, and the last row shows that switches combine.
TEST_F(cmdline, switches_set_their_options)
{
	struct case_ {
		std::vector<std::string> args;
		options expected;
	};
	const case_ cases[] = {
	        {{}, {.kill = false, .daemon = true, .std_out = false, .verbose = false}},
	        {{"--kill"}, {.kill = true, .daemon = true, .std_out = false, .verbose = false}},
	        {{"--no-daemon"},
	         {.kill = false, .daemon = false, .std_out = false, .verbose = false}},
	        {{"--stdout"}, {.kill = false, .daemon = true, .std_out = true, .verbose = false}},
	        {{"--stderr"}, {.kill = false, .daemon = true, .std_out = true, .verbose = false}},
	        {{"-v"}, {.kill = false, .daemon = true, .std_out = false, .verbose = true}},
	        {{"--no-daemon", "--stderr", "--verbose", "--kill"},
	         {.kill = true, .daemon = false, .std_out = true, .verbose = true}},
	};
	for (const auto &c : cases) {
		std::string trace;
		for (const auto &a : c.args)
			trace += a + " ";
		SCOPED_TRACE(trace);

		// Stale values from an earlier call must not survive.
		options o{.kill = true, .daemon = false, .std_out = true, .verbose = true};
		// Copied because the rows are const and the path of the temporary file is known only at
		// run time.
		std::vector<std::string> args = c.args;
		args.push_back(config());
		GError *error = nullptr;
		const bool ok = parse(args, &o, &error);
		const unique_gerror owned(error);
		ASSERT_TRUE(ok) << error->message;
		EXPECT_EQ(o.kill, c.expected.kill);
		EXPECT_EQ(o.daemon, c.expected.daemon);
		EXPECT_EQ(o.std_out, c.expected.std_out);
		EXPECT_EQ(o.verbose, c.expected.verbose);
		// Shows that the positional argument was loaded as the configuration file, whatever
		// switches came before it.
		EXPECT_STREQ(config_get_string(CONF_PID_FILE, nullptr), "/run/qlx-test.pid");
		// Emptied per row, so that the pid_file check of the next row can be met only by its own
		// load.
		config_global_finish();
	}
}

// Two positional arguments would otherwise be too many, and the second names no existing file;
// with --no-config neither matters. The missing pid_file proves that the first was not read
// either.
TEST_F(cmdline, no_config_reads_no_file_and_ignores_positional_arguments)
{
	options o;
	GError *error = nullptr;
	ASSERT_TRUE(parse({"--no-config", config(), "/no/such/file"}, &o, &error));
	EXPECT_EQ(config_get_param(CONF_PID_FILE), nullptr);
}

// The count is checked before anything is loaded: the first path is a valid file, yet its pid_file
// is absent afterwards.
TEST_F(cmdline, too_many_arguments)
{
	options o;
	GError *error = nullptr;
	EXPECT_FALSE(parse({config(), config()}, &o, &error));
	const unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	// GLib interns quark strings, so the same text gives the same number and the domains can be
	// compared directly.
	EXPECT_EQ(error->domain, g_quark_from_string("cmdline"));
	EXPECT_EQ(error->code, 0);
	EXPECT_STREQ(error->message, "too many arguments");
	EXPECT_EQ(config_get_param(CONF_PID_FILE), nullptr);
}

// The domain is "config", not "cmdline": the failure comes from reading the file. Only the path is
// looked for, as the rest of the message is not fixed by this test.
TEST_F(cmdline, unreadable_configuration_is_the_error)
{
	options o;
	GError *error = nullptr;
	EXPECT_FALSE(parse({"/no/such/dir/qlx.conf"}, &o, &error));
	const unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_EQ(error->domain, g_quark_from_string("config"));
	EXPECT_NE(std::string(error->message).find("/no/such/dir/qlx.conf"), std::string::npos);
}

} // namespace
} // namespace qlx
