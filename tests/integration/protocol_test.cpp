// protocol_test.cpp — the running daemon answers on its TCP and local sockets.
#include "integration/harness.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace qlx::test;

TEST(daemon_protocol, greets_and_answers_on_tcp_and_the_local_socket)
{
	daemon_process d;
	const std::string socket = d.path("qlx.sock");
	const auto conf = d.write_config(d.listener() + "bind_to_address \"" + socket + "\"\n");
	ASSERT_TRUE(d.start_with_config(conf));
	ASSERT_TRUE(d.wait_for_tcp(d.port())) << d.err();
	ASSERT_TRUE(d.wait_for_local(socket)) << d.err();

	line_client tcp, local;
	ASSERT_TRUE(tcp.connect_tcp(d.port()));
	ASSERT_TRUE(local.connect_local(socket));
	for (line_client *c : {&tcp, &local}) {
		EXPECT_EQ(c->greeting(), "OK QLX 0.16.0");
		EXPECT_EQ(c->command("ping"), "OK\n");
		EXPECT_EQ(c->command("bogus"), "ACK [5@0] {} unknown command \"bogus\"\n");
	}

	// "kill" ends the daemon in order, like SIGTERM.
	EXPECT_EQ(tcp.command("kill"), std::nullopt);
	const auto r = d.wait_exit();
	EXPECT_TRUE(r.exited_with(0)) << r.err;
}
