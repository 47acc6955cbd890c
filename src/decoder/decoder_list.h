// decoder_list.h — the decoder plug-in list, its configuration and the lookups that
// choose a plug-in for a song.
#pragma once
#include <cstdio>

namespace qlx {

struct decoder_plugin;

// A caller's position in a suffix or MIME scan. The decoder thread and the update
// thread scan at the same time, so each scan keeps its own cursor.
struct decoder_plugin_cursor {
	unsigned index = 0;
};

// Start-up and shutdown, main thread. Reads the "decoder" blocks; a block without
// "plugin" is fatal.
void decoder_plugin_init_all();
void decoder_plugin_deinit_all();

// The matching enabled plug-ins in list order, compared without regard to ASCII
// case: next = false starts a new scan (resetting the cursor), next = true goes on
// behind the plug-in returned last. nullptr when the scan is exhausted; a nullptr
// argument returns nullptr and leaves the cursor alone.
const decoder_plugin *decoder_plugin_from_suffix(const char *suffix, bool next,
                                                 decoder_plugin_cursor &cursor);
const decoder_plugin *decoder_plugin_from_mime_type(const char *mime, bool next,
                                                    decoder_plugin_cursor &cursor);

// The first enabled plug-in of exactly that name.
const decoder_plugin *decoder_plugin_from_name(const char *name);

// One line per enabled plug-in: "[name] suffix suffix...". Used by --version.
void decoder_plugin_print_all_decoders(FILE *fp);

// Replaces the built-in plug-in list (nullptr-terminated) until called again with
// nullptr. Takes effect at the next decoder_plugin_init_all; tests only.
void decoder_plugin_replace_list(const decoder_plugin *const *plugins);

} // namespace qlx
