// main.cpp — the daemon's entry point: start-up in a fixed order, the main loop, shutdown.
#define G_LOG_DOMAIN "main"

#include "core/main.h"

#include "archive/archive_list.h"
#include "core/buffer_settings.h"
#include "core/cmdline.h"
#include "core/conf.h"
#include "core/daemon.h"
#include "core/event_pipe.h"
#include "core/idle.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/sig_handlers.h"
#include "db/database.h"
#include "db/dirvec.h"
#include "db/mapper.h"
#include "db/path_charset.h"
#include "db/songvec.h"
#include "db/stats.h"
#include "db/sticker.h"
#include "db/update.h"
#include "db/update_watch.h"
#include "db/tag.h"
#include "decoder/decoder_list.h"
#include "input/input_stream.h"
#include "mixer/volume.h"
#include "output/audio_config.h"
#include "output/output_all.h"
#include "player/decoder_control.h"
#include "player/player_control.h"
#include "db/tag_pool.h"
#include "pcm/normalize.h"
#include "pcm/replay_gain.h"
#include "protocol/client.h"
#include "protocol/command.h"
#include "protocol/listen.h"
#include "protocol/permission.h"
#include "queue/playlist.h"
#include "queue/state_file.h"
#include "queue/stored_playlist.h"
#include "web/http_listener.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <glib.h>

namespace qlx {

namespace {

// Idle flags raised by any thread reach the clients waiting in "idle" as one mask.
void idle_event_emitted()
{
	// The mask can be empty: if a second idle_add sets its flag just before this call but posts
	// its event just after, this call takes both flags and the next one finds 0.
	const unsigned flags = idle_get();
	if (flags != 0) {
		client_manager_idle_add(flags);
	}
}

int run(int argc, char **argv)
{
	// Comes before anything else opens a descriptor, so that 0 is free for /dev/null.
	daemonize_close_stdin();

	// Only the character type category follows the environment; number and date formats stay in
	// the C locale. log_init later gets the console charset from this setting.
	setlocale(LC_CTYPE, "");
	// glib's threading needs no initialisation of its own any more.

	idle_init();
	dirvec_init();
	songvec_init();
	tag_pool_init();
	config_global_init();

	options options;
	GError *error = nullptr;
	if (!parse_cmdline(argc, argv, &options, &error)) {
		g_warning("%s", error->message);
		g_error_free(error);
		return EXIT_FAILURE;
	}

	// Stores the pid file path that daemonize_kill reads, so it must precede the kill check, which
	// never returns.
	daemonize_init(config_get_string(CONF_USER, nullptr),
	               config_get_string(CONF_GROUP, nullptr), config_get_path(CONF_PID_FILE));
	if (options.kill)
		daemonize_kill();

	stats_global_init();
	tag_lib_init();

	log_init(options.verbose, options.std_out);

	// error is still null here, as a failed parse has returned already; glib requires that of an
	// error pointer passed in.
	if (!listen_global_init(&error)) {
		g_warning("%s", error->message);
		g_error_free(error);
		return EXIT_FAILURE;
	}
	if (!http_listener_init(&error)) {
		g_warning("%s", error->message);
		g_error_free(error);
		return EXIT_FAILURE;
	}

	// The log file and the listeners above are set up with the start-up user's rights. Everything
	// below, including creating the pid file, runs as the configured user.
	daemonize_set_user();

	main_task = std::this_thread::get_id();
	main_loop = g_main_loop_new(nullptr, false);
	notify_init(main_notify);
	// Needs to precede the first idle_add: until the pipe exists, event_pipe_emit would write to
	// descriptor -1 and end in g_error.
	event_pipe_init();
	event_pipe_register(PIPE_EVENT_IDLE, idle_event_emitted);

	path_global_init();
	const char *music_dir = config_get_path(CONF_MUSIC_DIR);
	if (music_dir == nullptr)
		music_dir = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC); // may be none
	mapper_init(music_dir, config_get_path(CONF_PLAYLIST_DIR));
	initPermissions();
	playlist_global_init();
	spl_global_init();
	archive_plugin_init_all();
	decoder_plugin_init_all();
	update_global_init();

