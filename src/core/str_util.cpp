// str_util.cpp — string helpers shared by the plug-in registries.
#define G_LOG_DOMAIN "str_util"
#include "core/str_util.h"

#include <glib.h>

namespace qlx {

bool stringFoundInStringArray(const char *const *array, const char *text)
{
	if (array == nullptr)
		return false;

	for (; *array != nullptr; ++array)
		if (g_ascii_strcasecmp(*array, text) == 0)
			return true;
	return false;
}

} // namespace qlx
