// curl_bench.cpp — a 50 MB HTTP stream from a loopback server read through the input
// stream API by the "curl" plug-in in 4096-byte reads, as a decoder reads
// ("curl_stream_read"); baseline: a bare libcurl transfer of the same URL whose write
// callback copies each piece into a buffer ("curl_stream_read/baseline"). CPU time of
// the reading thread; the server runs in a thread of its own.
#define G_LOG_DOMAIN "bench"
#include "core/conf.h"
#include "input/input_stream.h"
#include "unit/http_test_server.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t STREAM_SIZE = 50 * 1000 * 1000;
constexpr size_t READ_SIZE = 4096;

qlx::test::http_test_server &the_server()
{
	static const auto server = [] {
		auto s = std::make_unique<qlx::test::http_test_server>();
		std::string body(STREAM_SIZE, '\0');
		for (size_t i = 0; i < body.size(); ++i)
			body[i] = char(i * 31 + (i >> 12));
		s->route("/stream", {.headers = {"Content-Type: audio/mpeg"}, .body = body});
		return s;
	}();
	return *server;
}

void curl_stream_read(benchmark::State &state)
{
	const std::string url = the_server().url("/stream");
	qlx::config_global_init();
	qlx::input_stream_global_init();

	char buffer[READ_SIZE];
	size_t total = 0;
	for (auto _ : state) {
		qlx::input_stream is;
		if (!qlx::input_stream_open(&is, url.c_str())) {
			state.SkipWithError("open failed");
			break;
		}
		size_t got = 0;
		while (!qlx::input_stream_eof(&is))
			got += qlx::input_stream_read(&is, buffer, sizeof(buffer));
		benchmark::DoNotOptimize(buffer);
		qlx::input_stream_close(&is);
		if (got != STREAM_SIZE) {
			state.SkipWithError("read a different amount");
			break;
		}
		total += got;
	}
	qlx::input_stream_global_finish();
	qlx::config_global_finish();
	state.SetBytesProcessed(int64_t(total));
}

struct sink {
	char buffer[READ_SIZE];
	size_t total = 0;
};

size_t copy_out(char *ptr, size_t size, size_t nmemb, void *data)
{
	auto *s = static_cast<sink *>(data);
	const size_t length = size * nmemb;
	for (size_t done = 0; done < length;) {
		const size_t n = std::min(length - done, sizeof(s->buffer));
		memcpy(s->buffer, ptr + done, n);
		done += n;
	}
	benchmark::DoNotOptimize(s->buffer);
	s->total += length;
	return length;
}

void curl_stream_read_baseline(benchmark::State &state)
{
	const std::string url = the_server().url("/stream");
	curl_global_init(CURL_GLOBAL_ALL);
	size_t total = 0;
	for (auto _ : state) {
		sink s;
		CURL *easy = curl_easy_init();
		curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
		curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, copy_out);
		curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
		curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
		const CURLcode code = curl_easy_perform(easy);
		curl_easy_cleanup(easy);
		if (code != CURLE_OK || s.total != STREAM_SIZE) {
			state.SkipWithError("transfer failed");
			break;
		}
		total += s.total;
	}
	curl_global_cleanup();
	state.SetBytesProcessed(int64_t(total));
}

} // namespace

BENCHMARK(curl_stream_read)->Name("curl_stream_read")->Unit(benchmark::kMillisecond);
BENCHMARK(curl_stream_read_baseline)
        ->Name("curl_stream_read/baseline")
        ->Unit(benchmark::kMillisecond);
