// permission.cpp — passwords and default permissions from the configuration.
#define G_LOG_DOMAIN "permission"
#include "protocol/permission.h"

#include "core/conf.h"

#include <glib.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qlx {

namespace {

// Turns the configured passwords and default permissions into bit masks and keeps them in two
// file-wide variables, a map and a default mask. initPermissions fills both and finishPermissions
// resets them to an empty map and full rights. The lookups in between read them without a lock, so
// neither setup nor teardown may overlap a lookup.
constexpr char PERMISSION_PASSWORD_CHAR = '@';
constexpr char PERMISSION_SEPARATOR = ',';

// password → mask; the passwords themselves never reach the log.
std::unordered_map<std::string, unsigned> permission_passwords;
unsigned permission_default = PERMISSION_ALL;

unsigned parse_permission_word(std::string_view word)
{
	static constexpr struct {
		const char *word;
		unsigned mask;
	} words[] = {
	        {"read", PERMISSION_READ},
	        {"add", PERMISSION_ADD},
	        {"control", PERMISSION_CONTROL},
	        {"admin", PERMISSION_ADMIN},
	};

	for (const auto &w : words)
		if (word == w.word)
			return w.mask;

	// g_error ends the process, which is why no return follows. The precision bounds the output
	// because the word may be a slice of a longer list with no terminator of its own.
	g_error("unknown permission \"%.*s\"", static_cast<int>(word.size()), word.data());
}

unsigned parse_permission_list(std::string_view list)
{
	// An empty list grants nothing. Without this test the empty word would reach
	// parse_permission_word and be fatal, as it is after a trailing comma in "read,".
	if (list.empty())
		return PERMISSION_NONE;

	unsigned mask = PERMISSION_NONE;
	for (;;) {
		const auto comma = list.find(PERMISSION_SEPARATOR);
		// Without a comma the length is npos, which takes the whole rest. "read,admin" gives 0x1 |
		// 0x8 = 0x9.
		mask |= parse_permission_word(list.substr(0, comma));
		if (comma == std::string_view::npos)
			return mask;
		list.remove_prefix(comma + 1);
	}
}

} // namespace

void initPermissions()
{
	permission_passwords.clear();
	permission_default = PERMISSION_ALL;

	const config_param *param = config_get_param(CONF_PASSWORD);
	if (param != nullptr) {
		// One configured password is enough to take all rights from the default mask, unless the
		// setting read below grants some.
		permission_default = PERMISSION_NONE;

		do {
			const std::string_view value = param->value;
			const auto at = value.find(PERMISSION_PASSWORD_CHAR);
			// The value holds a secret: name only what is missing and where.
			if (at == std::string_view::npos)
				g_error("\"%c\" not found in password string, line %i",
				        PERMISSION_PASSWORD_CHAR, param->line);

			// The first '@' splits the value, so a password cannot contain one. A password listed
			// twice keeps the later mask.
			permission_passwords.insert_or_assign(
			        std::string(value.substr(0, at)),
			        parse_permission_list(value.substr(at + 1)));
		} while ((param = config_get_next_param(CONF_PASSWORD, param)) != nullptr);
	}

	param = config_get_param(CONF_DEFAULT_PERMS);
	if (param != nullptr)
		permission_default = parse_permission_list(param->value);
}

void finishPermissions()
{
	permission_passwords.clear();
	permission_default = PERMISSION_ALL;
}

int getPermissionFromPassword(const char *password, unsigned *permission_r)
{
	const auto i = permission_passwords.find(password);
	if (i == permission_passwords.end())
		return -1;

	*permission_r = i->second;
	return 0;
}

unsigned getDefaultPermissions()
{
	return permission_default;
}

} // namespace qlx
