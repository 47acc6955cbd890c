// client_test.cpp — connections over real sockets: framing, command lists, idle,
// output limits, connection limits and time-outs.
#include "protocol/client.h"

#include "core/idle.h"
#include "core/main.h"
#include "protocol/client_internal.h"
#include "protocol/command.h"
#include "unit/protocol/protocol_fixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qlx {
namespace {

using test::connect_tcp4;
using test::connect_unix;
using test::GREETING;
using test::log_capture;
using test::peer;

class client_conn : public test::protocol_test {
protected:
	// The server side of the connection accepted last.
	static client *newest()
	{
		EXPECT_FALSE(clients.empty());
		return clients.front();
	}
};

std::string repeat(std::string_view s, unsigned n)
{
	std::string r;
	r.reserve(s.size() * n);
	for (unsigned i = 0; i < n; ++i)
		r += s;
	return r;
}

// What "commands" prints with every permission: used here as output of a known size.
std::string all_commands()
{
	std::string s;
	for (const command &cmd : command_list())
		s += "command: " + std::string(cmd.cmd) + "\n";
	return s;
}

TEST_F(client_conn, framing)
{
	start_ok("");
	peer p = connect(connect_tcp4(port));

	// CR-LF and other trailing white space are not part of the command.
	p.send("ping\r\n");
	EXPECT_EQ(p.response(), "OK\n");
	p.send("ping \t\r\n");
	EXPECT_EQ(p.response(), "OK\n");

	// Two commands in one packet, the second still without its newline.
	p.send("ping\nping");
	EXPECT_EQ(p.response(), "OK\n");
	EXPECT_TRUE(p.silent()) << p.received();
	p.send("\n");
	EXPECT_EQ(p.response(), "OK\n");

	// One line split over several packets.
	for (const char *piece : {"co", "mm", "ands", "\r", "\n"}) {
		EXPECT_TRUE(p.silent());
		p.send(piece);
	}
	EXPECT_EQ(p.response(), all_commands() + "OK\n");

	// An empty line goes to the dispatcher.
	p.send("\n");
	EXPECT_EQ(p.response(), "ACK [5@0] {} No command given\n");
	p.send(" \r\n");
	EXPECT_EQ(p.response(), "ACK [5@0] {} No command given\n");
}

TEST_F(client_conn, line_length_limit)
{
	log_capture log;
	start_ok("");

	// 4095 bytes before the newline fill the 4096-byte input buffer exactly.
	peer fits = connect(connect_tcp4(port));
	const std::string line_4095 = "ping" + std::string(4091, ' ');
	fits.send(line_4095 + "\n");
	EXPECT_EQ(fits.response(), "OK\n");
	fits.send("ping\n");
	EXPECT_EQ(fits.response(), "OK\n");

	// One byte more can never become a line.
	peer too_long = connect(connect_tcp4(port));
	const unsigned num = newest()->num;
	too_long.send("ping" + std::string(4092, ' ') + "\n");
	EXPECT_TRUE(too_long.closed());
	EXPECT_EQ(too_long.received(), "");
	EXPECT_TRUE(
	        log.contains(G_LOG_LEVEL_WARNING, "[" + std::to_string(num) + "] buffer overflow"));

	fits.send("ping\n");
	EXPECT_EQ(fits.response(), "OK\n");
}

TEST_F(client_conn, command_lists)
{
	start_ok("");
	peer p = connect(connect_tcp4(port));

	struct case_ {
		const char *name;
		std::string list;
		std::string reply;
	};
	const case_ cases[] = {
	        {"ok list", "command_list_ok_begin\nping\nping\ncommand_list_end\n",
	         "list_OK\nlist_OK\nOK\n"},
	        {"plain list", "command_list_begin\nping\ncommands\ncommand_list_end\n",
	         all_commands() + "OK\n"},
	        {"empty list", "command_list_begin\ncommand_list_end\n", "OK\n"},
	        // The index of the failing command; nothing after it runs.
	        {"failing third",
	         "command_list_begin\nping\nping\nfoo\ncommands\ncommand_list_end\n",
	         "ACK [5@2] {} unknown command \"foo\"\n"},
	        {"failing third, ok list",
	         "command_list_ok_begin\nping\ncommands\npassword\ncommands\ncommand_list_end\n",
	         "list_OK\n" + all_commands() +
	                 "list_OK\nACK [2@2] {password} wrong number of arguments for "
	                 "\"password\"\n"},
	        {"failing first", "command_list_begin\nbar\nping\ncommand_list_end\n",
	         "ACK [5@0] {} unknown command \"bar\"\n"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		p.send(c.list);
		EXPECT_EQ(p.response(), c.reply);
		EXPECT_TRUE(p.silent()) << p.received();

		// Outside a list again: the index is back to 0.
		p.send("foo\n");
		EXPECT_EQ(p.response(), "ACK [5@0] {} unknown command \"foo\"\n");
	}

	// Nothing is answered before the end of the list.
	p.send("command_list_ok_begin\nping\n");
	EXPECT_TRUE(p.silent());
	p.send("command_list_end\n");
	EXPECT_EQ(p.response(), "list_OK\nOK\n");
}

TEST_F(client_conn, command_list_size_limit)
{
	log_capture log;
	start_ok("max_command_list_size \"1\"\n"); // 1024 bytes

	// "ping" counts 5 bytes: 204 of them are 1020 bytes, 205 are too many.
	const std::string within =
	        "command_list_ok_begin\n" + repeat("ping\n", 204) + "command_list_end\n";
	peer a = connect(connect_tcp4(port));
	// Several lists in a row, each within the limit: the size starts at 0 for each.
	for (int i = 0; i < 3; ++i) {
		a.send(within);
		EXPECT_EQ(a.response(), repeat("list_OK\n", 204) + "OK\n");
	}

	peer b = connect(connect_tcp4(port));
	const unsigned num = newest()->num;
	b.send("command_list_begin\n" + repeat("ping\n", 205));
	EXPECT_TRUE(b.closed());
	EXPECT_EQ(b.received(), "");
	EXPECT_TRUE(
	        log.contains(G_LOG_LEVEL_WARNING,
	                     "[" + std::to_string(num) +
	                             "] command list size (1025) is larger than the max (1024)"))
	        << log.dump();

	a.send("ping\n");
	EXPECT_EQ(a.response(), "OK\n");
}

TEST_F(client_conn, idle)
{
	start_ok("");
	peer p = connect(connect_tcp4(port));

	// Flags raised before "idle" are answered at once.
	client_manager_idle_add(IDLE_PLAYER | IDLE_MIXER);
	p.send("idle\n");
	EXPECT_EQ(p.response(), "changed: player\nchanged: mixer\nOK\n");

	// Otherwise on the next flag.
	p.send("idle\n");
	EXPECT_TRUE(p.silent());
	client_manager_idle_add(IDLE_OUTPUT);
	EXPECT_EQ(p.response(), "changed: output\nOK\n");

	// Only subscribed flags wake the client, names compared without regard to case;
	// flags it did not subscribe to are dropped when it is answered.
	p.send("idle PLAYER Mixer\n");
	client_manager_idle_add(IDLE_OPTIONS);
	EXPECT_TRUE(p.silent());
	client_manager_idle_add(IDLE_MIXER);
	EXPECT_EQ(p.response(), "changed: mixer\nOK\n");
	p.send("idle options\n");
	EXPECT_TRUE(p.silent()) << "the options flag was dropped with the last answer";

	// "noidle" ends a wait with "OK"; without a wait it is not answered at all.
	p.send("noidle\n");
	EXPECT_EQ(p.response(), "OK\n");
	p.send("noidle\n");
	EXPECT_TRUE(p.silent());
	p.send("ping\n");
	EXPECT_EQ(p.response(), "OK\n");

	// A name that is no subsystem waits for every subsystem.
	p.send("idle nothing\n");
	client_manager_idle_add(IDLE_UPDATE);
	EXPECT_EQ(p.response(), "changed: update\nOK\n");

	// A wait ended with "noidle" keeps the flags for the next "idle".
	p.send("idle player\n");
	client_manager_idle_add(IDLE_DATABASE);
	p.send("noidle\n");
	EXPECT_EQ(p.response(), "OK\n");
	p.send("idle\n");
	EXPECT_EQ(p.response(), "changed: database\nOK\n");
}

TEST_F(client_conn, idle_reaches_every_waiting_client)
{
	start_ok("");
	peer a = connect(connect_tcp4(port));
	peer b = connect(connect_tcp4(port));
	peer c = connect(connect_tcp4(port));

	a.send("idle player\n");
	b.send("idle mixer\n");
	c.send("ping\n");
	EXPECT_EQ(c.response(), "OK\n");

	client_manager_idle_add(IDLE_PLAYER);
	EXPECT_EQ(a.response(), "changed: player\nOK\n");
	EXPECT_TRUE(b.silent());
	EXPECT_TRUE(c.silent());

	// c was not waiting: the flag waits for its next "idle".
	c.send("idle\n");
	EXPECT_EQ(c.response(), "changed: player\nOK\n");
}

TEST_F(client_conn, command_during_idle_closes)
{
	log_capture log;
	start_ok("");
	peer p = connect(connect_tcp4(port));
	const unsigned num = newest()->num;

	p.send("idle\n");
	EXPECT_TRUE(p.silent());
	p.send("ping\n");
	EXPECT_TRUE(p.closed());
	EXPECT_EQ(p.received(), "");
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING,
	                         "[" + std::to_string(num) + "] command \"ping\" during idle"));
}

