// cmdline.h — the command line, and finding and reading the configuration file.
#pragma once
#include <glib.h>

namespace qlx {

struct options {
	bool kill = false;
	bool daemon = true;
	bool std_out = false; // --stdout or --stderr: log to the console
	bool verbose = false;
};

// False with error_r set when a configuration file failed to load or there were too
// many arguments. Exits itself after --version and on an option parsing failure.
bool parse_cmdline(int argc, char **argv, options *options, GError **error_r);

} // namespace qlx
