// update_watch.cpp — "auto_update": inotify watches on the database's directories, the
// settling of event bursts into few update jobs, and the rescan by modification times of
// the directories that could not be watched.
#define G_LOG_DOMAIN "update"
#include "db/update_watch.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "core/uri.h"
#include "db/database.h"
#include "db/directory.h"
#include "db/dirvec.h"
#include "db/mapper.h"
#include "db/path_charset.h"
#include "db/update.h"
#include "decoder/decoder_list.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlx {

namespace {

// A burst is taken as over once no event came for this long, so a file still being
// copied is read once, whole.
constexpr gint64 settle_us = 1000 * 1000;
// More changed entries than this in one directory make one job for the directory.
constexpr size_t names_per_directory = 8;
// More jobs than this are merged into jobs for their parents.
constexpr size_t jobs_max = 8;

constexpr uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

// What changed in one directory since the last jobs were started.
struct dir_changes {
	bool whole = false;          // the directory (or entry) itself is to be updated
	std::set<std::string> names; // UTF-8 names of changed entries
};

// All of it main thread only.
struct watch_state {
	bool enabled = false;
	int fd = -1;
	guint io_source = 0;
	guint settle_source = 0;
	guint poll_source = 0;

	unsigned max_depth = UINT_MAX;
	unsigned interval_s = 60;
	size_t max_watches = SIZE_MAX; // below the system's limit, for tests

	// One inode may be reached by several paths (a followed link), so a watch descriptor
	// stands for a list of database paths.
	std::unordered_map<int, std::vector<std::string>> paths_by_wd;
	std::map<std::string, int> wd_by_path;
	// Directories without a watch, with the modification time (ns) last seen.
	std::map<std::string, int64_t> unwatched;
	bool warned = false;

