// permission_test.cpp — passwords and default permissions from the configuration, and
// what each mask lets a client run.
#include "protocol/permission.h"

#include "core/conf.h"
#include "protocol/client_internal.h"
#include "unit/protocol/protocol_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace qlx {
namespace {

using test::peer;

class permission : public test::protocol_test {};

TEST_F(permission, masks_from_the_configuration)
{
	struct lookup {
		const char *password;
		int mask; // -1: not configured
	};
	struct case_ {
		const char *config;
		unsigned default_mask;
		std::vector<lookup> lookups;
	};
	const case_ cases[] = {
	        {"", PERMISSION_ALL, {{"", -1}, {"x", -1}}},
	        {"default_permissions \"read,add\"\n", PERMISSION_READ | PERMISSION_ADD, {}},
	        {"default_permissions \"\"\n", PERMISSION_NONE, {}},
	        {"password \"s3cret@read,control\"\n",
	         PERMISSION_NONE,
	         {{"s3cret", PERMISSION_READ | PERMISSION_CONTROL}, {"S3CRET", -1}, {"", -1}}},
	        // Nothing after the "@" grants nothing.
	        {"password \"a@\"\npassword \"b@admin\"\ndefault_permissions \"read\"\n",
	         PERMISSION_READ,
	         {{"a", PERMISSION_NONE}, {"b", PERMISSION_ADMIN}}},
	        // A later occurrence of the same password replaces the earlier one.
	        {"password \"p@read\"\npassword \"p@add,admin\"\n",
	         PERMISSION_NONE,
	         {{"p", PERMISSION_ADD | PERMISSION_ADMIN}}},
	        {"password \"@read\"\n", PERMISSION_NONE, {{"", PERMISSION_READ}}},
	        {"password \"all@read,add,control,admin\"\n",
	         PERMISSION_NONE,
	         {{"all", PERMISSION_ALL}}},
	};

	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.config);
		start_ok(cs.config);
		EXPECT_EQ(getDefaultPermissions(), cs.default_mask);
		for (const auto &l : cs.lookups) {
			SCOPED_TRACE(l.password);
			unsigned mask = 0xdead;
			const int ret = getPermissionFromPassword(l.password, &mask);
			if (l.mask < 0) {
				EXPECT_EQ(ret, -1);
				EXPECT_EQ(mask, 0xdeadu);
			} else {
				EXPECT_EQ(ret, 0);
				EXPECT_EQ(mask, unsigned(l.mask));
			}
		}
		stop();
	}
}

// In a death test's child: reads the configuration and sets permissions up, which must
// stop the process.
void init_from(const std::string &config)
{
	char *path = nullptr;
	const int fd = g_file_open_tmp("qlx-perm-XXXXXX", &path, nullptr);
	if (write(fd, config.data(), config.size()) != ssize_t(config.size()))
		abort();
	close(fd);
	const bool ok = config_read_file(path, nullptr);
	unlink(path);
	g_free(path);
	if (!ok)
		abort();
	initPermissions();
}

TEST(permission_config, malformed_settings_are_fatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");

	struct case_ {
		const char *config;
		const char *message;
	};
	const case_ cases[] = {
	        {"default_permissions \"read,write\"\n", "unknown permission \"write\""},
	        {"default_permissions \"read,,add\"\n", "unknown permission \"\""},
	        {"default_permissions \"read, add\"\n", "unknown permission \" add\""},
	        {"default_permissions \"Read\"\n", "unknown permission \"Read\""},
	        {"default_permissions \"read,\"\n", "unknown permission \"\""},
	        {"password \"p@read,all\"\n", "unknown permission \"all\""},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.config);
		EXPECT_DEATH(init_from(cs.config), cs.message);
	}
	config_global_finish();
}

// The fatal error names what is missing and where, never the configured text.
TEST(permission_config, password_without_at_is_fatal_and_not_logged)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");

	const auto run = [] {
		// Prints what reaches the log, then whether the secret was in it.
		g_log_set_default_handler(
		        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
			        fprintf(stderr, "%s\n", message);
			        fprintf(stderr, strstr(message, "hunter2") != nullptr ? "LEAKED\n"
			                                                              : "CLEAN\n");
		        },
		        nullptr);
		init_from("# comment\npassword \"hunter2\"\n");
	};
	EXPECT_DEATH(run(), "\"@\" not found in password string, line 2\nCLEAN");
}

// The names of a "commands" or "notcommands" reply, which must end with "OK".
std::set<std::string> listed_commands(const std::string &reply)
{
	std::set<std::string> names;
	size_t start = 0;
	for (size_t nl; (nl = reply.find('\n', start)) != std::string::npos; start = nl + 1) {
		const std::string line = reply.substr(start, nl - start);
		if (line == "OK")
			return names;
		EXPECT_TRUE(line.starts_with("command: ")) << line;
		names.insert(line.substr(strlen("command: ")));
	}
	ADD_FAILURE() << "no OK after the listing: " << reply;
	return names;
}

