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
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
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

int stat_directory(const directory *directory, struct stat *st)
{
	const unique_gchar path_fs(map_directory_fs(directory));
	if (path_fs == nullptr)
		return -1;
	return stat(path_fs.get(), st);
}

int stat_directory_child(const directory *parent, const char *name, struct stat *st)
{
	const unique_gchar path_fs(map_directory_child_fs(parent, name));
	if (path_fs == nullptr)
		return -1;
	return stat(path_fs.get(), st);
}

void directory_set_stat(directory *directory, const struct stat &st)
{
	directory->inode = static_cast<uint32_t>(st.st_ino);
	directory->device = static_cast<uint64_t>(st.st_dev);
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

		if (d->inode == static_cast<uint32_t>(st.st_ino) &&
		    d->device == static_cast<uint64_t>(st.st_dev)) {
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

// The symbolic-link settings: whether the entry `name` of `directory` is to be left
// alone.
bool skip_symlink(const directory *directory, const char *name)
{
	const unique_gchar path_fs(map_directory_child_fs(directory, name));
	if (path_fs == nullptr)
		return true;

	char target[4096];
	const ssize_t length = readlink(path_fs.get(), target, sizeof(target));
	if (length < 0)
		return errno != EINVAL; // EINVAL: not a link
	if (size_t(length) >= sizeof(target))
		return true; // truncated: no telling where it leads

	target[length] = '\0';

	if (!follow_inside_symlinks && !follow_outside_symlinks)
		return true;
	if (follow_inside_symlinks && follow_outside_symlinks)
		return false;

	if (target[0] == '/' || link_target_is_outside(directory, target))
		return !follow_outside_symlinks;
	return !follow_inside_symlinks;
}

directory *make_subdir(directory *parent, const char *name)
{
	const std::string path = directory_is_root(parent) ? std::string(name)
	                                                   : std::string(parent->path) + "/" + name;
	directory *child = directory_new(path.c_str(), parent);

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

		struct directory *child = dirvec_get(&directory->children, i);
		struct stat st;
		const bool exists =
		        stat_directory_child(directory, directory_get_name(child), &st) == 0 &&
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
	const auto mtime = static_cast<int32_t>(st.st_mtime);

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

	const std::string path = directory_is_root(directory)
	                                 ? std::string(name)
	                                 : std::string(directory->path) + "/" + name;
	// Filled before it joins the tree, so readers never see it half-made.
	struct directory *child = directory_new(path.c_str(), directory);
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

void update_regular_file(directory *directory, const char *name, const struct stat &st)
{
	const char *suffix = uri_get_suffix(name);
	decoder_plugin_cursor cursor;
	const decoder_plugin *plugin = decoder_plugin_from_suffix(suffix, false, cursor);
	if (plugin == nullptr)
		return;

	song *song = songvec_find(&directory->songs, name);
	if (song != nullptr && song->mtime == static_cast<int32_t>(st.st_mtime) && !discard)
		return;

	if (plugin->container_scan != nullptr && update_container_file(directory, name, st, plugin))
		return;

	if (song == nullptr) {
		song = song_file_load(name, directory, &st);
		if (song == nullptr)
			return;

		{
			const auto lock = db_lock();
			songvec_add(&directory->songs, song);
		}
		modified = true;
		g_message("added %s/%s", directory->path, name);
		return;
	}

	g_message("updating %s/%s", directory->path, name);
	if (!reread_song(song, st))
		delete_song(directory, song);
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
			if (name == nullptr || (maybe_link && skip_symlink(directory, name.get())))
				continue;

			// The entry itself, relative to the open directory: no walk of the whole
			// path.
			struct stat child_st;
			if (fstatat(dirfd(dir), name_fs, &child_st, 0) == 0)
				update_entry(directory, name.get(), child_st);
			else
				delete_name_in(directory, name.get());
		}
	}

	closedir(dir);

	directory->mtime = static_cast<int32_t>(st.st_mtime);
	return true;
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
			    inode_is_ancestor(parent, st))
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

	if (path == nullptr || *path == '\0' || strcmp(path, "/") == 0) {
		directory *root = db_get_root();
		struct stat st;
		if (stat_directory(root, &st) == 0 && S_ISDIR(st.st_mode))
			update_directory(root, st);
	} else {
		update_path(path);
	}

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
