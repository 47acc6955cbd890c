// fifo_reader.h — reads a named pipe on a thread of its own, as a test's stand-in for the
// program that an output feeds through it.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qlx::test {

// Reads the pipe on a thread of its own until told to stop, `step` bytes at a time with
// a pause after each read, starting after `delay`.
class fifo_reader {
public:
	fifo_reader(const std::string &path, size_t step = 65536,
	            std::chrono::microseconds pause = {}, std::chrono::milliseconds delay = {})
	{
		fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		EXPECT_GE(fd_, 0) << path;
		thread_ = std::thread([this, step, pause, delay] {
			std::this_thread::sleep_for(delay);
			run(step, pause);
		});
	}
	~fifo_reader() { stop(); }

	// Stops reading and returns everything read.
	std::vector<unsigned char> stop()
	{
		if (thread_.joinable()) {
			stop_ = true;
			thread_.join();
			close(fd_);
		}
		const std::lock_guard lock(mutex_);
		return data_;
	}

	size_t size() const
	{
		const std::lock_guard lock(mutex_);
		return data_.size();
	}

private:
	void run(size_t step, std::chrono::microseconds pause)
	{
		std::vector<unsigned char> buffer(step);
		for (;;) {
			pollfd pfd = {fd_, POLLIN, 0};
			poll(&pfd, 1, 10);
			const ssize_t n = read(fd_, buffer.data(), step);
			if (n > 0) {
				const std::lock_guard lock(mutex_);
				data_.insert(data_.end(), buffer.begin(), buffer.begin() + n);
				std::this_thread::sleep_for(pause);
				continue;
			}
			// Nothing now, or no writer: stop only when asked.
			if (stop_)
				return;
			if (n == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	int fd_ = -1;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	mutable std::mutex mutex_;
	std::vector<unsigned char> data_;
};

} // namespace qlx::test