	std::map<std::string, dir_changes> changes;
	bool overflow = false;
	gint64 last_event_us = 0;
};

watch_state w;

std::string child_path(const std::string &parent, std::string_view name)
{
	return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

unsigned path_depth(const std::string &path)
{
	return path.empty() ? 0 : 1 + unsigned(std::count(path.begin(), path.end(), '/'));
}

bool in_subtree(const std::string &path, const std::string &top)
{
	return top.empty() || path == top ||
	       (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
	        path[top.size()] == '/');
}

std::string parent_path(const std::string &path)
{
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

unique_gchar path_fs(const std::string &path)
{
	return unique_gchar(map_uri_fs(path.c_str()));
}

int64_t mtime_ns(const struct stat &st)
{
	return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

gboolean poll_tick(gpointer);

void arm_poll()
{
	if (w.poll_source == 0 && !w.unwatched.empty())
		w.poll_source = g_timeout_add_seconds(w.interval_s, poll_tick, nullptr);
}

void disarm_poll_if_idle()
{
	if (w.poll_source != 0 && w.unwatched.empty()) {
		g_source_remove(w.poll_source);
		w.poll_source = 0;
	}
}

// A directory that could not be watched is rescanned by the fallback instead.
void add_unwatched(const std::string &path, const char *fs)
{
	struct stat st;
	w.unwatched[path] = stat(fs, &st) == 0 ? mtime_ns(st) : 0;
	arm_poll();
}

// False when the directory is left to the fallback for want of watches.
bool add_watch(const std::string &path)
{
	if (path_depth(path) > w.max_depth || w.wd_by_path.count(path) != 0)
		return true;

	const unique_gchar fs = path_fs(path);
	if (fs == nullptr)
		return true;

	int wd = -1;
	int error = ENOSPC;
	if (w.fd >= 0 && w.wd_by_path.size() < w.max_watches) {
		wd = inotify_add_watch(w.fd, fs.get(), watch_mask);
		error = errno;
	}
	if (wd < 0) {
		if (w.fd < 0 || error == ENOSPC || error == ENOMEM) {
			add_unwatched(path, fs.get());
			return false;
		}
		return true; // gone again, or not readable: the update decides about it
	}

	auto &paths = w.paths_by_wd[wd];
	if (std::find(paths.begin(), paths.end(), path) == paths.end())
		paths.push_back(path);
	w.wd_by_path[path] = wd;
	w.unwatched.erase(path);
	return true;
}

void remove_watch(std::map<std::string, int>::iterator i)
{
	const int wd = i->second;
	auto p = w.paths_by_wd.find(wd);
	if (p != w.paths_by_wd.end()) {
		std::erase(p->second, i->first);
		if (p->second.empty()) {
			inotify_rm_watch(w.fd, wd); // fails harmlessly when the kernel dropped it
			w.paths_by_wd.erase(p);
		}
	}
	w.wd_by_path.erase(i);
}

// The watches of `top` and everything below it.
void remove_subtree(const std::string &top)
{
	for (auto i = w.wd_by_path.lower_bound(top);
	     i != w.wd_by_path.end() && in_subtree(i->first, top);)
		remove_watch(i++);

	for (auto i = w.unwatched.lower_bound(top);
	     i != w.unwatched.end() && in_subtree(i->first, top);)
		i = w.unwatched.erase(i);
	disarm_poll_if_idle();
}

// A directory that appeared: watched at once, with the real directories already in it,
// so that nothing created inside before the update reaches it goes unseen. Links are
// left to the update, which applies the link settings; the watches follow its tree.
void watch_new_tree(const std::string &path)
{
	if (path_depth(path) > w.max_depth || !add_watch(path) ||
	    path_depth(path) == w.max_depth)
		return;

	const unique_gchar fs = path_fs(path);
	DIR *dir = fs != nullptr ? opendir(fs.get()) : nullptr;
	if (dir == nullptr)
		return;

	std::vector<std::string> subdirs;
	while (const dirent *ent = readdir(dir)) {
		if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN)
			continue;
		if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0 ||
		    strchr(ent->d_name, '\n') != nullptr)
			continue;

		struct stat st;
		if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 ||
		    !S_ISDIR(st.st_mode))
			continue;

		const unique_gchar name(fs_charset_to_utf8(ent->d_name));
		if (name != nullptr)
			subdirs.push_back(child_path(path, name.get()));
	}
	closedir(dir);

	for (const auto &sub : subdirs)
		watch_new_tree(sub);
}

void warn_unwatched()
{
	if (w.warned || w.unwatched.empty())
		return;
	w.warned = true;

	if (w.fd < 0)
		g_warning("auto_update: inotify is not available; %zu directories are "
		          "rescanned every %u seconds instead",
		          w.unwatched.size(), w.interval_s);
	else
		g_warning("auto_update: the inotify watch limit is reached; %zu directories are "
		          "not watched and are rescanned every %u seconds instead",
		          w.unwatched.size(), w.interval_s);
}

void collect_directories(const directory *dir, unsigned depth, std::set<std::string> &out)
{
	if (dir->device == DEVICE_CONTAINER)
		return;
	out.emplace(directory_is_root(dir) ? "" : dir->path);
	if (depth >= w.max_depth)
		return;
	for (uint32_t i = 0; i < dir->children.nr; ++i)
		collect_directories(dirvec_get(&dir->children, i), depth + 1, out);
}

bool is_directory_on_disk(const std::string &path)
{
	const unique_gchar fs = path_fs(path);
	struct stat st;
	return fs != nullptr && stat(fs.get(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The watches of the part of the tree below `top` brought in line with the database:
// every directory of it watched, and those it no longer holds that are gone from the
// disk too unwatched (a new one whose job is still waiting keeps its watch).
void resync(const std::string &top)
{
	std::set<std::string> dirs;
	{
		const auto lock = db_lock();
		if (const directory *d = db_get_directory(top.c_str()); d != nullptr)
			collect_directories(d, path_depth(top), dirs);
	}

	for (const auto &path : dirs)
		add_watch(path);

	for (auto i = w.wd_by_path.lower_bound(top);
	     i != w.wd_by_path.end() && in_subtree(i->first, top);) {
		auto next = std::next(i);
		if (dirs.count(i->first) == 0 && !is_directory_on_disk(i->first))
			remove_watch(i);
		i = next;
	}
	for (auto i = w.unwatched.lower_bound(top);
	     i != w.unwatched.end() && in_subtree(i->first, top);) {
		if (dirs.count(i->first) == 0 && !is_directory_on_disk(i->first))
			i = w.unwatched.erase(i);
		else
			++i;
	}
	disarm_poll_if_idle();
	warn_unwatched();
}

/* from changes to jobs */

gboolean settle_tick(gpointer);

void arm_settle()
{
	if (w.settle_source == 0)
		w.settle_source = g_timeout_add(unsigned(settle_us / 1000), settle_tick, nullptr);
}

void note_change(const std::string &dir, const std::string *name)
{
	dir_changes &c = w.changes[dir];
	if (name == nullptr)
		c.whole = true;
	else
		c.names.insert(*name);
	w.last_event_us = g_get_monotonic_time();
	arm_settle();
}

// The fewest paths that cover every change: a directory with many changed entries as
// one, and when there are still too many, the deepest lifted to their parents.
std::vector<std::string> merge_targets()
{
	std::set<std::string> targets;
	for (const auto &[dir, c] : w.changes) {
		if (c.whole || c.names.size() > names_per_directory) {
			targets.insert(dir);
			continue;
		}
		for (const auto &name : c.names)
			targets.insert(child_path(dir, name));
	}

	const auto drop_covered = [&targets] {
		// Sorted, a covering path comes right before what it covers.
		for (auto i = targets.begin(); i != targets.end();) {
			auto next = std::next(i);
			while (next != targets.end() && in_subtree(*next, *i))
				next = targets.erase(next);
			i = next;
		}
	};
	drop_covered();

	while (targets.size() > jobs_max) {
		unsigned deepest = 0;
		for (const auto &t : targets)
			deepest = std::max(deepest, path_depth(t));

		std::set<std::string> lifted;
		for (const auto &t : targets)
			lifted.insert(path_depth(t) == deepest ? parent_path(t) : t);
		targets = std::move(lifted);
		drop_covered();
	}

	return {targets.begin(), targets.end()};
}

void start_jobs()
{
	std::vector<std::string> targets;
	if (w.overflow)
		targets.emplace_back(); // events were lost: everything
	else
		targets = merge_targets();
	w.overflow = false;
	w.changes.clear();

	for (size_t i = 0; i < targets.size(); ++i) {
		const std::string &t = targets[i];
		if (update_enqueue(t.empty() ? nullptr : t.c_str(), false) != 0)
			continue;

		// The update queue is full: the rest waits for another round.
		for (; i < targets.size(); ++i)
			w.changes[targets[i]].whole = true;
		w.last_event_us = g_get_monotonic_time();
		arm_settle();
		return;
	}
}

gboolean settle_tick(gpointer)
{
	w.settle_source = 0;
	const gint64 quiet = g_get_monotonic_time() - w.last_event_us;
	if (quiet < settle_us) {
		w.settle_source = g_timeout_add(unsigned((settle_us - quiet) / 1000) + 1,
		                                settle_tick, nullptr);
		return G_SOURCE_REMOVE;
	}

	start_jobs();
	return G_SOURCE_REMOVE;
}

// Whether a change of `name` in `dir` can matter to the database: music files,
// directories and links, and whatever the database already holds under that name.
// Other files (the database file itself, a copy's temporary file) start no job.
bool may_matter(const std::string &dir, const std::string &name, uint32_t mask)
{
	if (mask & IN_ISDIR)
		return true;

	decoder_plugin_cursor cursor;
	if (decoder_plugin_from_suffix(uri_get_suffix(name.c_str()), false, cursor) != nullptr)
		return true;

	const std::string path = child_path(dir, name);
	if (const unique_gchar fs = path_fs(path); fs != nullptr) {
		struct stat st;
		if (lstat(fs.get(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
			return true;
	}

	const auto lock = db_lock();
	directory *root = db_get_root();
	return directory_lookup_directory(root, path.c_str()) != nullptr ||
	       directory_lookup_song(root, path.c_str()) != nullptr;
}

void handle_event(const inotify_event &ev)
{
	if (ev.mask & IN_Q_OVERFLOW) {
		g_debug("auto_update: events were lost, updating everything");
		w.overflow = true;
		w.last_event_us = g_get_monotonic_time();
		arm_settle();
		return;
	}

	const auto p = w.paths_by_wd.find(ev.wd);
	if (p == w.paths_by_wd.end())
		return;

	if (ev.mask & IN_IGNORED) {
		// The kernel dropped the watch (its directory is gone).
		for (const auto &path : p->second)
			w.wd_by_path.erase(path);
		w.paths_by_wd.erase(p);
		return;
	}

	if (ev.len == 0 || ev.name[0] == '\0' || strchr(ev.name, '\n') != nullptr)
		return;
	const unique_gchar name_utf8(fs_charset_to_utf8(ev.name));
	if (name_utf8 == nullptr)
		return;
	const std::string name(name_utf8.get());

	// Copied, as watching a new directory may change the list.
	const std::vector<std::string> dirs = p->second;
	for (const auto &dir : dirs) {
		if (!may_matter(dir, name, ev.mask))
			continue;

		const std::string path = child_path(dir, name);
		if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_DELETE | IN_MOVED_FROM)))
			remove_subtree(path);
		if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)))
			watch_new_tree(path);
		note_change(dir, &name);
	}
}

gboolean inotify_readable(gint fd, GIOCondition, gpointer)
{
	alignas(inotify_event) char buffer[16384];
	for (;;) {
		const ssize_t n = read(fd, buffer, sizeof(buffer));
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n;) {
			const auto *ev = reinterpret_cast<const inotify_event *>(buffer + i);
			handle_event(*ev);
			i += ssize_t(sizeof(inotify_event) + ev->len);
		}
	}
	warn_unwatched();
	return G_SOURCE_CONTINUE;
}

