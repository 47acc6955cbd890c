// static_files.cpp — looking up the built-in page files by request path.
#include "web/static_files.h"

namespace qlx {

const web_file *web_file_lookup(std::string_view path)
{
	if (path == "/")
		path = "/index.html";

	for (const web_file *f = web_files; f->path != nullptr; ++f)
		if (path == f->path)
			return f;
	return nullptr;
}

} // namespace qlx
