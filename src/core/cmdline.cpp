// cmdline.cpp — the command line, and finding and reading the configuration file.
#define G_LOG_DOMAIN "cmdline"

#include "core/cmdline.h"

#include "archive/archive_list.h"
#include "core/conf.h"
#include "core/free_with.h"
#include "core/log.h"
#include "decoder/decoder_list.h"
#include "output/output_list.h"
#include "protocol/ls.h"

#include <cstdio>
#include <cstdlib>
#include <glib.h>

namespace qlx {

namespace {

GQuark cmdline_quark()
{
	return g_quark_from_static_string("cmdline");
}

using unique_option_context = std::unique_ptr<GOptionContext, free_with<g_option_context_free>>;

// Prints the build's plug-in lists to stdout and ends the process, so the caller never regains
// control. The decoder and archive lists are each printed after their init call; the output and
// protocol lists are printed without one.
[[noreturn]] void version()
{
	puts("qlx (QLX: Quillo) 0.16~git ");
	puts("");
	puts("Copyright (C) 2026 The qlx developers");
	puts("This is free software, licensed under the GNU General Public License version 2 "
	     "or later.");
	puts("");
	puts("Supported decoders:");
	puts("");
	decoder_plugin_init_all();
	decoder_plugin_print_all_decoders(stdout);

	puts("\nSupported outputs:\n");
	audio_output_plugin_print_all_types(stdout);

	puts("\nSupported archives:\n");
	archive_plugin_init_all();
	archive_plugin_print_all_suffixes(stdout);

	puts("\nSupported protocols:\n");
	print_supported_uri_schemes_to_fp(stdout);

	exit(EXIT_SUCCESS);
}

// The candidates tried, in order, when no path is given.
bool read_default_config(GError **error_r)
{
	const char *home = g_get_home_dir();
	// Every path is built before the first test, and the array's owners free them all on either
	// return.
	const unique_gchar candidates[] = {
	        unique_gchar(g_build_filename(home, ".qlxconf", nullptr)),
	        unique_gchar(g_build_filename(home, ".qlx", "qlx.conf", nullptr)),
	        unique_gchar(g_strdup("/share/Apps/qlx/etc/qlx.conf")),
	};

	// The test follows symbolic links, so a link to a regular file is accepted, while a directory
	// of that name is passed over.
	for (const auto &path : candidates)
		if (g_file_test(path.get(), G_FILE_TEST_IS_REGULAR))
			// A broken file is reported, not skipped for the next one.
			return config_read_file(path.get(), error_r);

	// Finding no file counts as success: the settings table stays empty and its getters fall back
	// to their defaults.
	return true;
}

} // namespace

bool parse_cmdline(int argc, char **argv, options *options, GError **error_r)
{
	*options = {};

	// These are gboolean, an int, because GLib stores a whole gboolean through each entry's
	// pointer; the address of a one-byte bool would let it overwrite neighbouring memory.
	gboolean option_kill = false, option_no_config = false, option_no_daemon = false,
	         option_stdout = false, option_verbose = false, option_version = false;

	// --stdout and --stderr set the same flag.
	const GOptionEntry entries[] = {
	        {"kill", 0, 0, G_OPTION_ARG_NONE, &option_kill,
	         "kill the currently running qlx session", nullptr},
	        {"no-config", 0, 0, G_OPTION_ARG_NONE, &option_no_config, "don't read from config",
	         nullptr},
	        {"no-daemon", 0, 0, G_OPTION_ARG_NONE, &option_no_daemon,
	         "don't detach from console", nullptr},
	        {"stdout", 0, 0, G_OPTION_ARG_NONE, &option_stdout, nullptr, nullptr},
	        {"stderr", 0, 0, G_OPTION_ARG_NONE, &option_stdout, "print messages to stderr",
	         nullptr},
	        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &option_verbose, "verbose logging", nullptr},
	        {"version", 'V', 0, G_OPTION_ARG_NONE, &option_version, "print version number",
	         nullptr},
	        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
	};

	unique_option_context context(g_option_context_new("[path/to/qlx.conf]"));
	g_option_context_add_main_entries(context.get(), entries, nullptr);
	g_option_context_set_summary(context.get(), "Quillo - a daemon for playing music.");

	GError *error = nullptr;
	// GLib removes the options it recognises from argv and lowers argc, leaving the program name
	// and the plain arguments. With "qlx --verbose my.conf", argc drops from 3 to 2 and argv[1] is
	// "my.conf", which the checks on argc below depend on.
	if (!g_option_context_parse(context.get(), &argc, &argv, &error))
		g_error("option parsing failed: %s\n", error->message);
	context.reset();

	options->kill = option_kill;
	options->std_out = option_stdout;
	options->verbose = option_verbose;

	if (option_version)
		version();

	// Must precede the configuration step, which already emits debug messages.
	log_early_init(options->verbose);

	options->daemon = !option_no_daemon;

	// Takes precedence over a path: remaining arguments are neither read nor counted, so
	// "--no-config a b" succeeds.
	if (option_no_config) {
		g_debug("Ignoring config, using daemon defaults\n");
		return true;
	}

	if (argc == 2)
		return config_read_file(argv[1], error_r);
	if (argc > 2) {
		g_set_error(error_r, cmdline_quark(), 0, "too many arguments");
		return false;
	}

	return read_default_config(error_r);
}

} // namespace qlx
