// load_test_output.cpp — an output plug-in built as a shared object of its own and
// loaded through "load", as the hardware plug-in is. It exports only its record and a
// byte counter that the test reads.
#include "output/output_api.h"

#include <atomic>

#define LOAD_TEST_EXPORT __attribute__((visibility("default")))

extern "C" {
LOAD_TEST_EXPORT std::atomic<unsigned> load_test_bytes{0};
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

} // namespace

extern "C" LOAD_TEST_EXPORT const qlx::audio_output_plugin load_test = {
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
};
