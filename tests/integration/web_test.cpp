// web_test.cpp — the HTTP listener: the WebSocket endpoint as a client of the line
// protocol, its Origin check and limits, and the static files it will and will not serve.
#include "integration/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace qlx::test;

namespace {

bool write_all(int fd, std::string_view data)
{
	while (!data.empty()) {
		const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		data.remove_prefix(size_t(n));
	}
	return true;
}

// Reads what arrives within `timeout` into `out`; false at end of stream or error.
bool read_some(int fd, std::string &out, milliseconds timeout)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, int(timeout.count())) <= 0)
		return true;
	char buffer[65536];
	const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
	if (n <= 0)
		return false;
	out.append(buffer, size_t(n));
	return true;
}

// One HTTP request on a fresh connection; the status code, or 0.
int http_status(unsigned port, const std::string &request, std::string *response = nullptr)
{
	const int fd = connect_tcp_once(port);
	if (fd < 0 || !write_all(fd, request))
		return 0;
	std::string in;
	const auto end = std::chrono::steady_clock::now() + default_timeout;
	while (std::chrono::steady_clock::now() < end && read_some(fd, in, milliseconds(100))) {
		const size_t head = in.find("\r\n\r\n");
		if (head != std::string::npos && response == nullptr)
			break;
	}
	close(fd);
	if (response != nullptr)
		*response = in;
	int code = 0;
	return sscanf(in.c_str(), "HTTP/1.%*d %d", &code) == 1 ? code : 0;
}

// A minimal WebSocket client: masked frames out, whole text or binary frames in.
class ws_client {
public:
	~ws_client()
	{
		if (fd_ >= 0)
			close(fd_);
	}

	// The handshake's status (101 when upgraded); `origin` empty sends none.
	int open(unsigned port, const std::string &origin, int rcvbuf = 0)
	{
		fd_ = connect_tcp_once(port, rcvbuf);
		if (fd_ < 0)
			return 0;
		std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
		                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
		                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
		                      "Sec-WebSocket-Version: 13\r\n";
		if (!origin.empty())
			request += "Origin: " + origin + "\r\n";
		request += "\r\n";
		if (!write_all(fd_, request))
			return 0;

		const auto end = std::chrono::steady_clock::now() + default_timeout;
		size_t head;
		while ((head = raw_.find("\r\n\r\n")) == std::string::npos) {
			if (std::chrono::steady_clock::now() > end || !read_some(fd_, raw_, milliseconds(100)))
				return 0;
		}
		int code = 0;
		sscanf(raw_.c_str(), "HTTP/1.1 %d", &code);
		raw_.erase(0, head + 4);
		return code;
	}

	bool send_text(std::string_view payload)
	{
		std::string frame(1, char(0x81));
		const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
		if (payload.size() < 126) {
			frame += char(0x80 | payload.size());
		} else if (payload.size() <= 0xffff) {
			frame += char(0x80 | 126);
			frame += char(payload.size() >> 8);
			frame += char(payload.size() & 0xff);
		} else {
			frame += char(0x80 | 127);
			for (int i = 7; i >= 0; --i)
				frame += char((uint64_t(payload.size()) >> (8 * i)) & 0xff);
		}
		frame.append(reinterpret_cast<const char *>(mask), 4);
		for (size_t i = 0; i < payload.size(); ++i)
			frame += char(payload[i] ^ mask[i % 4]);
		return write_all(fd_, frame);
	}

	// Reads frames until `text` holds a line "OK" or starting with "ACK"; returns the
	// text up to it and keeps the rest. Empty on time-out or close.
	std::optional<std::string> response(milliseconds timeout = default_timeout)
	{
		const auto end = std::chrono::steady_clock::now() + timeout;
		for (;;) {
			for (size_t start = 0, nl; (nl = text_.find('\n', start)) != std::string::npos;
			     start = nl + 1) {
				const std::string_view line(text_.data() + start, nl - start);
				if (line == "OK" || line.starts_with("ACK ") || line.starts_with("OK QLX")) {
					std::string out = text_.substr(0, nl + 1);
					text_.erase(0, nl + 1);
					return out;
				}
			}
			if (std::chrono::steady_clock::now() > end || !read_frame(end))
				return std::nullopt;
		}
	}

	// True when the server ends the connection (close frame or end of stream) in time.
	bool wait_closed(milliseconds timeout = default_timeout)
	{
		const auto end = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < end)
			if (!read_frame(end))
				return !timed_out_;
		return false;
	}

	// Every frame received so far ended at a line end.
	bool frames_end_at_lines() const { return frames_end_at_lines_; }

