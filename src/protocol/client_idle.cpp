// client_idle.cpp — "idle": clients waiting for change notifications.
#define G_LOG_DOMAIN "client"
#include "protocol/client_internal.h"

#include "core/idle.h"
#include "protocol/command.h"

#include <cassert>

namespace qlx {

void client_idle_notify(client *client)
{
	assert(client->idle_waiting);
	assert(client->idle_flags != 0);

	const unsigned flags = client->idle_flags;
	client->idle_flags = 0;
	client->idle_waiting = false;

	// Raised flags that nobody subscribed to are dropped with the rest.
	const char *const *const names = idle_get_names();
	for (unsigned i = 0; names[i] != nullptr; ++i)
		if ((flags & client->idle_subscriptions & (1u << i)) != 0)
			client_printf(client, "changed: %s\n", names[i]);

	command_success(client);
	g_timer_start(client->last_activity.get());
}

bool client_idle_wait(client *client, unsigned flags)
{
	assert(!client->idle_waiting);

	client->idle_waiting = true;
	client->idle_subscriptions = flags;

	if ((client->idle_flags & flags) == 0)
		return false;

	client_idle_notify(client);
	return true;
}

void client_manager_idle_add(unsigned flags)
{
	assert(flags != 0);

	for (client *const client : clients) {
		if (client_is_expired(client))
			continue;

		client->idle_flags |= flags;
		if (!client->idle_waiting || (client->idle_flags & client->idle_subscriptions) == 0)
			continue;

		const bool had_deferred = !client->deferred_send.empty();
		client_idle_notify(client);
		client_write_output(client);

		// Outside its event handlers the client still watches for input; what the socket
		// did not take now would wait for the peer's next line, which a client waiting
		// for this answer never sends.
		if (!had_deferred && !client_is_expired(client) && !client->deferred_send.empty())
			client_watch_output(client);
	}
}

} // namespace qlx