TEST_F(client_conn, idle_answer_is_not_stuck_behind_a_full_socket)
{
	start_ok("");
	// A local socket: its buffer is full once a send fails and stays full until the
	// peer reads, whereas over TCP acknowledgements still on their way free room later.
	peer p = connect_pair();
	client *const c = newest();
	p.send("idle\n");
	EXPECT_TRUE(p.silent());

	// Fill the server's socket while the client waits, as unread output of an earlier
	// response would.
	const int fd = g_io_channel_unix_get_fd(c->channel.get());
	const std::string junk(4096, 'j');
	size_t queued = 0;
	for (;;) {
		const ssize_t n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n <= 0)
			break;
		queued += size_t(n);
	}

	client_manager_idle_add(IDLE_PLAYER);
	ASSERT_FALSE(c->deferred_send.empty()) << "the answer must have been deferred";

	// The peer reads on but sends nothing more: the answer still arrives.
	EXPECT_EQ(p.bytes(queued), std::string(queued, 'j'));
	EXPECT_EQ(p.response(), "changed: player\nOK\n");
	p.send("ping\n");
	EXPECT_EQ(p.response(), "OK\n");
}

// Output of "commands" in one list, far more than a socket holds.
std::string commands_list(unsigned n)
{
	return "command_list_begin\n" + repeat("commands\n", n) + "command_list_end\n";
}

