// mms_input_plugin_test.cpp — the "mms" input plug-in: its refusals, and a stream read
// from a fake MMS-over-HTTP server on the loopback interface that serves a WMA fixture
// (tests/fixtures/gen/mms.sh) in the protocol's framing.
#include "input/mms_input_plugin.h"

#include "input/input_api.h"
#include "input/input_stream.h"
#include "unit/file_text.h"
#include "unit/fixture_path.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qlx {
namespace {

std::string fixture(const std::string &name)
{
	return test::fixture_path("mms", name);
}

uint64_t le(const std::string &data, size_t at, size_t bytes)
{
	uint64_t v = 0;
	for (size_t i = bytes; i-- > 0;)
		v = v << 8 | uint8_t(data[at + i]);
	return v;
}

void put_le(std::string &out, uint64_t v, size_t bytes)
{
	for (size_t i = 0; i < bytes; ++i)
		out.push_back(char(v >> (8 * i) & 0xff));
}

// A listening loopback socket on a free port; -1 on failure.
int listen_loopback(uint16_t *port_r)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(sa);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
	    listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	*port_r = ntohs(sa.sin_port);
	return fd;
}

// Answers every request with one HTTP response carrying the ASF file as MMS-over-HTTP
// chunks: "$H" with the header (and the data object's own header), one "$D" per data
// packet, then "$E". Records each request's head.
class fake_mmsh_server {
public:
	explicit fake_mmsh_server(const std::string &asf)
	{
		const size_t header_length = le(asf, 16, 8);
		const size_t packets = le(asf, header_length + 40, 8);
		const size_t data_length = le(asf, header_length + 16, 8);
		const size_t packet_length = (data_length - 50) / packets;

		response = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
		           "Pragma: features=\"seekable\"\r\n\r\n";
		add_chunk('H', 0, asf.substr(0, header_length + 50));
		for (size_t i = 0; i < packets; ++i)
			add_chunk('D', unsigned(i),
			          asf.substr(header_length + 50 + i * packet_length, packet_length));
		response += "$E";
		put_le(response, 4, 2);
		put_le(response, 0, 4);

		fd = listen_loopback(&port);
		if (fd >= 0)
			thread = std::thread([this] { serve(); });
	}

	~fake_mmsh_server()
	{
		stop = true;
		if (thread.joinable())
			thread.join();
		if (fd >= 0)
			close(fd);
	}

	std::vector<std::string> requests_seen()
	{
		const std::lock_guard lock(mutex);
		return requests;
	}

	int fd = -1;
	uint16_t port = 0;

private:
	void add_chunk(char type, unsigned sequence, const std::string &payload)
	{
		const size_t length = payload.size() + 8; // the extended header counts
		response += '$';
		response += type;
		put_le(response, length, 2);
		put_le(response, sequence, 4);
		put_le(response, 0, 2);
		put_le(response, length, 2);
		response += payload;
	}

	void serve()
	{
		while (!stop) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 20) <= 0)
				continue;
			const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
			if (client < 0)
				continue;
			std::string request;
			char buffer[1024];
			while (request.find("\r\n\r\n") == std::string::npos) {
				const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
				if (n <= 0)
					break;
				request.append(buffer, size_t(n));
			}
			{
				const std::lock_guard lock(mutex);
				requests.push_back(request);
			}
			size_t sent = 0;
			while (sent < response.size()) {
				const ssize_t n = send(client, response.data() + sent,
				                       response.size() - sent, MSG_NOSIGNAL);
				if (n <= 0)
					break;
				sent += size_t(n);
			}
			close(client);
		}
	}

	std::string response;
	std::atomic<bool> stop{false};
	std::thread thread;
	std::mutex mutex;
	std::vector<std::string> requests; // guarded by mutex
};

std::vector<std::string> warnings;

void collect_warning(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
	warnings.emplace_back(message);
}

