// update.cpp — database update jobs, the walk over the music directory, and the removal
// of vanished songs through the main thread.
#define G_LOG_DOMAIN "update"
#include "db/update.h"

#include "core/conf.h"
#include "core/event_pipe.h"
#include "core/free_with.h"
#include "core/idle.h"
#include "core/main.h"
#include "core/notify.h"
#include "core/uri.h"
#include "db/database.h"
#include "db/db_hooks.h"
#include "db/directory.h"
#include "db/mapper.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/stats.h"
#include "db/tag.h"
#include "db/update_watch.h"
#include "decoder/decoder_api.h"
#include "decoder/decoder_list.h"
#include "input/file_input_plugin.h"

#include <glib.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace qlx {

namespace {

// Job bookkeeping: main thread, except progress = DONE and `modified`, which the update
// thread writes before it posts PIPE_EVENT_UPDATE.
std::atomic<update_progress> progress{UPDATE_PROGRESS_IDLE};
unsigned update_job_id; // the latest started job
std::thread update_thread;

// Of the running job; written before its thread starts.
bool discard;
char *job_path; // g_malloc'd; nullptr for the whole database
std::atomic<bool> modified;
// Set at shutdown: the walk makes no more changes and returns soon.
std::atomic<bool> cancelled;

struct queued_job {
	char *path; // g_malloc'd; nullptr for the whole database
	bool discard;
};
queued_job update_queue[UPDATE_QUEUE_MAX];
unsigned update_queue_length;

// The removal hand-shake with the main thread.
std::mutex removal_mutex;
// Signalled when removed_song is set and when the job's work is over, for update_cancel.
std::condition_variable removal_cond;
song *removed_song;    // guarded by removal_mutex
bool job_ended;        // guarded by removal_mutex
notify removal_notify; // the update thread waits here until removed_song is taken

// Read once by update_global_init; the walk only reads them.
bool follow_inside_symlinks = true;
bool follow_outside_symlinks = true;

// A directory on disk, by device and inode.
struct dir_id {
	uint64_t device;
	uint64_t inode;
	bool operator==(const dir_id &) const = default;
};

struct dir_id_hash {
	size_t operator()(const dir_id &id) const noexcept
	{
		return std::hash<uint64_t>()(id.inode * 0x9e3779b97f4a7c15u ^ id.device);
	}
};

// Of the running walk (update thread). A tree reached through links (to "/", or within
// /sys) can lead to the same directories along countless paths; each is entered once,
// under the first path that reaches it. Links to directories wait until the walk of
// everything else is over, so that a real directory always wins over a link to it.
struct walk_state {
	std::unordered_map<dir_id, std::string, dir_id_hash> entered; // and its tree path
	std::deque<std::pair<std::string, std::string>> links; // parent's path, name
	dev_t dev_device = 0; // of the file system on /dev, when it has its own; else 0
};
walk_state walk;

unsigned next_job_id(unsigned id, unsigned k)
{
	return (id - 1 + k) % UPDATE_JOB_ID_MAX + 1;
}

void assert_main_thread()
{
	assert(std::this_thread::get_id() == main_task);
}

/* the walk (update thread) */

void delete_song(directory *directory, song *song)
{
	if (cancelled)
		return;

	{
		const auto lock = db_lock();
		songvec_delete(&directory->songs, song);
	}

	update_remove_song(song);
	song_free(song);
	modified = true;
}

// Removes the directory with everything below it; left whole once cancelled.
void delete_directory(directory *directory)
{
	assert(directory->parent != nullptr);

	for (uint32_t i = directory->children.nr; i-- > 0;) {
		if (cancelled)
			return;
		delete_directory(dirvec_get(&directory->children, i));
	}

	for (uint32_t i = directory->songs.nr; i-- > 0;) {
		if (cancelled)
			return;
		delete_song(directory, directory->songs.base[i]);
	}

	{
		const auto lock = db_lock();
		dirvec_delete(&directory->parent->children, directory);
		directory_free(directory);
	}
	modified = true;
}

// Whatever the tree holds under `name`.
void delete_name_in(directory *parent, const char *name)
{
	if (directory *child = dirvec_find(&parent->children, name); child != nullptr)
		delete_directory(child);

	if (song *song = songvec_find(&parent->songs, name); song != nullptr)
		delete_song(parent, song);
}

// A stat that fails because the entry is gone is the normal case of a vanished file;
// any other failure (no permission, an I/O error, a loop of links) is handled the same
// way, but is worth a line in the log.
void log_stat_failure(const char *path_fs, int error)
{
	if (error != ENOENT && error != ENOTDIR)
		g_warning("Failed to stat %s: %s", path_fs, g_strerror(error));
}

int stat_logged(const char *path_fs, struct stat *st)
{
	if (stat(path_fs, st) == 0)
		return 0;
	log_stat_failure(path_fs, errno);
	return -1;
}

int stat_directory(const directory *directory, struct stat *st)
{
	const unique_gchar path_fs(map_directory_fs(directory));
	if (path_fs == nullptr)
		return -1;
	return stat_logged(path_fs.get(), st);
}

int stat_directory_child(const directory *parent, const char *name, struct stat *st)
{
	const unique_gchar path_fs(map_directory_child_fs(parent, name));
	if (path_fs == nullptr)
		return -1;
	return stat_logged(path_fs.get(), st);
}

dir_id dir_id_of(const struct stat &st)
{
	return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void directory_set_stat(directory *directory, const struct stat &st)
{
	const dir_id id = dir_id_of(st);
	directory->inode = id.inode;
	directory->device = id.device;
	directory->stat = true;
}

// Whether the directory `st` describes is `parent` or one of its ancestors.
bool inode_is_ancestor(directory *parent, const struct stat &st)
{
	for (directory *d = parent; d != nullptr; d = d->parent) {
		if (!d->stat) {
			struct stat dst;
			if (stat_directory(d, &dst) < 0)
				return true;
			directory_set_stat(d, dst);
		}

		if (dir_id{d->device, d->inode} == dir_id_of(st)) {
			g_debug("recursive directory found");
			return true;
		}
	}
	return false;
}

unsigned directory_depth(const directory *directory)
{
	if (directory_is_root(directory))
		return 0;

	unsigned depth = 1;
	for (const char *p = directory->path; *p != '\0'; ++p)
		depth += *p == '/';
	return depth;
}

// Whether a relative link target, read from `directory`, leaves the music directory.
// The whole target is resolved by its components, so "a/../.." and a bare ".." count
// as outside too.
bool link_target_is_outside(const directory *directory, const char *target)
{
	unsigned depth = directory_depth(directory);
	const char *p = target;
	while (*p != '\0') {
		const char *slash = strchr(p, '/');
		const size_t length = slash != nullptr ? size_t(slash - p) : strlen(p);

		if (length == 2 && p[0] == '.' && p[1] == '.') {
			if (depth == 0)
				return true;
			--depth;
		} else if (length > 0 && !(length == 1 && p[0] == '.')) {
			++depth;
		}

		p += length;
		if (*p == '/')
			++p;
	}
	return false;
}

enum class link_rule { not_a_link, follow, skip };

// The symbolic-link settings for the entry `name` of `directory`.
link_rule symlink_rule(const directory *directory, const char *name)
{
	const unique_gchar path_fs(map_directory_child_fs(directory, name));
	if (path_fs == nullptr)
		return link_rule::skip;

	char target[4096];
	const ssize_t length = readlink(path_fs.get(), target, sizeof(target));
	if (length < 0)
		return errno == EINVAL ? link_rule::not_a_link : link_rule::skip;
	if (size_t(length) >= sizeof(target))
		return link_rule::skip; // truncated: no telling where it leads

	target[length] = '\0';

	bool follow;
	if (follow_inside_symlinks == follow_outside_symlinks)
		follow = follow_inside_symlinks;
	else if (target[0] == '/' || link_target_is_outside(directory, target))
		follow = follow_outside_symlinks;
	else
		follow = follow_inside_symlinks;
	return follow ? link_rule::follow : link_rule::skip;
}

bool skip_symlink(const directory *directory, const char *name)
{
	return symlink_rule(directory, name) == link_rule::skip;
}

std::string child_path(const directory *parent, const char *name)
{
	return directory_is_root(parent) ? std::string(name)
	                                 : std::string(parent->path) + "/" + name;
}

struct pseudo_file_system {
	uint32_t magic;
	const char *name;
};

// Kernel interfaces that look like directory trees: nothing to play in them, and their
// links make them all but endless. A few magics are missing from <linux/magic.h>.
constexpr pseudo_file_system pseudo_file_systems[] = {
        {PROC_SUPER_MAGIC, "proc"},
        {SYSFS_MAGIC, "sysfs"},
        {CGROUP_SUPER_MAGIC, "cgroup"},
        {CGROUP2_SUPER_MAGIC, "cgroup2"},
        {DEBUGFS_MAGIC, "debugfs"},
        {TRACEFS_MAGIC, "tracefs"},
        {SECURITYFS_MAGIC, "securityfs"},
        {DEVPTS_SUPER_MAGIC, "devpts"},
        {PSTOREFS_MAGIC, "pstore"},
        {BPF_FS_MAGIC, "bpf"},
        {SELINUX_MAGIC, "selinuxfs"},
        {SMACK_MAGIC, "smackfs"},
        {EFIVARFS_MAGIC, "efivarfs"},
        {BINFMTFS_MAGIC, "binfmt_misc"},
        {NSFS_MAGIC, "nsfs"},
        {RDTGROUP_SUPER_MAGIC, "resctrl"},
        {USBDEVICE_SUPER_MAGIC, "usbfs"},
        {0x62656570, "configfs"},
        {0x65735543, "fusectl"},
        {0x19800202, "mqueue"},
};

// The file system mounted on /dev: devtmpfs reports itself as a tmpfs, which music may
// well live on, so it is told by where it is mounted.
dev_t dev_file_system()
{
	struct stat dev, root;
	if (stat("/dev", &dev) == 0 && stat("/", &root) == 0 && dev.st_dev != root.st_dev)
		return dev.st_dev;
	return 0;
}

// The name of the pseudo file system holding the directory `path_fs`, or nullptr.
const char *pseudo_file_system_of(const char *path_fs, const struct stat &st)
{
	if (walk.dev_device != 0 && st.st_dev == walk.dev_device)
		return "devtmpfs";

	struct statfs fs;
	if (statfs(path_fs, &fs) < 0)
		return nullptr;
	for (const pseudo_file_system &p : pseudo_file_systems)
		if (static_cast<uint32_t>(fs.f_type) == p.magic)
			return p.name;
	return nullptr;
}

// Whether the directory `name` of `parent`, which `st` describes, lies on a pseudo file
// system; the file system is asked only where the device changes.
bool skip_pseudo_file_system(const directory *parent, const char *name, const struct stat &st)
{
	if (parent->stat && parent->device == static_cast<uint64_t>(st.st_dev))
		return false;

	const unique_gchar path_fs(map_directory_child_fs(parent, name));
	const char *fs = path_fs != nullptr ? pseudo_file_system_of(path_fs.get(), st) : nullptr;
	if (fs == nullptr)
		return false;

	g_warning("Skipping %s: it leads into the pseudo file system %s",
	          child_path(parent, name).c_str(), fs);
	return true;
}

// Whether the directory `name` of `parent` is one that this walk has entered already.
bool skip_entered(const directory *parent, const char *name, const struct stat &st)
{
	const auto it = walk.entered.find(dir_id_of(st));
	if (it == walk.entered.end())
		return false;

	g_warning("Skipping %s: it leads to a directory already walked as \"%s\"",
	          child_path(parent, name).c_str(), it->second.c_str());
	return true;
}

directory *make_subdir(directory *parent, const char *name)
{
	directory *child = directory_new(child_path(parent, name).c_str(), parent);

	const auto lock = db_lock();
	dirvec_add(&parent->children, child);
	return child;
}

bool update_directory(directory *directory, const struct stat &st);

int remove_song_if_gone(song *song, void *)
{
	const unique_gchar path_fs(map_song_fs(song));
	struct stat st;
	if (path_fs == nullptr || stat(path_fs.get(), &st) < 0 || !S_ISREG(st.st_mode))
		delete_song(song->parent, song);
	return cancelled ? -1 : 0;
}

void remove_deleted_children(directory *directory)
{
	for (uint32_t i = directory->children.nr; i-- > 0;) {
		if (cancelled)
			return;

		// A failure other than a vanished entry is logged by the walk of the entries.
		struct directory *child = dirvec_get(&directory->children, i);
		const unique_gchar path_fs(
		        map_directory_child_fs(directory, directory_get_name(child)));
		struct stat st;
		const bool exists =
		        path_fs != nullptr && stat(path_fs.get(), &st) == 0 &&
		        (child->device == DEVICE_CONTAINER ? S_ISREG(st.st_mode)
		                                           : S_ISDIR(st.st_mode));
		if (!exists) {
			g_debug("removing directory: %s", child->path);
			delete_directory(child);
		}
	}
}

// Re-reads a song's tag without holding the lock while the file is read; the tag and
// mtime are then replaced together under it.
bool reread_song(song *song, const struct stat &st)
{
	struct song *fresh = song_file_new(song->url, song->parent);
	const bool ok = song_file_update(fresh, &st);
	if (ok) {
		const auto lock = db_lock();
		std::swap(song->tag, fresh->tag);
		song->mtime = fresh->mtime;
	}
	song_free(fresh);
	return ok;
}

// A file whose plug-in lists virtual tracks: true when it was handled as a container.
bool update_container_file(directory *directory, const char *name, const struct stat &st,
                           const decoder_plugin *plugin)
{
	const auto mtime = static_cast<int64_t>(st.st_mtime);

	if (struct directory *old = dirvec_find(&directory->children, name); old != nullptr) {
		if (old->mtime == mtime && !discard) {
			if (song *song = songvec_find(&directory->songs, name); song != nullptr)
				delete_song(directory, song);
			return true;
		}

		const unique_gchar old_fs(map_directory_child_fs(directory, name));
		g_message("removing container file: %s", old_fs.get());
		delete_directory(old);
		modified = true;
	}

	const unique_gchar path_fs(map_directory_child_fs(directory, name));
	if (path_fs == nullptr || cancelled)
		return false;

	// Filled before it joins the tree, so readers never see it half-made.
	struct directory *child = directory_new(child_path(directory, name).c_str(), directory);
	child->mtime = mtime;
	child->device = DEVICE_CONTAINER;

	for (unsigned tnum = 1;; ++tnum) {
		const unique_gchar track(plugin->container_scan(path_fs.get(), tnum));
		if (track == nullptr)
			break;

		// A name the mapper refuses, or one that would break a database line.
		const unique_gchar track_fs(map_directory_child_fs(child, track.get()));
		if (track_fs == nullptr || strchr(track.get(), '\n') != nullptr)
			continue;

		song *song = song_file_new(track.get(), child);
		song->mtime = mtime;
		if (plugin->tag_dup != nullptr)
			song->tag = plugin->tag_dup(track_fs.get());
		songvec_add(&child->songs, song);
	}

	if (child->songs.nr == 0) {
		directory_free(child);
		return false;
	}

	{
		const auto lock = db_lock();
		dirvec_add(&directory->children, child);
	}
	modified = true;

	if (song *song = songvec_find(&directory->songs, name); song != nullptr)
		delete_song(directory, song);
	return true;
}

// A song file that gave no tag: told in the log when that is because it cannot be read
// (a file that reads but is no song of its format is not worth a warning).
void log_if_unreadable(const directory *directory, const char *name)
{
	const unique_gchar path_fs(map_directory_child_fs(directory, name));
	if (path_fs == nullptr)
		return;

	int error = 0;
	const int fd = file_input_scan_dir::open_file(path_fs.get());
	if (fd < 0) {
		error = errno;
	} else {
		char byte;
		if (read(fd, &byte, 1) < 0)
			error = errno;
		close(fd);
	}
	if (error != 0)
		g_warning("Failed to read %s: %s", path_fs.get(), g_strerror(error));
}

void update_regular_file(directory *directory, const char *name, const struct stat &st)
{
	const char *suffix = uri_get_suffix(name);
	decoder_plugin_cursor cursor;
	const decoder_plugin *plugin = decoder_plugin_from_suffix(suffix, false, cursor);
	if (plugin == nullptr)
		return;

	song *song = songvec_find(&directory->songs, name);
	if (song != nullptr && song->mtime == static_cast<int64_t>(st.st_mtime) && !discard)
		return;

	if (plugin->container_scan != nullptr && update_container_file(directory, name, st, plugin))
		return;

	if (song == nullptr) {
		song = song_file_load(name, directory, &st);
		if (song == nullptr) {
			log_if_unreadable(directory, name);
			return;
		}

		{
			const auto lock = db_lock();
			songvec_add(&directory->songs, song);
		}
		modified = true;
		g_message("added %s/%s", directory->path, name);
		return;
	}

	g_message("updating %s/%s", directory->path, name);
	if (!reread_song(song, st)) {
		log_if_unreadable(directory, name);
		delete_song(directory, song);
	}
	modified = true;
}

void update_entry(directory *directory, const char *name, const struct stat &st)
{
	if (cancelled)
		return;

	if (S_ISDIR(st.st_mode)) {
		if (inode_is_ancestor(directory, st))
			return;

		struct directory *child = dirvec_find(&directory->children, name);
		if (skip_pseudo_file_system(directory, name, st) ||
		    skip_entered(directory, name, st)) {
			// What an earlier walk may have gathered there goes.
			if (child != nullptr)
				delete_directory(child);
			return;
		}

		if (child == nullptr)
			child = make_subdir(directory, name);

		if (!update_directory(child, st))
			delete_directory(child);
	} else if (S_ISREG(st.st_mode)) {
		update_regular_file(directory, name, st);
	} else {
		g_debug("update: %s is not a directory, archive or music", name);
	}
}

bool update_directory(directory *directory, const struct stat &st)
{
	assert(S_ISDIR(st.st_mode));

	directory_set_stat(directory, st);
	walk.entered.emplace(dir_id_of(st), directory->path);

	const unique_gchar path_fs(map_directory_fs(directory));
	DIR *dir = path_fs != nullptr ? opendir(path_fs.get()) : nullptr;
	if (dir == nullptr) {
		g_warning("Failed to open directory %s: %s", path_fs.get(), g_strerror(errno));
		return false;
	}

	remove_deleted_children(directory);
	songvec_for_each(&directory->songs, remove_song_if_gone, nullptr);

	{
		// While the directory is open, its files are opened by name in it.
		const file_input_scan_dir scan_dir(dirfd(dir), path_fs.get());
		const struct dirent *ent;
		while (!cancelled && (ent = readdir(dir)) != nullptr) {
			const char *name_fs = ent->d_name;
			if (strcmp(name_fs, ".") == 0 || strcmp(name_fs, "..") == 0 ||
			    strchr(name_fs, '\n') != nullptr)
				continue;

			// Only a link can be skipped; most file systems say what an entry is.
			const bool maybe_link = ent->d_type == DT_LNK || ent->d_type == DT_UNKNOWN;
			const unique_gchar name(fs_charset_to_utf8(name_fs));
			if (name == nullptr)
				continue;
			const link_rule rule =
			        maybe_link ? symlink_rule(directory, name.get()) : link_rule::not_a_link;
			if (rule == link_rule::skip)
				continue;

			// The entry itself, relative to the open directory: no walk of the whole
			// path.
			struct stat child_st;
			if (fstatat(dirfd(dir), name_fs, &child_st, 0) < 0) {
				log_stat_failure(
				        (std::string(path_fs.get()) + "/" + name_fs).c_str(), errno);
				delete_name_in(directory, name.get());
			} else if (rule == link_rule::follow && S_ISDIR(child_st.st_mode)) {
				walk.links.emplace_back(directory->path, name.get());
			} else {
				update_entry(directory, name.get(), child_st);
			}
		}
	}

	closedir(dir);

	directory->mtime = static_cast<int64_t>(st.st_mtime);
	return true;
}

// The links to directories that the walk put off, and those found behind them.
void update_links()
{
	while (!walk.links.empty() && !cancelled) {
		const auto [parent_path, name] = std::move(walk.links.front());
		walk.links.pop_front();

		// The parent may have gone with an earlier link's failed directory.
		directory *parent = db_get_directory(parent_path.c_str());
		if (parent == nullptr)
			continue;
		struct stat st;
		if (stat_directory_child(parent, name.c_str(), &st) < 0)
			delete_name_in(parent, name.c_str());
		else
			update_entry(parent, name.c_str(), st);
	}
}

// Each leading component of `path` below the root, creating missing nodes; the parent
// of the last component, or nullptr when one cannot be had.
directory *add_parent_directories(char *path, char **last_r)
{
	directory *parent = db_get_root();
	char *name = path;

	for (char *slash; (slash = strchr(name, '/')) != nullptr; name = slash + 1) {
		*slash = '\0';

		directory *child = dirvec_find(&parent->children, name);
		if (child == nullptr) {
			struct stat st;
			if (skip_symlink(parent, name) ||
			    stat_directory_child(parent, name, &st) < 0 || !S_ISDIR(st.st_mode) ||
			    inode_is_ancestor(parent, st) || skip_pseudo_file_system(parent, name, st))
				return nullptr;

			if (song *song = songvec_find(&parent->songs, name); song != nullptr)
				delete_song(parent, song);

			child = make_subdir(parent, name);
			directory_set_stat(child, st);
		}
		parent = child;
	}

	*last_r = name;
	return parent;
}

void update_path(const char *path)
{
	const unique_gchar copy(g_strdup(path));
	char *name;
	directory *parent = add_parent_directories(copy.get(), &name);
	if (parent == nullptr || *name == '\0')
		return;

	struct stat st;
	if (stat_directory_child(parent, name, &st) < 0) {
		delete_name_in(parent, name);
		return;
	}

	// A link named directly obeys the same settings as one met in the walk.
	if (!skip_symlink(parent, name))
		update_entry(parent, name, st);
}

/* jobs (main thread, and the thread function) */

void update_task(char *path)
{
	update_walk(path, discard);
	g_free(path);

	if (modified || db_get_mtime() <= 0)
		db_save();

	progress = UPDATE_PROGRESS_DONE;
	{
		const std::lock_guard lock(removal_mutex);
		job_ended = true;
	}
	removal_cond.notify_all();

	event_pipe_emit(PIPE_EVENT_UPDATE);
}

void spawn_update_task(const char *path)
{
	assert_main_thread();
	assert(!update_thread.joinable());

	modified = false;
	progress = UPDATE_PROGRESS_RUNNING;
	{
		const std::lock_guard lock(removal_mutex);
		job_ended = false;
	}

	g_free(job_path);
	job_path = g_strdup(path);
	char *copy = g_strdup(path);
	try {
		update_thread = std::thread(update_task, copy);
	} catch (const std::system_error &e) {
		g_error("Failed to spawn update task: %s", e.what());
	}

	update_job_id = next_job_id(update_job_id, 1);
	g_debug("spawned thread for update job id %i", update_job_id);
}

void update_finished_event()
{
	assert_main_thread();

	// Already collected by update_cancel.
	if (!update_thread.joinable())
		return;

	assert(progress == UPDATE_PROGRESS_DONE);
	update_thread.join();

	idle_add(IDLE_UPDATE);
	// Before the next job changes the tree again.
	update_watch_job_finished(job_path);

	if (modified) {
		if (const auto fn = db_get_hooks().database_changed; fn != nullptr)
			fn();
		idle_add(IDLE_DATABASE);
	}

	if (update_queue_length > 0) {
		const queued_job job = update_queue[0];
		--update_queue_length;
		for (unsigned i = 0; i < update_queue_length; ++i)
			update_queue[i] = update_queue[i + 1];

		discard = job.discard;
		spawn_update_task(job.path);
		g_free(job.path);
		return;
	}

	progress = UPDATE_PROGRESS_IDLE;
	stats_update();
}

void song_delete_event()
{
	assert_main_thread();

	song *song;
	{
		const std::lock_guard lock(removal_mutex);
		song = removed_song;
	}
	if (song == nullptr)
		return; // taken by update_cancel

	const unique_gchar uri(song_get_uri(song));
	g_debug("removing: %s", uri.get());

	if (const auto fn = db_get_hooks().song_deleted; fn != nullptr)
		fn(song);

	{
		const std::lock_guard lock(removal_mutex);
		removed_song = nullptr;
	}
	notify_signal(removal_notify);
}

void update_walk_global_init()
{
	follow_inside_symlinks = config_get_bool(CONF_FOLLOW_INSIDE_SYMLINKS, true);
	follow_outside_symlinks = config_get_bool(CONF_FOLLOW_OUTSIDE_SYMLINKS, true);
}

void free_queued_jobs()
{
	for (unsigned i = 0; i < update_queue_length; ++i)
		g_free(update_queue[i].path);
	update_queue_length = 0;
}

} // namespace

void update_global_init()
{
	event_pipe_register(PIPE_EVENT_UPDATE, update_finished_event);

	notify_init(removal_notify);
	event_pipe_register(PIPE_EVENT_DELETE, song_delete_event);

	update_walk_global_init();
}

void update_global_finish()
{
	update_cancel();
	free_queued_jobs();
	notify_deinit(removal_notify);
	g_free(job_path);
	job_path = nullptr;
	progress = UPDATE_PROGRESS_IDLE;
	update_job_id = 0;
}

unsigned update_enqueue(const char *path, bool discard_)
{
	assert_main_thread();

	if (!mapper_has_music_directory() || !db_is_enabled())
		return 0;

	if (progress != UPDATE_PROGRESS_IDLE) {
		if (update_queue_length == UPDATE_QUEUE_MAX)
			return 0;

		update_queue[update_queue_length++] = {g_strdup(path), discard_};
		return next_job_id(update_job_id, update_queue_length);
	}

	discard = discard_;
	spawn_update_task(path);
	idle_add(IDLE_UPDATE);
	return update_job_id;
}

unsigned isUpdatingDB()
{
	return progress != UPDATE_PROGRESS_IDLE ? update_job_id : 0;
}

void update_cancel()
{
	if (!update_thread.joinable())
		return;

	cancelled = true;

	// The walk may be waiting for the main loop to take a song; nothing holds the
	// song any more at shutdown, so it is simply released.
	{
		std::unique_lock lock(removal_mutex);
		for (;;) {
			removal_cond.wait(lock,
			                  [] { return removed_song != nullptr || job_ended; });
			if (removed_song == nullptr)
				break;

			removed_song = nullptr;
			lock.unlock();
			notify_signal(removal_notify);
			lock.lock();
		}
	}

	update_thread.join();
	free_queued_jobs();
	progress = UPDATE_PROGRESS_IDLE;
	cancelled = false;
}

bool update_walk(const char *path, bool discard_)
{
	discard = discard_;
	modified = false;

	walk.dev_device = dev_file_system();
	if (path == nullptr || *path == '\0' || strcmp(path, "/") == 0) {
		directory *root = db_get_root();
		struct stat st;
		if (stat_directory(root, &st) == 0 && S_ISDIR(st.st_mode))
			update_directory(root, st);
	} else {
		update_path(path);
	}
	update_links();

	walk = {};
	return modified;
}

void update_remove_song(song *song)
{
	{
		const std::lock_guard lock(removal_mutex);
		assert(removed_song == nullptr);
		removed_song = song;
	}
	removal_cond.notify_all();

	event_pipe_emit(PIPE_EVENT_DELETE);
	notify_wait(removal_notify);
}

void update_set_last_job_id(unsigned id)
{
	assert(id <= UPDATE_JOB_ID_MAX);
	update_job_id = id;
}

} // namespace qlx