TEST_F(permission, commands_against_masks)
{
	start_ok("password \"s3cret@read,add\"\n"
	         "password \"boss@read,add,control,admin\"\n"
	         "password \"nobody@\"\n");

	peer p = connect(test::connect_tcp4(port));

	struct step {
		const char *line;
		std::string reply;                      // exact, unless the step checks a listing
		std::vector<std::string> listed = {};   // names the listing must hold
		std::vector<std::string> unlisted = {}; // names it must not hold
	};
	const std::string no_idle = "ACK [4@0] {idle} you don't have permission for \"idle\"\n";
	const std::string no_kill = "ACK [4@0] {kill} you don't have permission for \"kill\"\n";
	// Without any permission exactly these are left.
	const std::string none_listing = "command: close\ncommand: commands\ncommand: notcommands\n"
	                                 "command: password\ncommand: ping\nOK\n";
	const step steps[] = {
	        // Passwords configured, no "default_permissions": a new client has nothing.
	        {"idle", no_idle},
	        {"kill", no_kill},
	        {"commands", none_listing},
	        {"notcommands", "", {"idle", "kill"}, {"ping", "password"}},
	        {"ping", "OK\n"},
	        {"password wrong", "ACK [3@0] {password} incorrect password\n"},
	        {"password S3CRET", "ACK [3@0] {password} incorrect password\n"},
	        {"idle", no_idle},
	        {"password s3cret", "OK\n"},
	        {"notcommands", "", {"kill"}, {"idle", "ping"}},
	        {"commands", "", {"idle", "ping"}, {"kill"}},
	        {"kill", no_kill},
	        {"password boss", "OK\n"},
	        {"notcommands", "OK\n"},
	        // A password replaces the mask rather than adding to it.
	        {"password s3cret", "OK\n"},
	        {"kill", no_kill},
	        {"password nobody", "OK\n"},
	        {"idle", no_idle},
	        {"commands", none_listing},
	        // A wrong password leaves the mask as it was.
	        {"password boss", "OK\n"},
	        {"password wrong", "ACK [3@0] {password} incorrect password\n"},
	        {"notcommands", "OK\n"},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.line);
		p.send(std::string(s.line) + "\n");
		const std::string reply = p.response();
		if (!s.reply.empty()) {
			EXPECT_EQ(reply, s.reply);
			continue;
		}

		const std::set<std::string> names = listed_commands(reply);
		for (const auto &name : s.listed)
			EXPECT_EQ(names.count(name), 1u) << name;
		for (const auto &name : s.unlisted)
			EXPECT_EQ(names.count(name), 0u) << name;
	}

	// Every client starts from the default mask.
	peer q = connect(test::connect_tcp4(port));
	q.send("idle\n");
	EXPECT_EQ(q.response(), no_idle);
}

// Neither a correct nor a wrong password reaches the log, wherever the line comes.
TEST_F(permission, passwords_are_not_logged)
{
	test::log_capture log;
	start_ok("password \"hunter2@read\"\n");

	peer p = connect(test::connect_tcp4(port));
	p.send("password hunter2\n");
	EXPECT_EQ(p.response(), "OK\n");
	p.send("password \"hunter3\"\n");
	EXPECT_EQ(p.response(), "ACK [3@0] {password} incorrect password\n");
	p.send("command_list_begin\npassword hunter2\ncommand_list_end\n");
	EXPECT_EQ(p.response(), "OK\n");
	p.send("idle\n");
	EXPECT_TRUE(p.silent());
	p.send("PASSWORD\thunter4\n"); // during idle: logged, and the connection closed
	EXPECT_TRUE(p.closed());

	EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG, "process command \"password ***\""))
	        << log.dump();
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "command \"password ***\" during idle"));
	EXPECT_FALSE(log.mentions("hunter")) << log.dump();
}

TEST_F(permission, default_permissions_with_passwords)
{
	start_ok("password \"boss@read,add,control,admin\"\ndefault_permissions \"read\"\n");
	peer p = connect(test::connect_tcp4(port));

	p.send("notcommands\n");
	const std::set<std::string> lacking = listed_commands(p.response());
	EXPECT_EQ(lacking.count("kill"), 1u);
	EXPECT_EQ(lacking.count("idle"), 0u);
	p.send("idle\n");
	EXPECT_TRUE(p.silent());
	p.send("noidle\n");
	EXPECT_EQ(p.response(), "OK\n");
}

} // namespace
} // namespace qlx