// The fallback: one stat per directory without a watch; a changed modification time
// updates the directory.
gboolean poll_tick(gpointer)
{
	for (auto &[path, mtime] : w.unwatched) {
		const unique_gchar fs = path_fs(path);
		struct stat st;
		if (fs == nullptr || stat(fs.get(), &st) < 0) {
			note_change(parent_path(path), nullptr);
			continue;
		}
		if (mtime_ns(st) != mtime) {
			mtime = mtime_ns(st);
			note_change(path, nullptr);
		}
	}
	return G_SOURCE_CONTINUE;
}

unsigned read_depth()
{
	const config_param *param = config_get_param(CONF_AUTO_UPDATE_DEPTH);
	if (param == nullptr || !param->has_value)
		return UINT_MAX;

	char *end;
	errno = 0;
	const unsigned long depth = strtoul(param->value.c_str(), &end, 10);
	if (end == param->value.c_str() || *end != '\0' || param->value[0] == '-' ||
	    errno != 0 || depth > UINT_MAX)
		g_error("auto_update_depth is not a number of levels in line %i", param->line);
	return unsigned(depth);
}

} // namespace

void update_watch_global_init()
{
	w.enabled = config_get_bool(CONF_AUTO_UPDATE, false);
	w.max_depth = read_depth();
	w.interval_s = config_get_positive(CONF_AUTO_UPDATE_INTERVAL, 60);
	if (!w.enabled || !mapper_has_music_directory() || !db_is_enabled())
		return;

	// Lets tests reach the watch limit without lowering the system's.
	if (const char *limit = getenv("QLX_AUTO_UPDATE_MAX_WATCHES"); limit != nullptr)
		w.max_watches = strtoul(limit, nullptr, 10);

	w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (w.fd >= 0)
		w.io_source = g_unix_fd_add(w.fd, G_IO_IN, inotify_readable, nullptr);
	else
		g_debug("auto_update: inotify_init1 failed: %s", g_strerror(errno));

	resync("");
}

void update_watch_global_finish()
{
	for (guint *source : {&w.io_source, &w.settle_source, &w.poll_source}) {
		if (*source != 0)
			g_source_remove(*source);
		*source = 0;
	}
	if (w.fd >= 0)
		close(w.fd);
	w = watch_state{};
}

void update_watch_job_finished(const char *path)
{
	if (!w.enabled)
		return;
	resync(path == nullptr || strcmp(path, "/") == 0 ? std::string() : std::string(path));
}

unsigned update_watch_count()
{
	return unsigned(w.wd_by_path.size());
}

unsigned update_watch_unwatched_count()
{
	return unsigned(w.unwatched.size());
}

} // namespace qlx
