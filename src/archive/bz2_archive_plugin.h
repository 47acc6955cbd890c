// bz2_archive_plugin.h — archive plug-in "bz2": a bzip2 file is an archive of one member,
// named like the file without ".bz2", read by decompressing it with libbz2.
#pragma once

namespace qlx {

struct archive_plugin;

extern const archive_plugin bz2_archive_plugin;

} // namespace qlx