private:
	// One frame appended to text_; false on close, end of stream or time-out.
	bool read_frame(std::chrono::steady_clock::time_point end)
	{
		timed_out_ = false;
		for (;;) {
			if (raw_.size() >= 2) {
				const auto b1 = static_cast<unsigned char>(raw_[1]);
				size_t length = b1 & 0x7f, header = 2;
				if (length == 126 && raw_.size() >= 4) {
					length = size_t(static_cast<unsigned char>(raw_[2])) << 8 |
					         static_cast<unsigned char>(raw_[3]);
					header = 4;
				} else if (length == 127 && raw_.size() >= 10) {
					length = 0;
					for (int i = 2; i < 10; ++i)
						length = length << 8 | static_cast<unsigned char>(raw_[size_t(i)]);
					header = 10;
				} else if (length >= 126) {
					header = 0;
				}
				if (header != 0 && raw_.size() >= header + length) {
					const int opcode = raw_[0] & 0x0f;
					const std::string payload = raw_.substr(header, length);
					raw_.erase(0, header + length);
					if (opcode == 8)
						return false;
					if (opcode == 1 || opcode == 2) {
						if (payload.empty() || payload.back() != '\n')
							frames_end_at_lines_ = false;
						text_ += payload;
						return true;
					}
					continue; // ping, pong
				}
			}
			const auto left = std::chrono::duration_cast<milliseconds>(
			        end - std::chrono::steady_clock::now());
			if (left.count() <= 0) {
				timed_out_ = true;
				return false;
			}
			if (!read_some(fd_, raw_, std::min(left, milliseconds(100))))
				return false;
		}
	}

	int fd_ = -1;
	std::string raw_, text_;
	bool timed_out_ = false;
	bool frames_end_at_lines_ = true;
};

// A daemon with its TCP listener and the HTTP listener on loopback.
struct web_daemon {
	daemon_process d;
	unsigned http_port = pick_free_port();

	bool start(const std::string &extra = "")
	{
		const auto conf = d.write_config(d.listener() + "http_port \"" +
		                                 std::to_string(http_port) + "\"\n" + extra);
		return d.start_with_config(conf) && d.wait_for_tcp(d.port()) &&
		       d.wait_for_tcp(http_port);
	}

	std::string origin() const { return "http://127.0.0.1:" + std::to_string(http_port); }
};

} // namespace

TEST(web, websocket_speaks_the_line_protocol_with_lists_and_idle)
{
	web_daemon w;
	ASSERT_TRUE(w.start()) << w.d.err();

	ws_client ws;
	ASSERT_EQ(ws.open(w.http_port, w.origin()), 101);
	EXPECT_EQ(ws.response(), "OK QLX 0.16.0\n");

	// Input is a byte stream: a line may be cut across messages, or several share one.
	ASSERT_TRUE(ws.send_text("pi"));
	ASSERT_TRUE(ws.send_text("ng\n"));
	EXPECT_EQ(ws.response(), "OK\n");
	ASSERT_TRUE(ws.send_text("command_list_ok_begin\nping\nrandom 1\ncommand_list_end\n"));
	EXPECT_EQ(ws.response(), "list_OK\nlist_OK\nOK\n");
	ASSERT_TRUE(ws.send_text("command_list_begin\nping\nbogus\nping\ncommand_list_end\n"));
	EXPECT_EQ(ws.response(), "ACK [5@1] {} unknown command \"bogus\"\n");

	// Its own change is pending for it; "noidle" ends a wait with nothing.
	ASSERT_TRUE(ws.send_text("idle options\n"));
	EXPECT_EQ(ws.response(), "changed: options\nOK\n");
	ASSERT_TRUE(ws.send_text("idle player\nnoidle\n"));
	EXPECT_EQ(ws.response(), "OK\n");

	// Changes travel between a WebSocket and an ordinary client waiting in "idle".
	line_client tcp;
	ASSERT_TRUE(tcp.connect_tcp(w.d.port()));
	ASSERT_TRUE(tcp.send_raw("idle options\n"));
	ASSERT_TRUE(ws.send_text("repeat 1\n"));
	EXPECT_EQ(ws.response(), "OK\n");
	EXPECT_EQ(tcp.read_response(), "changed: options\nOK\n");
	ASSERT_TRUE(ws.send_text("idle options\n"));
	EXPECT_EQ(ws.response(), "changed: options\nOK\n");
	ASSERT_TRUE(ws.send_text("idle options\n"));
	EXPECT_EQ(tcp.command("single 1"), "OK\n");
	EXPECT_EQ(ws.response(), "changed: options\nOK\n");

	ASSERT_TRUE(ws.send_text("status\n"));
	const auto status = ws.response();
	ASSERT_TRUE(status.has_value());
	EXPECT_NE(status->find("repeat: 1\nrandom: 1\nsingle: 1\n"), std::string::npos) << *status;
	EXPECT_TRUE(ws.frames_end_at_lines());

	// "close" ends the WebSocket as it ends a TCP connection.
	ASSERT_TRUE(ws.send_text("close\n"));
	EXPECT_TRUE(ws.wait_closed());
}

