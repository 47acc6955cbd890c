// free_with.h — turns a C free function into a deleter, so owned C handles free themselves.
#pragma once
#include <glib.h>

#include <cstdio>
#include <memory>

namespace qlx {

template <auto fn>
struct free_with {
	template <typename T>
	void operator()(T *p) const noexcept
	{
		fn(p);
	}
};

using unique_gerror = std::unique_ptr<GError, free_with<g_error_free>>;
using unique_gchar = std::unique_ptr<char, free_with<g_free>>;
using unique_file = std::unique_ptr<FILE, free_with<fclose>>;

} // namespace qlx
