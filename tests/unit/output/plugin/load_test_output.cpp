// load_test_output.cpp — an output plug-in built as a shared object of its own and
// loaded through "load", as the hardware plug-in is. Its record is laid out by hand with
// the eleven slots a plug-in built to the published record has, and a word follows it
// that a daemon reading a twelfth slot would take for a function. It exports the record,
// its optional drain beside it, and counters that the test reads.
#include "output/output_api.h"

#include <atomic>

#define LOAD_TEST_EXPORT __attribute__((visibility("default")))

extern "C" {
LOAD_TEST_EXPORT std::atomic<unsigned> load_test_bytes{0};
LOAD_TEST_EXPORT std::atomic<unsigned> load_test_drains{0};
// Calls through the word behind the record.
LOAD_TEST_EXPORT std::atomic<unsigned> load_test_overreads{0};
}

namespace {

struct load_test_data {
	bool open = false;
};

void *load_test_init(const qlx::audio_format *, const qlx::config_param *, GError **)
{
	return new load_test_data;
}

void load_test_finish(void *data)
{
	delete static_cast<load_test_data *>(data);
}

bool load_test_open(void *data, qlx::audio_format *, GError **)
{
	static_cast<load_test_data *>(data)->open = true;
	return true;
}

void load_test_close(void *data)
{
	static_cast<load_test_data *>(data)->open = false;
}

size_t load_test_play(void *, const void *, size_t size, GError **)
{
	load_test_bytes += unsigned(size);
	return size;
}

bool load_test_overread(void *)
{
	++load_test_overreads;
	return false;
}

} // namespace

// Outside the anonymous namespace: the exported record's type must have external linkage.
namespace load_test_layout {

// The published record, slot for slot.
struct eleven_slots {
	const char *name;
	bool (*test_default_device)(void);
	void *(*init)(const qlx::audio_format *, const qlx::config_param *, GError **);
	void (*finish)(void *);
	bool (*open)(void *, qlx::audio_format *, GError **);
	void (*close)(void *);
	void (*send_tag)(void *, const qlx::tag *);
	size_t (*play)(void *, const void *, size_t, GError **);
	void (*cancel)(void *);
	bool (*pause)(void *);
	const qlx::mixer_plugin *mixer_plugin;
};
static_assert(sizeof(eleven_slots) == sizeof(qlx::audio_output_plugin));

struct record_image {
	eleven_slots record;
	bool (*after)(void *);
};

} // namespace load_test_layout

extern "C" {

LOAD_TEST_EXPORT extern const load_test_layout::record_image load_test;
const load_test_layout::record_image load_test = {
        .record =
                {
                        .name = "load_test",
                        .test_default_device = nullptr,
                        .init = load_test_init,
                        .finish = load_test_finish,
                        .open = load_test_open,
                        .close = load_test_close,
                        .send_tag = nullptr,
                        .play = load_test_play,
                        .cancel = nullptr,
                        .pause = nullptr,
                        .mixer_plugin = nullptr,
                },
        .after = load_test_overread,
};

LOAD_TEST_EXPORT bool load_test_drain(void *)
{
	++load_test_drains;
	return false;
}

} // extern "C"
