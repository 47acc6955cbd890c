// static_files.h — the web client's page, built into the daemon from web/.
#pragma once
#include <cstddef>
#include <string_view>

namespace qlx {

struct web_file {
	const char *path; // "/index.html"
	const char *content_type;
	const unsigned char *data;
	size_t size;
};

// The generated table; ends with an entry whose path is nullptr.
extern const web_file web_files[];

// Compares the request path, still percent-encoded, with the table's names only: no
// request is ever mapped onto the file system. "/" is the page itself.
const web_file *web_file_lookup(std::string_view path);

} // namespace qlx
