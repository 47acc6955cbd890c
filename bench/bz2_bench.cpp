// bz2_bench.cpp — CPU time to read an 8 MB bzip2 member through the input stream API
// (the built-in plug-in list, "archive" and "bz2"), in the 8 KiB reads a decoder makes
// ("bz2_read"), against a bare libbz2 loop that reads the file and decompresses into
// the same 8 KiB buffer ("bz2_read/baseline").
#define G_LOG_DOMAIN "bench"
#include "archive/archive_list.h"
#include "input/input_stream.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t member_bytes = 8 * 1024 * 1024;
constexpr size_t read_size = 8192;

// A compressed member of noisy 16-bit tones (about 2:1, as audio gives bzip2) in a
// temporary file; removed at exit. Empty on failure.
const std::string &the_archive()
{
	static const std::string path = [] {
		std::vector<char> member(member_bytes);
		uint32_t noise = 1;
		for (size_t i = 0; i + 1 < member.size(); i += 2) {
			noise = noise * 1664525u + 1013904223u;
			const double tone = 8000.0 * std::sin(double(i) * 0.003);
			const auto v = int16_t(tone + double(noise >> 26) - 32.0);
			member[i] = char(v & 0xff);
			member[i + 1] = char(v >> 8);
		}
		std::vector<char> compressed(member.size() + member.size() / 100 + 600);
		auto length = unsigned(compressed.size());
		if (BZ2_bzBuffToBuffCompress(compressed.data(), &length, member.data(),
		                             unsigned(member.size()), 9, 0, 0) != BZ_OK)
			return std::string();

		char *tmp = nullptr;
		const int fd = g_file_open_tmp("qlx-bench-XXXXXX.bz2", &tmp, nullptr);
		if (fd < 0)
			return std::string();
		std::string made = tmp;
		g_free(tmp);
		const bool written = write(fd, compressed.data(), length) == ssize_t(length);
		close(fd);
		if (!written)
			return std::string();
		atexit([] { unlink(the_archive().c_str()); });
		return made;
	}();
	return path;
}

void bz2_read(benchmark::State &state)
{
	if (the_archive().empty()) {
		state.SkipWithError("cannot make the bzip2 file");
		return;
	}
	qlx::archive_plugin_init_all();
	qlx::input_stream_global_init();
	// Two names below the archive: "file" leaves it to "archive".
	const std::string uri = the_archive() + "/member/x";

	std::vector<char> buffer(read_size);
	for (auto _ : state) {
		qlx::input_stream is;
		if (!qlx::input_stream_open(&is, uri.c_str())) {
			state.SkipWithError("cannot open the member");
			break;
		}
		size_t total = 0;
		while (size_t n = qlx::input_stream_read(&is, buffer.data(), buffer.size()))
			total += n;
		const bool whole = qlx::input_stream_eof(&is) && total == member_bytes;
		qlx::input_stream_close(&is);
		if (!whole) {
			state.SkipWithError("read the wrong amount");
			break;
		}
	}
	qlx::input_stream_global_finish();
	qlx::archive_plugin_deinit_all();
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(member_bytes));
}

void bz2_read_baseline(benchmark::State &state)
{
	if (the_archive().empty()) {
		state.SkipWithError("cannot make the bzip2 file");
		return;
	}

	std::vector<char> in(64 * 1024), out(read_size);
	for (auto _ : state) {
		const int fd = open(the_archive().c_str(), O_RDONLY | O_CLOEXEC);
		bz_stream bz{};
		if (fd < 0 || BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
			state.SkipWithError("cannot open the file");
			break;
		}
		size_t total = 0;
		int ret = BZ_OK;
		while (ret == BZ_OK) {
			if (bz.avail_in == 0) {
				const ssize_t n = read(fd, in.data(), in.size());
				if (n <= 0)
					break;
				bz.next_in = in.data();
				bz.avail_in = unsigned(n);
			}
			bz.next_out = out.data();
			bz.avail_out = unsigned(out.size());
			ret = BZ2_bzDecompress(&bz);
			total += out.size() - bz.avail_out;
		}
		BZ2_bzDecompressEnd(&bz);
		close(fd);
		if (ret != BZ_STREAM_END || total != member_bytes) {
			state.SkipWithError("libbz2 failed");
			break;
		}
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(member_bytes));
}

BENCHMARK(bz2_read)->Name("bz2_read")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bz2_read_baseline)
        ->Name("bz2_read/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);

} // namespace
