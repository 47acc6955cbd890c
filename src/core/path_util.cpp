// path_util.cpp — home-directory expansion of configured paths.
// Its warnings carry no log domain.
#define G_LOG_DOMAIN nullptr
#include "core/path_util.h"

#include "core/conf.h"
#include "core/free_with.h"

#include <glib.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace qlx {

namespace {

// $HOME first (what the user set up for this process), then the password database.
const char *current_user_home()
{
	const char *home = getenv("HOME");
	// An empty HOME counts as unset; otherwise "~/music" would expand to "/music".
	if (home != nullptr && *home != '\0')
		return home;

	// The effective user id is looked up, so after a switch of user this finds the new user's
	// home. The result points into storage that the next password lookup may overwrite; parsePath
	// copies it at once.
	const struct passwd *pw = getpwuid(geteuid());
	if (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
		return pw->pw_dir;
	return nullptr;
}

} // namespace

char *parsePath(const char *path)
{
	if (path[0] == '/')
		return g_strdup(path);

	if (path[0] != '~') {
		g_warning("\"%s\" is not an absolute path", path);
		return nullptr;
	}

	// `rest` keeps its slash: "~/music" leaves "/music", a lone "~" leaves "". A configured user
	// takes precedence over HOME, and an unknown one is an error with no fallback.
	if (path[1] == '\0' || path[1] == '/') {
		const char *rest = path + 1;
		const char *user = config_get_string(CONF_USER, nullptr);
		if (user != nullptr) {
			const struct passwd *pw = getpwnam(user);
			if (pw == nullptr) {
				g_warning("no such user %s", user);
				return nullptr;
			}
			return g_strconcat(pw->pw_dir, rest, nullptr);
		}

		const char *home = current_user_home();
		if (home == nullptr) {
			g_warning("problems getting home for current user");
			return nullptr;
		}
		return g_strconcat(home, rest, nullptr);
	}

	// "~bob/music" splits into the name "bob" and the rest "/music"; "~bob" has an empty rest.
	const char *slash = strchr(path, '/');
	const char *rest = slash != nullptr ? slash : "";
	const unique_gchar name(
		slash != nullptr ? g_strndup(path + 1, slash - (path + 1)) : g_strdup(path + 1));
	const struct passwd *pw = getpwnam(name.get());
	if (pw == nullptr) {
		g_warning("user \"%s\" not found", name.get());
		return nullptr;
	}
	return g_strconcat(pw->pw_dir, rest, nullptr);
}

} // namespace qlx
