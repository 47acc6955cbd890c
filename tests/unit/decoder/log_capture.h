// log_capture.h — every log line of the decoder tests, from any thread, to look for
// the warnings a plug-in gives.
#pragma once
#include <glib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace qlx::test {

// Every log line of any domain, from any thread.
struct log_capture {
	std::mutex mutex;
	std::vector<std::string> lines;

	static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
	{
		auto *self = static_cast<log_capture *>(data);
		const std::lock_guard lock(self->mutex);
		self->lines.emplace_back(message);
	}

	void clear()
	{
		const std::lock_guard lock(mutex);
		lines.clear();
	}

	bool has(const std::string &line)
	{
		const std::lock_guard lock(mutex);
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	}

	bool has_text(const std::string &text)
	{
		const std::lock_guard lock(mutex);
		for (const std::string &l : lines)
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}
};

} // namespace qlx::test