class mms_input : public ::testing::Test {
protected:
	void SetUp() override
	{
		input_stream_replace_plugins(plugins);
		input_stream_global_init();
		warnings.clear();
		handler = g_log_set_handler("input_mms", GLogLevelFlags(G_LOG_LEVEL_MASK),
		                            collect_warning, nullptr);
	}

	void TearDown() override
	{
		g_log_remove_handler("input_mms", handler);
		input_stream_global_finish();
		input_stream_replace_plugins(nullptr);
	}

	static constexpr const input_plugin *plugins[] = {&mms_input_plugin, nullptr};
	guint handler = 0;
};

TEST_F(mms_input, refuses_other_schemes_and_failed_connections)
{
	// A port that was free a moment ago: nothing listens there.
	uint16_t port = 0;
	const int fd = listen_loopback(&port);
	ASSERT_GE(fd, 0);
	close(fd);
	const std::string closed = "127.0.0.1:" + std::to_string(port) + "/station";

	const struct {
		std::string uri;
		bool tried; // reached libmms, whose failure is logged
	} cases[] = {
	        {"http://" + closed, false},  {"mmsx://" + closed, false},
	        {"MMS://" + closed, false},   {"/local/file.wma", false},
	        {"mms://" + closed, true},    {"mmsh://" + closed, true},
	        {"mmst://" + closed, true},   {"mmsu://" + closed, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		warnings.clear();
		input_stream is;
		EXPECT_FALSE(input_stream_open(&is, c.uri.c_str()));
		EXPECT_EQ(warnings, c.tried ? std::vector<std::string>{"mmsx_connect() failed"}
		                            : std::vector<std::string>{});
	}
}

TEST_F(mms_input, stream_from_a_fake_server_is_wma_never_seekable_and_read_whole)
{
	const std::string asf = test::read_text(fixture("sine.wma"));
	ASSERT_GT(asf.size(), 100u);
	fake_mmsh_server server(asf);
	ASSERT_GE(server.fd, 0);

	// Through the built-in list, where "mms" has its slot.
	input_stream_global_finish();
	input_stream_replace_plugins(nullptr);
	input_stream_global_init();

	const std::string uri = "mmsh://127.0.0.1:" + std::to_string(server.port) + "/station";
	input_stream is;
	ASSERT_TRUE(input_stream_open(&is, uri.c_str())) << testing::PrintToString(warnings);
	EXPECT_EQ(is.plugin, &mms_input_plugin);
	EXPECT_TRUE(is.ready);
	EXPECT_FALSE(is.seekable);
	EXPECT_EQ(is.size, -1);
	EXPECT_STREQ(is.mime, "audio/x-ms-wma");
	EXPECT_EQ(input_stream_buffer(&is), 0);

	std::string data;
	char buffer[1000];
	for (;;) {
		// Not even a seek to where the stream stands.
		EXPECT_FALSE(input_stream_seek(&is, is.offset, SEEK_SET));
		EXPECT_FALSE(input_stream_seek(&is, 0, SEEK_CUR));
		const size_t n = input_stream_read(&is, buffer, sizeof(buffer));
		if (n == 0)
			break;
		data.append(buffer, n);
	}
	// The header, then every packet: the file as it was.
	EXPECT_TRUE(data == asf) << data.size() << " of " << asf.size();
	EXPECT_TRUE(input_stream_eof(&is));
	EXPECT_EQ(is.offset, input_offset(asf.size()));
	EXPECT_EQ(is.error, 0);
	input_stream_close(&is);
	EXPECT_EQ(is.mime, nullptr);
	EXPECT_TRUE(warnings.empty()) << warnings.front();

	// libmms asks for the header, then for the stream it chose.
	const std::vector<std::string> requests = server.requests_seen();
	ASSERT_EQ(requests.size(), 2u);
	for (const std::string &r : requests)
		EXPECT_EQ(r.rfind("GET /station HTTP/1.0\r\n", 0), 0u) << r;
	EXPECT_NE(requests[1].find("Pragma: xPlayStrm=1\r\n"), std::string::npos) << requests[1];
}

} // namespace
} // namespace qlx
