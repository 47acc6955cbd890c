// idle.cpp — the process-wide mask of changed-state flags.
#define G_LOG_DOMAIN "idle"
#include "core/idle.h"

#include "core/event_pipe.h"

#include <cassert>
#include <mutex>
#include <optional>

namespace qlx {

namespace {

// Exists between idle_init and idle_deinit; never held together with the event-pipe
// mutex.
std::optional<std::mutex> idle_mutex;
unsigned idle_flags; // guarded by idle_mutex

constexpr const char *idle_names[] = {
	"database", "stored_playlist", "playlist", "player", "mixer",
	"output",   "options",         "sticker",  "update", nullptr,
};

} // namespace

void idle_init()
{
	assert(!idle_mutex.has_value());

	idle_mutex.emplace();
	idle_flags = 0;
}

void idle_deinit()
{
	assert(idle_mutex.has_value());

	idle_mutex.reset();
}

void idle_add(unsigned flags)
{
	assert(flags != 0);
	assert(idle_mutex.has_value());

	{
		std::lock_guard lock(*idle_mutex);
		idle_flags |= flags;
	}

	event_pipe_emit(PIPE_EVENT_IDLE);
}

unsigned idle_get()
{
	assert(idle_mutex.has_value());

	std::lock_guard lock(*idle_mutex);
	const unsigned flags = idle_flags;
	idle_flags = 0;
	return flags;
}

const char *const *idle_get_names()
{
	return idle_names;
}

} // namespace qlx