TEST(web, websocket_obeys_passwords_and_permissions)
{
	web_daemon w;
	ASSERT_TRUE(w.start("default_permissions \"read\"\n"
	                    "password \"secret@read,add,control,admin\"\n"))
	        << w.d.err();

	ws_client ws;
	ASSERT_EQ(ws.open(w.http_port, w.origin()), 101);
	ASSERT_TRUE(ws.response().has_value());

	ASSERT_TRUE(ws.send_text("random 1\n"));
	EXPECT_EQ(ws.response(), "ACK [4@0] {random} you don't have permission for \"random\"\n");
	ASSERT_TRUE(ws.send_text("password wrong\n"));
	EXPECT_EQ(ws.response(), "ACK [3@0] {password} incorrect password\n");
	ASSERT_TRUE(ws.send_text("status\n"));
	EXPECT_NE(ws.response()->find("state: stop\n"), std::string::npos);
	ASSERT_TRUE(ws.send_text("password secret\nrandom 1\n"));
	EXPECT_EQ(ws.response(), "OK\n");
	EXPECT_EQ(ws.response(), "OK\n");
	EXPECT_EQ(w.d.out().find("secret"), std::string::npos);
}

TEST(web, websocket_beyond_the_limits_is_dropped)
{
	web_daemon w;
	ASSERT_TRUE(w.start("max_command_list_size \"1\"\nmax_output_buffer_size \"64\"\n"))
	        << w.d.err();

	struct case_ {
		const char *what;
		std::vector<std::string> messages;
	};
	const std::string long_line(5000, 'x');
	std::string long_list = "command_list_begin\n";
	for (int i = 0; i < 400; ++i)
		long_list += "ping\n";
	const case_ cases[] = {
	        {"a line longer than the input buffer", {long_line}},
	        {"the same line cut into small messages",
	         {long_line.substr(0, 2000), long_line.substr(2000, 2000), long_line.substr(4000)}},
	        {"a command list over its limit", {long_list}},
	        {"one message larger than anything a client may have pending",
	         {std::string(4 << 20, 'y')}},
	};
	for (const case_ &c : cases) {
		SCOPED_TRACE(c.what);
		ws_client ws;
		ASSERT_EQ(ws.open(w.http_port, w.origin()), 101);
		ASSERT_TRUE(ws.response().has_value());
		for (const std::string &m : c.messages)
			ws.send_text(m);
		EXPECT_TRUE(ws.wait_closed());
	}

	line_client tcp;
	ASSERT_TRUE(tcp.connect_tcp(w.d.port()));
	EXPECT_EQ(tcp.command("ping"), "OK\n");
}

long rss_kib(pid_t pid)
{
	return std::stol("0" + proc_status_field(pid, "VmRSS"));
}

TEST(web, websocket_that_stops_reading_is_held_back_and_timed_out)
{
	web_daemon w;
	// Under AddressSanitizer freed blocks sit in a quarantine, which would count as held.
	const char *const asan = getenv("ASAN_OPTIONS");
	w.d.set_env("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0");
	ASSERT_TRUE(w.start("connection_timeout \"2\"\n")) << w.d.err();
	const long rss_before = rss_kib(w.d.pid());

	// It keeps asking for about 40 MB and never reads (a small receive window keeps the
	// kernel from holding much). As over TCP, the client layer stops reading it once its
	// answers are held back, so the daemon's memory stays bounded, and the quiet client
	// is timed out. Queued in the connection without bound instead, all of it would
	// stay in memory.
	ws_client ws;
	ASSERT_EQ(ws.open(w.http_port, w.origin(), 4096), 101);
	std::string some;
	for (int i = 0; i < 10; ++i)
		some += "commands\n";
	for (int i = 0; i < 4000 && ws.send_text(some); ++i)
		usleep(250);
	EXPECT_LT(rss_kib(w.d.pid()) - rss_before, 16 * 1024);

	// Still not reading (reading would let the held answers out, and the client would
	// go on with its held input): the daemon lets go of the connection, and what is
	// sent to it then is refused.
	bool closed = false;
	const auto end = std::chrono::steady_clock::now() + 2 * default_timeout;
	while (!closed && std::chrono::steady_clock::now() < end) {
		usleep(100 * 1000);
		closed = !ws.send_text("ping\n");
	}
	EXPECT_TRUE(closed) << w.d.err();

	line_client tcp;
	ASSERT_TRUE(tcp.connect_tcp(w.d.port()));
	EXPECT_EQ(tcp.command("ping"), "OK\n");
}

