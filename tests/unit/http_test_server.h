// http_test_server.h — a scripted HTTP server on loopback for tests of the network inputs.
// Each path answers with a chosen status line, headers and body; ranges are honoured or
// ignored; a response can stall or break off part-way. Every request is recorded.
//
//	http_test_server server;
//	server.route("/radio", {.status = "ICY 200 OK", .headers = {"icy-metaint: 8192"},
//	                        .body = icy_interleave(audio, 8192, {"StreamTitle='A';"})});
//	input_stream_open(&is, server.url("/radio").c_str());
//	server.requests();   // what arrived, one string per request
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlx::test {

struct http_response {
	std::string status = "HTTP/1.1 200 OK";
	std::vector<std::string> headers = {}; // "Name: value", without line ends
	std::string body = {};
	bool content_length = true; // send "Content-Length" (of what this request gets)
	bool ranges = false;        // honour "Range: bytes=N-" (with "Accept-Ranges" sent)
	size_t stall_after = std::string::npos; // send this much of the body, then hold
	size_t close_after = std::string::npos; // send this much of the body, then hang up
	unsigned bytes_per_second = 0;          // 0: as fast as the socket takes it
};

// `audio` with an ICY metadata block after every `metaint` bytes: the next text of
// `titles` (an empty text gives a length byte 0), then length bytes 0 once they run out.
inline std::string icy_interleave(const std::string &audio, size_t metaint,
                                  const std::vector<std::string> &titles)
{
	std::string wire;
	size_t next = 0;
	for (size_t pos = 0; pos < audio.size(); pos += metaint) {
		wire.append(audio, pos, metaint);
		if (pos + metaint > audio.size())
			break;
		const std::string text = next < titles.size() ? titles[next++] : std::string();
		const size_t blocks = (text.size() + 15) / 16;
		wire.push_back(char(blocks));
		wire.append(text);
		wire.append(blocks * 16 - text.size(), '\0');
	}
	return wire;
}

class http_test_server {
public:
	http_test_server()
	{
		listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(addr);
		if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
		    listen(listen_fd_, 16) != 0 ||
		    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
			return;
		port_ = ntohs(addr.sin_port);
		acceptor_ = std::thread([this] { accept_loop(); });
	}

	~http_test_server()
	{
		stopping_ = true;
		release();
		if (acceptor_.joinable())
			acceptor_.join();
		close(listen_fd_);
		std::vector<std::thread> workers;
		{
			std::lock_guard lock(mutex_);
			workers.swap(workers_);
		}
		for (auto &t : workers)
			t.join();
	}

	http_test_server(const http_test_server &) = delete;
	http_test_server &operator=(const http_test_server &) = delete;

	unsigned port() const { return port_; }
	std::string url(const std::string &path) const
	{
		return "http://127.0.0.1:" + std::to_string(port_) + path;
	}

	// Answers requests for `path` (the request target, also an absolute URL's path and
	// query, as a proxy sees it) with `response`; unknown paths get 404.
	void route(const std::string &path, http_response response)
	{
		std::lock_guard lock(mutex_);
		routes_[path] = std::move(response);
	}

	// Every request so far: its request line and headers, as received.
	std::vector<std::string> requests() const
	{
		std::lock_guard lock(mutex_);
		return requests_;
	}

	// Lets stalled responses go on.
	void release()
	{
		std::lock_guard lock(mutex_);
		released_ = true;
		cond_.notify_all();
	}

private:
	void accept_loop()
	{
		while (!stopping_) {
			pollfd p{listen_fd_, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				continue;
			std::lock_guard lock(mutex_);
			workers_.emplace_back([this, fd] {
				serve(fd);
				close(fd);
			});
		}
	}

	// The request head, or empty when the peer went away.
	std::string read_head(int fd)
	{
		std::string head;
		char c;
		while (head.find("\r\n\r\n") == std::string::npos) {
			pollfd p{fd, POLLIN, 0};
			if (stopping_ || poll(&p, 1, 50) < 0)
				return {};
			if ((p.revents & (POLLIN | POLLHUP)) == 0)
				continue;
			if (read(fd, &c, 1) != 1)
				return {};
			head.push_back(c);
		}
		return head;
	}

	bool send_all(int fd, const char *data, size_t length)
	{
		while (length > 0) {
			const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
			if (n <= 0)
				return false;
			data += n;
			length -= size_t(n);
		}
		return true;
	}

	void serve(int fd)
	{
		// One request per connection: every response ends with "Connection: close".
		const std::string head = read_head(fd);
		if (head.empty())
			return;

		std::string target = head.substr(0, head.find("\r\n"));
		target = target.substr(target.find(' ') + 1);
		target = target.substr(0, target.find(' '));
		if (const size_t scheme = target.find("://"); scheme != std::string::npos) {
			const size_t slash = target.find('/', scheme + 3);
			target = slash != std::string::npos ? target.substr(slash) : "/";
		}

		http_response r;
		{
			std::lock_guard lock(mutex_);
			requests_.push_back(head);
			const auto it = routes_.find(target);
			if (it == routes_.end())
				r = {.status = "HTTP/1.1 404 Not Found", .body = "not found"};
			else
				r = it->second;
		}

		size_t from = 0;
		std::string status = r.status;
		std::vector<std::string> headers = r.headers;
		if (r.ranges) {
			headers.push_back("Accept-Ranges: bytes");
			const size_t range = head.find("\r\nRange: bytes=");
			if (range != std::string::npos) {
				from = std::stoul(head.substr(range + 15));
				status = "HTTP/1.1 206 Partial Content";
				headers.push_back("Content-Range: bytes " + std::to_string(from) +
				                  "-" + std::to_string(r.body.size() - 1) + "/" +
				                  std::to_string(r.body.size()));
			}
		}
		from = std::min(from, r.body.size());
		if (r.content_length)
			headers.push_back("Content-Length: " +
			                  std::to_string(r.body.size() - from));
		headers.push_back("Connection: close");

		std::string out = status + "\r\n";
		for (const auto &h : headers)
			out += h + "\r\n";
		out += "\r\n";
		if (!send_all(fd, out.data(), out.size()))
			return;

		const std::string body = r.body.substr(from);
		const size_t stop = std::min({body.size(), r.stall_after, r.close_after});
		const size_t piece = r.bytes_per_second > 0 ? std::max(1u, r.bytes_per_second / 20)
		                                            : body.size();
		for (size_t pos = 0; pos < stop && !stopping_; pos += piece) {
			if (!send_all(fd, body.data() + pos, std::min(piece, stop - pos)))
				return;
			if (r.bytes_per_second > 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}

		if (stop == r.stall_after && stop < body.size()) {
			std::unique_lock lock(mutex_);
			cond_.wait(lock, [&] { return released_ || stopping_.load(); });
			lock.unlock();
			send_all(fd, body.data() + stop, body.size() - stop);
		}
		shutdown(fd, SHUT_WR);
		// Let the client read everything before the socket closes.
		char c;
		pollfd p{fd, POLLIN, 0};
		while (!stopping_ && poll(&p, 1, 50) >= 0 &&
		       ((p.revents & POLLIN) == 0 || read(fd, &c, 1) > 0))
			;
	}

	int listen_fd_ = -1;
	unsigned port_ = 0;
	std::atomic<bool> stopping_{false};
	std::thread acceptor_;

	mutable std::mutex mutex_; // guards everything below
	std::condition_variable cond_;
	std::map<std::string, http_response> routes_;
	std::vector<std::string> requests_;
	std::vector<std::thread> workers_;
	bool released_ = false;
};

} // namespace qlx::test
