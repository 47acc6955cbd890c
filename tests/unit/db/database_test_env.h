// database_test_env.h — a database with its file, the main loop's event pipe and idle
// flags, and helpers to build trees from database-file text and to run update jobs.
#pragma once
#include "core/event_pipe.h"
#include "core/idle.h"
#include "core/main.h"
#include "db/database.h"
#include "db/db_file.h"
#include "db/db_hooks.h"
#include "db/directory.h"
#include "db/song.h"
#include "db/stats.h"
#include "db/update.h"
#include "db_test_env.h"
#include "protocol/client_internal.h"
#include "unit/file_text.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qlx::test {

inline void write_text(const std::string &path, std::string_view text)
{
	ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), nullptr))
	        << path;
}

// Dispatches what the default main context has ready until pred() holds; false after
// a generous bound, so that a broken hand-shake fails the test instead of hanging it.
inline bool pump_until(const std::function<bool()> &pred)
{
	for (int i = 0; i < 30000; ++i) {
		while (g_main_context_iteration(nullptr, false)) {
		}
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

// Collects every log message (from any thread) while it exists.
class log_messages {
public:
	log_messages() { old_ = g_log_set_default_handler(handler, this); }
	~log_messages() { g_log_set_default_handler(old_, nullptr); }
	log_messages(const log_messages &) = delete;
	log_messages &operator=(const log_messages &) = delete;

	bool contains(std::string_view text) const { return count(text) > 0; }

	// The messages holding `text`.
	unsigned count(std::string_view text) const
	{
		const std::lock_guard lock(mutex_);
		unsigned n = 0;
		for (const auto &m : messages_)
			n += m.find(text) != std::string::npos;
		return n;
	}

private:
	static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
	{
		auto *self = static_cast<log_messages *>(data);
		const std::lock_guard lock(self->mutex_);
		self->messages_.emplace_back(message);
	}

	mutable std::mutex mutex_;
	std::vector<std::string> messages_;
	GLogFunc old_;
};

// Idle flags delivered through the event pipe since the last take.
inline unsigned &delivered_idle_flags()
{
	static unsigned flags;
	return flags;
}

class database_test : public db_test {
protected:
	void SetUp() override
	{
		db_test::SetUp();
		idle_init();
		event_pipe_init();
		event_pipe_register(PIPE_EVENT_IDLE, [] { delivered_idle_flags() |= idle_get(); });
		delivered_idle_flags() = 0;
		main_task = std::this_thread::get_id();
		stats_global_init();
		// A suite run earlier in this process may have shut the client manager down,
		// which refuses every new client.
		if (client_max_connections == 0)
			client_max_connections = 16;

		const unique_gchar tmp(g_dir_make_tmp("qlx-dbfile-XXXXXX", nullptr));
		ASSERT_NE(tmp, nullptr);
		db_dir = tmp.get();
		db_path = db_dir + "/db";
	}

	void TearDown() override
	{
		db_finish();
		if (update_started)
			update_global_finish();
		db_set_hooks({});
		stats_global_finish();
		event_pipe_deinit();
		idle_deinit();
		remove_tree(db_dir);
		db_test::TearDown();
	}

	// The tree read from database-file text (header included).
	void load_db_text(const std::string &text)
	{
		write_text(db_path, text);
		db_init(db_path.c_str());
		GError *error = nullptr;
		const bool ok = db_load(&error);
		const unique_gerror owned(error);
		ASSERT_TRUE(ok) << error->message;
	}

	void start_update()
	{
		update_global_init();
		update_started = true;
	}

	// Runs a job to its end, with the main loop serving its events.
	unsigned run_update(const char *path = nullptr, bool discard = false)
	{
		const unsigned id = update_enqueue(path, discard);
		EXPECT_NE(id, 0u);
		EXPECT_TRUE(pump_until([] { return isUpdatingDB() == 0; }));
		return id;
	}

	static unsigned take_idle_flags()
	{
		while (g_main_context_iteration(nullptr, false)) {
		}
		const unsigned flags = delivered_idle_flags();
		delivered_idle_flags() = 0;
		return flags;
	}

	std::string db_dir;
	std::string db_path;
	bool update_started = false;
};

inline constexpr std::string_view DB_HEADER =
        "info_begin\nqlx_version: 0.16~git\nfs_charset: UTF-8\ninfo_end\n";

} // namespace qlx::test
