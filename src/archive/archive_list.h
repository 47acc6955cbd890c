// archive_list.h — the archive plug-in list: start-up, shutdown and lookup by suffix.
#pragma once
#include <cstdio>

struct stat;

namespace qlx {

struct archive_plugin;

// Main thread, at start-up and shutdown; the enabled flags are read-only in between.
void archive_plugin_init_all();
void archive_plugin_deinit_all();

// The first enabled plug-in claiming the suffix (ASCII case ignored); nullptr for a
// nullptr suffix or when none claims it.
const archive_plugin *archive_plugin_from_suffix(const char *suffix);

// True when `path` names a member inside an archive file that an enabled plug-in claims:
// it runs through that regular file, and so does not exist for stat itself. *st_r,
// when given, is then the archive file's status.
bool archive_member_stat(const char *path, struct stat *st_r = nullptr);

// Every suffix of every enabled plug-in followed by a blank, then a newline.
void archive_plugin_print_all_suffixes(FILE *fp);

} // namespace qlx