TEST(web, websocket_that_reads_late_gets_every_answer_in_order)
{
	web_daemon w;
	ASSERT_TRUE(w.start()) << w.d.err();

	// Far more output than the connection may queue: the client's answers are held back
	// and so is the rest of its input, and both resume once the peer reads again.
	ws_client ws;
	ASSERT_EQ(ws.open(w.http_port, w.origin(), 4096), 101);
	ASSERT_TRUE(ws.response().has_value());
	ASSERT_TRUE(ws.send_text("commands\n"));
	const std::optional<std::string> one = ws.response();
	ASSERT_TRUE(one.has_value());

	constexpr int count = 3000;
	std::string many;
	for (int i = 0; i < count; ++i)
		many += "commands\n";
	ASSERT_TRUE(ws.send_text(many + "ping\n"));
	usleep(500 * 1000);

	for (int i = 0; i < count; ++i) {
		SCOPED_TRACE(i);
		ASSERT_EQ(ws.response(), one);
	}
	EXPECT_EQ(ws.response(), "OK\n");
	EXPECT_TRUE(ws.frames_end_at_lines());
}

TEST(web, websocket_from_a_foreign_origin_is_refused)
{
	web_daemon w;
	ASSERT_TRUE(w.start()) << w.d.err();

	struct case_ {
		std::string origin;
		int status;
	};
	const case_ cases[] = {
	        {w.origin(), 101},
	        {"", 101}, // not a browser
	        {"http://evil.example", 403},
	        {"http://127.0.0.1:" + std::to_string(w.http_port + 1), 403},
	        {"https://127.0.0.1:" + std::to_string(w.http_port), 403},
	        {"null", 403},
	};
	for (const case_ &c : cases) {
		SCOPED_TRACE(c.origin);
		ws_client ws;
		EXPECT_EQ(ws.open(w.http_port, c.origin), c.status);
		if (c.status == 101) {
			EXPECT_EQ(ws.response(), "OK QLX 0.16.0\n");
		}
	}
}

TEST(web, serves_the_page_and_nothing_else)
{
	web_daemon w;
	ASSERT_TRUE(w.start()) << w.d.err();
	const std::string host = "Host: 127.0.0.1:" + std::to_string(w.http_port) + "\r\n";

	std::string page;
	EXPECT_EQ(http_status(w.http_port, "GET / HTTP/1.0\r\n" + host + "\r\n", &page), 200);
	EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
	EXPECT_NE(page.find("<script src=\"app.js\""), std::string::npos);
	for (const char *name : {"/index.html", "/app.js", "/style.css", "/icon.svg"})
		EXPECT_EQ(http_status(w.http_port, std::string("GET ") + name + " HTTP/1.0\r\n" + host +
		                                           "\r\n"),
		          200)
		        << name;

	const char *const traversals[] = {
	        "/../../../../etc/passwd",
	        "/%2e%2e/%2e%2e/etc/passwd",
	        "/..%2f..%2fetc%2fpasswd",
	        "/%2Fetc%2Fpasswd",
	        "//etc/passwd",
	        "/etc/passwd",
	        "/home/../../../etc/passwd",
	        "/app.js%2f..%2f..%2fetc%2fpasswd",
	        "/index.html%00",
	        "/web/index.html",
	        "/..\\..\\etc\\passwd",
	        "http://127.0.0.1/../../etc/passwd",
	        "file:///etc/passwd",
	};
	for (const char *path : traversals) {
		std::string response;
		EXPECT_EQ(http_status(w.http_port,
		                      std::string("GET ") + path + " HTTP/1.0\r\n" + host + "\r\n",
		                      &response),
		          404)
		        << path;
		EXPECT_EQ(response.find("root:"), std::string::npos) << path;
	}
}
