// queue_bench.cpp — deleting the whole of a full queue ("delete 0:16384") through the
// playlist controller, while nothing plays. Baseline: building that queue, one append
// of a database song at a time, as "add" does.
#define G_LOG_DOMAIN "bench"
#include "core/event_pipe.h"
#include "core/idle.h"
#include "db/directory.h"
#include "db/dirvec.h"
#include "db/song.h"
#include "db/songvec.h"
#include "queue/playlist.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <vector>

namespace {

using namespace qlx;

constexpr unsigned queue_songs = 16384;

void log_nothing(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Database songs of one directory and a controller whose queue holds them all.
struct queue_env {
	// The songs are created here and freed by the destructor; the queue only refers to them, and
	// clearing it leaves them usable for the next fill.
	directory *root;
	directory *dir;
	std::vector<song *> songs;
	struct playlist pl;

	queue_env()
	{
		g_log_set_default_handler(log_nothing, nullptr);
		idle_init();
		event_pipe_init();
		dirvec_init();
		songvec_init();
		root = directory_new("", nullptr);
		dir = directory_new("d", root);
		for (unsigned i = 0; i < queue_songs; ++i) {
			char name[32];
			g_snprintf(name, sizeof(name), "s%u.mp3", i);
			songs.push_back(song_file_new(name, dir));
		}
		playlist_init(&pl, queue_songs);
	}

	~queue_env()
	{
		// The order matters: the queue goes before the songs it refers to, the songs before their
		// directory, and the child directory before the root.
		playlist_finish(&pl);
		for (song *s : songs)
			song_free(s);
		directory_free(dir);
		directory_free(root);
	}

	// A copy would free the same songs and directories a second time.
	queue_env(const queue_env &) = delete;
	queue_env &operator=(const queue_env &) = delete;

	// Expects an emptied queue, appends each song once in order and stops at the first refusal.
	bool fill()
	{
		for (song *s : songs)
			if (playlist_append_song(&pl, s, nullptr) != PLAYLIST_RESULT_SUCCESS)
				return false;
		return true;
	}
};

queue_env &env()
{
	// Built on the first call and shared by both benchmarks, so each iteration has to clear what
	// the previous one left.
	static queue_env e;
	return e;
}

void queue_delete_all(benchmark::State &state)
{
	queue_env &e = env();
	for (auto _ : state) {
		// Emptying and refilling the queue is preparation, kept off the clock so that only the
		// delete is measured.
		state.PauseTiming();
		playlist_clear(&e.pl);
		const bool filled = e.fill();
		state.ResumeTiming();
		if (!filled) {
			state.SkipWithError("the queue did not fill");
			return;
		}

		// The end of the range is exclusive: 0 to 16384 covers positions 0 to 16383. The length
		// check makes sure that nothing remained.
		if (playlist_delete_range(&e.pl, 0, queue_songs) != PLAYLIST_RESULT_SUCCESS ||
		    queue_length(&e.pl.queue) != 0) {
			state.SkipWithError("the delete failed");
			return;
		}
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * queue_songs);
}

void queue_delete_all_baseline(benchmark::State &state)
{
	queue_env &e = env();
	for (auto _ : state) {
		// Here only the clearing is untimed; the fill that the other benchmark hides is the work
		// measured.
		state.PauseTiming();
		playlist_clear(&e.pl);
		state.ResumeTiming();

		if (!e.fill()) {
			state.SkipWithError("the queue did not fill");
			return;
		}
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * queue_songs);
}

} // namespace

BENCHMARK(queue_delete_all)->Name("queue_delete_all")->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_delete_all_baseline)
        ->Name("queue_delete_all/baseline")
        ->Unit(benchmark::kMicrosecond);