// Nagle's algorithm would hold the tail of a long answer back until the peer's delayed
// acknowledgement of the blocks before it (about 40 ms, once the connection has left
// its first quick acknowledgements behind). With every block handed to the kernel as it
// is, the whole answer is there as soon as the server has had its turn, round after round.
TEST_F(client_conn, multi_block_answer_over_tcp_arrives_without_a_stall)
{
	start_ok("");
	peer p = connect(connect_tcp4(port));
	client *const c = newest();

	int nodelay = 0;
	socklen_t length = sizeof(nodelay);
	ASSERT_EQ(getsockopt(g_io_channel_unix_get_fd(c->channel.get()), IPPROTO_TCP, TCP_NODELAY,
	                     &nodelay, &length),
	          0);
	EXPECT_NE(nodelay, 0);

	const unsigned n = 12;
	const std::string expected = repeat(all_commands(), n) + "OK\n";
	ASSERT_GT(expected.size(), 2 * CLIENT_SEND_BUF_SIZE);
	for (unsigned round = 0; round < 30; ++round) {
		SCOPED_TRACE(round);
		p.send(commands_list(n));
		test::pump();
		ASSERT_TRUE(c->deferred_send.empty());

		// What the kernel delivers while the test only yields the processor: a held
		// back tail waits for a timer, a delivery that the kernel deferred does not.
		std::string got;
		for (int i = 0; i < 200 && got.size() < expected.size(); ++i) {
			char buffer[65536];
			ssize_t r;
			while ((r = read(p.fd(), buffer, sizeof(buffer))) > 0)
				got.append(buffer, size_t(r));
			if (got.size() < expected.size())
				sched_yield();
		}
		ASSERT_EQ(got.size(), expected.size());
		EXPECT_EQ(got, expected);
	}
}

TEST_F(client_conn, slow_reader_gets_all_its_output_later)
{
	const std::string socket_path = path("sock");
	start_ok("bind_to_address \"" + socket_path + "\"\n");

	peer other = connect(connect_unix(socket_path));
	peer slow = connect(connect_unix(socket_path));
	client *const c = newest();

	const unsigned n = 5000;
	slow.send(commands_list(n));
	test::pump();
	ASSERT_FALSE(c->deferred_send.empty()) << "output must be pending for this test";
	EXPECT_LE(c->deferred_bytes, client_max_output_buffer_size);

	// Others are served while that output waits.
	other.send("ping\n");
	EXPECT_EQ(other.response(), "OK\n");

	// Every byte arrives, in order.
	const std::string expected = repeat(all_commands(), n) + "OK\n";
	EXPECT_EQ(slow.bytes(expected.size()), expected);
	slow.send("ping\n");
	EXPECT_EQ(slow.response(), "OK\n");
}

TEST_F(client_conn, reader_past_the_output_limit_is_dropped)
{
	log_capture log;
	const std::string socket_path = path("sock");
	start_ok("bind_to_address \"" + socket_path + "\"\nmax_output_buffer_size \"64\"\n");

	peer other = connect(connect_unix(socket_path));
	peer slow = connect(connect_unix(socket_path));
	const unsigned num = newest()->num;

	slow.send(commands_list(20000));
	other.send("ping\n");
	EXPECT_EQ(other.response(), "OK\n");

	EXPECT_TRUE(slow.closed());
	EXPECT_LT(slow.received().size(), 20000 * all_commands().size());
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING,
	                         "[" + std::to_string(num) + "] output buffer size ("))
	        << log.dump();
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, ") is larger than the max (65536)"));

	other.send("ping\n");
	EXPECT_EQ(other.response(), "OK\n");
}