	bool create_db = false;
	const char *db_file = config_get_path(CONF_DB_FILE);
	if (mapper_has_music_directory()) {
		if (db_file == nullptr)
			g_error("db_file setting missing");
		db_init(db_file);
		// A failed load is not fatal if db_check succeeds: the daemon starts with a cleared
		// database, and create_db requests an update further down.
		if (!db_load(&error)) {
			g_warning("Failed to load database: %s", error->message);
			g_error_free(error);
			// The pointer is used again for sticker_global_init, so it must not keep the freed
			// error.
			error = nullptr;
			if (!db_check())
				return EXIT_FAILURE;
			db_clear();
			create_db = true;
		}
	} else {
		if (db_file != nullptr)
			g_message("Found db_file setting without music_directory - disabling database");
		db_init(nullptr);
	}

	if (!sticker_global_init(config_get_path(CONF_STICKER_FILE), &error))
		g_error("%s", error->message);
	command_init();

	const buffer_settings buffer = buffer_settings_from_config();
	pc_init(buffer.buffer_chunks, buffer.buffered_before_play);

	dc_init();
	volume_init();
	initAudioConfig();
	audio_output_all_init(pc.notify);
	client_manager_init();
	replay_gain_global_init();
	initNormalization();
	input_stream_global_init();

	// daemon() forks and only the calling thread lives on in the child, so a thread that has to
	// survive must start after this line. The pid file receives the child's pid for the same
	// reason.
	daemonize(options.daemon);

	// Follows daemonize so that a failure to detach is still reported on the console; daemon() is
	// told to leave stdout and stderr open.
	setup_log_output(options.std_out);

	initSigHandlers();

	player_create();
	update_watch_global_init();
	// Held back until the process has detached and the player has been created. A result of 0
	// counts as failure and ends the program.
	if (create_db && update_enqueue(nullptr, true) == 0)
		g_error("directory update failed");
	state_file_init(config_get_path(CONF_STATE_FILE));

	config_global_check();

	// Blocks until the loop is told to quit; the code below is the orderly shutdown.
	g_main_loop_run(main_loop);

	g_main_loop_unref(main_loop);
	main_loop = nullptr;

	update_watch_global_finish();
	state_file_finish();
	playerKill();
	client_manager_deinit();
	http_listener_finish();
	listen_global_finish();
	playlist_global_finish();
	// clock() counts processor time, so time spent waiting for the disk is not in the figure:
	// 250000 ticks at 1000000 per second print as 0.25.
	const clock_t db_start = clock();
	db_finish();
	g_debug("db_finish took %f seconds", double(clock() - db_start) / CLOCKS_PER_SEC);
	sticker_global_finish();
	notify_deinit(main_notify);
	// Nothing torn down after this may call idle_add or emit an event, because the write end is
	// closed and reset to -1.
	event_pipe_deinit();
	input_stream_global_finish();
	finishNormalization();
	audio_output_all_finish();
	finishAudioConfig();
	volume_finish();
	mapper_finish();
	path_global_finish();
	finishPermissions();
	dc_deinit();
	pc_deinit();
	command_finish();
	update_global_finish();
	decoder_plugin_deinit_all();
	archive_plugin_deinit_all();
	// From here to idle_deinit the order is the exact reverse of the first five initialisations in
	// run.
	config_global_finish();
	tag_pool_deinit();
	songvec_deinit();
	dirvec_deinit();
	idle_deinit();
	stats_global_finish();
	// Removes the pid file only after the teardown above, so it stays in place while the database
	// is being finished.
	daemonize_finish();
	close_log_files();
	return EXIT_SUCCESS;
}

} // namespace

} // namespace qlx

int main(int argc, char **argv)
{
	return qlx::run(argc, argv);
}