TEST_F(client_conn, connection_limit)
{
	log_capture log;
	start_ok("");

	std::vector<peer> peers;
	for (int i = 0; i < 10; ++i)
		peers.push_back(connect(connect_tcp4(port)));

	// The 11th is closed without a greeting.
	peer extra(connect_tcp4(port));
	EXPECT_TRUE(extra.closed());
	EXPECT_EQ(extra.received(), "");
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Max Connections Reached!"));

	for (auto &p : peers) {
		p.send("ping\n");
		EXPECT_EQ(p.response(), "OK\n");
	}

	// A closed connection makes room again.
	peers.front().send("close\n");
	EXPECT_TRUE(peers.front().closed());
	EXPECT_EQ(num_clients, 9u);
	peer again = connect(connect_tcp4(port));
	again.send("ping\n");
	EXPECT_EQ(again.response(), "OK\n");
}

TEST_F(client_conn, configured_connection_limit)
{
	start_ok("max_connections \"2\"\n");
	peer a = connect(connect_tcp4(port));
	peer b = connect(connect_tcp4(port));
	peer c(connect_tcp4(port));
	EXPECT_TRUE(c.closed());
	EXPECT_EQ(c.received(), "");
}

// With nobody else closing a connection, only the periodic pass can time one out.
TEST_F(client_conn, quiet_client_times_out)
{
	log_capture log;
	start_ok("connection_timeout \"1\"\n");

	peer waiting = connect(connect_tcp4(port));
	waiting.send("idle\n");
	EXPECT_TRUE(waiting.silent());

	peer quiet = connect(connect_tcp4(port));
	const unsigned num = newest()->num;

	EXPECT_TRUE(quiet.closed());
	EXPECT_EQ(quiet.received(), "");
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG, "[" + std::to_string(num) + "] timeout"));

	// The client waiting in "idle" was quiet for as long, and is still there.
	waiting.send("noidle\n");
	EXPECT_EQ(waiting.response(), "OK\n");
}

TEST_F(client_conn, close_and_kill)
{
	log_capture log;
	start_ok("");

	peer a = connect(connect_tcp4(port));
	const unsigned num = newest()->num;
	a.send("close\n");
	EXPECT_TRUE(a.closed());
	EXPECT_EQ(a.received(), "") << "\"close\" has no reply";
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_INFO, "[" + std::to_string(num) + "] closed"));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_INFO,
	                         "[" + std::to_string(num) + "] opened from 127.0.0.1:"));

	// "kill" closes the connection and ends the main loop.
	main_loop = g_main_loop_new(nullptr, true);
	peer b = connect(connect_tcp4(port));
	b.send("kill\n");
	EXPECT_TRUE(b.closed());
	EXPECT_EQ(b.received(), "");
	EXPECT_FALSE(g_main_loop_is_running(main_loop));
	g_main_loop_unref(main_loop);
	main_loop = nullptr;
}

TEST_F(client_conn, peer_hang_up_is_cleaned_up)
{
	start_ok("");
	{
		peer a = connect(connect_tcp4(port));
		peer b = connect(connect_tcp4(port));
		a.send("idle\n");
		EXPECT_TRUE(a.silent());
	}
	EXPECT_TRUE(test::pump_until([] { return num_clients == 0; }));
}

TEST_F(client_conn, output_to_an_expired_client_is_dropped)
{
	start_ok("");
	peer p = connect_pair();
	client *const c = newest();

	client_set_expired(c);
	EXPECT_TRUE(client_is_expired(c));
	client_puts(c, "late\n");
	client_printf(c, "%s\n", "later");
	client_write_output(c);
	EXPECT_EQ(c->send_buf_used, 0u);

	EXPECT_TRUE(p.closed());
	EXPECT_EQ(p.received(), "");
	EXPECT_TRUE(test::pump_until([] { return num_clients == 0; }))
	        << "the expire pass closes it";
}

TEST_F(client_conn, large_printf_spans_the_send_buffer)
{
	start_ok("");
	peer p = connect_pair();
	client *const c = newest();

	const std::string big(10000, 'x');
	client_printf(c, "%s|%d\n", big.c_str(), 42);
	client_printf(c, "%s", ""); // writes nothing
	client_write_output(c);
	EXPECT_EQ(p.line(), big + "|42\n");
	EXPECT_TRUE(p.silent());
}

} // namespace
} // namespace qlx
