// filter_test.cpp — the filter plug-ins and the chain's failure semantics.
#include "filter/chain_filter_plugin.h"
#include "filter/convert_filter_plugin.h"
#include "filter/filter_api.h"
#include "filter/volume_filter_plugin.h"
#include "pcm/pcm_convert.h"
#include "pcm/pcm_volume.h"

#include "core/free_with.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qlx {
namespace {

// Drives the null, chain, convert and volume filters through filter_open, filter_filter and
// filter_close. The chain tests use fake children that write each call into a shared fake_log, so
// one string shows which child was called and in what order. The other tests run PCM data through
// the real filters and compare pointers to tell a passed-through block from a converted copy. A
// unique_filter frees its filter, and a chain also frees the children appended to it.
constexpr audio_format cd{44100, 16, 2, false};

using unique_filter = std::unique_ptr<filter, free_with<filter_free>>;

// Uses EXPECT for the error because ASSERT cannot be used in a function that returns a value.
unique_filter make(const filter_plugin &plugin)
{
	GError *error = nullptr;
	filter *f = filter_new(&plugin, nullptr, &error);
	EXPECT_EQ(error, nullptr);
	return unique_filter(f);
}

// A filter that records what is done to it and fails on demand. Its output doubles the
// sample rate it was opened with, so a chain's format propagation shows.
struct fake_log {
	// Two characters for each call: O for open, P for filter, C for close or F for finish, then
	// the child's name. "OaObCa" reads: a opened, b tried to open, a closed.
	std::string events;
};

struct fake_filter : filter {
	// Borrowed, and written to even in fake_finish, so the log must outlive the filter.
	fake_log *log;
	char name;
	bool fail_open = false, fail_filter = false;
	// Lets fake_open and fake_close report a double open or a close without an open.
	bool open = false;
	// fake_open returns the address of this field, so it has to live as long as the filter.
	audio_format out{};
	// Holds the block returned last; the next call overwrites it.
	std::vector<int16_t> buffer;
};

// The cast is valid only for filters made by new_fake, the only ones that carry fake_plugin.
fake_filter *fake(filter *f)
{
	return static_cast<fake_filter *>(f);
}

void fake_finish(filter *f)
{
	// Logged before the delete, because both the log pointer and the name are read from the
	// object.
	fake(f)->log->events += std::string("F") + fake(f)->name;
	delete fake(f);
}

const audio_format *fake_open(filter *f, const audio_format &af, GError **error_r)
{
	fake_filter *ff = fake(f);
	EXPECT_FALSE(ff->open) << "opened twice: " << ff->name;
	// Logged before the failure check, so a failed attempt shows in the events too. The open flag
	// stays false in that case, and a close would then be reported.
	ff->log->events += std::string("O") + ff->name;
	if (ff->fail_open) {
		g_set_error(error_r, g_quark_from_static_string("fake"), 7, "%c cannot open",
		            ff->name);
		return nullptr;
	}
	ff->open = true;
	ff->out = af;
	ff->out.sample_rate *= 2;
	return &ff->out;
}

void fake_close(filter *f)
{
	fake_filter *ff = fake(f);
	EXPECT_TRUE(ff->open) << "closed while not open: " << ff->name;
	ff->open = false;
	ff->log->events += std::string("C") + ff->name;
}

// Adds one to every sample.
const void *fake_filter_block(filter *f, const void *src, size_t size, size_t *dest_size_r,
                              GError **error_r)
{
	fake_filter *ff = fake(f);
	EXPECT_TRUE(ff->open);
	ff->log->events += std::string("P") + ff->name;
	if (ff->fail_filter) {
		g_set_error(error_r, g_quark_from_static_string("fake"), 8, "%c cannot filter",
		            ff->name);
		return nullptr;
	}
	const auto *s = static_cast<const int16_t *>(src);
	// The size is in bytes and a sample takes two, so 4 bytes become 2 samples. The source is
	// copied and left unchanged.
	ff->buffer.assign(s, s + size / 2);
	for (auto &v : ff->buffer)
		++v;
	*dest_size_r = size;
	return ff->buffer.data();
}

const filter_plugin fake_plugin = {
        .name = "fake",
        .init = nullptr,
        .finish = fake_finish,
        .open = fake_open,
        .close = fake_close,
        .filter = fake_filter_block,
};

// Sets the plug-in pointer by hand instead of going through filter_new, since fake_plugin has no
// init. The result must be handed to a chain, which frees it through fake_finish.
fake_filter *new_fake(fake_log &log, char name)
{
	auto *f = new fake_filter;
	f->plugin = &fake_plugin;
	f->log = &log;
	f->name = name;
	return f;
}

// The log is declared before the chain and is therefore destroyed after it. Freeing the chain runs
// fake_finish on the children, which still write to the log.
struct chain_of_three {
	fake_log log;
	unique_filter chain{filter_chain_new()};
	// These pointers are for looking at the children only. The chain owns them once they are
	// appended, and they dangle after the chain is freed.
	fake_filter *a = new_fake(log, 'a');
	fake_filter *b = new_fake(log, 'b');
	fake_filter *c = new_fake(log, 'c');

	chain_of_three()
	{
		filter_chain_append(chain.get(), a);
		filter_chain_append(chain.get(), b);
		filter_chain_append(chain.get(), c);
	}
};

TEST(filter, plugin_list_and_names)
{
	std::vector<std::string> names;
	for (const filter_plugin *const *p = filter_plugins; *p != nullptr; ++p)
		names.push_back((*p)->name);
	EXPECT_EQ(names, (std::vector<std::string>{"null", "chain", "volume"}));
	// The convert filter is not in the list above, so its name is checked on its own.
	EXPECT_STREQ(convert_filter_plugin.name, "convert");
}

TEST(filter, null_filter_passes_everything_through)
{
	unique_filter f = make(null_filter_plugin);
	const audio_format *out = filter_open(f.get(), cd, nullptr);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(*out, cd);

	const int16_t src[] = {1, 2, 3, 4};
	size_t size = 0;
	// The same pointer comes back, so nothing was copied.
	EXPECT_EQ(filter_filter(f.get(), src, sizeof(src), &size, nullptr), src);
	EXPECT_EQ(size, sizeof(src));
	filter_close(f.get());
}

TEST(chain_filter, empty_chain_is_transparent)
{
	unique_filter chain(filter_chain_new());
	// 24-bit samples are held in 32-bit integers, so the six values below are one frame of six
	// channels.
	const audio_format in{48000, 24, 6, false};
	const audio_format *out = filter_open(chain.get(), in, nullptr);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(*out, in);

	const int32_t src[] = {1, 2, 3, 4, 5, 6};
	size_t size = 0;
	EXPECT_EQ(filter_filter(chain.get(), src, sizeof(src), &size, nullptr), src);
	EXPECT_EQ(size, sizeof(src));
	filter_close(chain.get());
}

TEST(chain_filter, children_run_in_order_on_each_others_output)
{
	chain_of_three t;
	const audio_format *out = filter_open(t.chain.get(), cd, nullptr);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->sample_rate, 44100u * 8) << "each child saw the previous one's output";
	EXPECT_EQ(t.log.events, "OaObOc");

	const int16_t src[] = {10, -10};
	size_t size = 0;
	const auto *dest =
	        static_cast<const int16_t *>(filter_filter(t.chain.get(), src, 4, &size, nullptr));
	ASSERT_EQ(size, 4u);
	// The chain hands out the last child's buffer without another copy.
	EXPECT_EQ(dest, t.c->buffer.data());
	// Each of the three children adds one: 10 becomes 13 and -10 becomes -7.
	EXPECT_EQ(dest[0], 13);
	EXPECT_EQ(dest[1], -7);

	filter_close(t.chain.get());
	// Freeing the chain finishes the children in the order they were appended. From here on only
	// the log may be read, not a, b or c.
	t.chain.reset();
	EXPECT_EQ(t.log.events, "OaObOcPaPbPcCaCbCcFaFbFc");
}

TEST(chain_filter, child_failing_to_open_closes_the_ones_before_it)
{
	chain_of_three t;
	t.b->fail_open = true;
	GError *error = nullptr;
	EXPECT_EQ(filter_open(t.chain.get(), cd, &error), nullptr);
	unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error->message, "b cannot open");
	EXPECT_EQ(error->code, 7);
	// There is no "Cb": a child whose open failed is not open and must not be closed.
	EXPECT_EQ(t.log.events, "OaObCa") << "c never opened, a closed again";

	// The chain can be opened again once the child recovers.
	t.b->fail_open = false;
	t.log.events.clear();
	// If a had been left open by the failed attempt, fake_open would report it here as opened
	// twice.
	ASSERT_NE(filter_open(t.chain.get(), cd, nullptr), nullptr);
	filter_close(t.chain.get());
	EXPECT_EQ(t.log.events, "OaObOcCaCbCc");
}

TEST(chain_filter, child_failing_to_filter_closes_the_ones_before_it_once)
{
	chain_of_three t;
	ASSERT_NE(filter_open(t.chain.get(), cd, nullptr), nullptr);
	t.b->fail_filter = true;
	// Drops the open events, so that the strings below start with the filter call.
	t.log.events.clear();

	const int16_t src[] = {1, 2};
	size_t size = 0;
	GError *error = nullptr;
	EXPECT_EQ(filter_filter(t.chain.get(), src, 4, &size, &error), nullptr);
	unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error->message, "b cannot filter");
	// c never sees the block. The chain closes only the child before the failing one; b and c stay
	// open until filter_close.
	EXPECT_EQ(t.log.events, "PaPbCa");
	EXPECT_FALSE(t.a->open);
	EXPECT_TRUE(t.b->open);

	// The output closes the whole chain after a failure: a is not closed twice.
	filter_close(t.chain.get());
	EXPECT_EQ(t.log.events, "PaPbCaCbCc");
}

TEST(convert_filter, converts_only_after_a_format_is_set)
{
	unique_filter f = make(convert_filter_plugin);
	const audio_format in{44100, 24, 2, false};
	const audio_format *out = filter_open(f.get(), in, nullptr);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(*out, in);

	std::vector<int32_t> src;
	// The values run from -4000000 to 3929000, within the signed 24-bit range. 882 samples are 441
	// stereo frames, or 10 ms at 44100 Hz.
	for (int i = 0; i < 882; ++i)
		src.push_back(i * 9000 - 4000000);
	size_t size = 0;
	// With no format set yet, the block is returned as it is.
	EXPECT_EQ(filter_filter(f.get(), src.data(), src.size() * 4, &size, nullptr), src.data());
	EXPECT_EQ(size, src.size() * 4);

	// Rate, sample width and byte order all differ from the input, so one block covers the three
	// conversions together.
	const audio_format device{48000, 16, 2, true};
	convert_filter_set(f.get(), device);
	const void *dest = filter_filter(f.get(), src.data(), src.size() * 4, &size, nullptr);
	ASSERT_NE(dest, nullptr);

	// The expected bytes come from a direct pcm_convert call with a fresh state, matching a filter
	// that has converted nothing so far.
	pcm_convert_state state;
	pcm_convert_init(state);
	size_t expected_size = 0;
	const void *expected =
	        pcm_convert(state, in, src.data(), src.size() * 4, device, &expected_size, nullptr);
	ASSERT_EQ(size, expected_size);
	// Compared before the state and the filter are closed, as the two results may lie in buffers
	// that these own.
	EXPECT_EQ(memcmp(dest, expected, size), 0);
	pcm_convert_deinit(state);
	filter_close(f.get());

	// Reopened, the output format is the input again.
	out = filter_open(f.get(), cd, nullptr);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(*out, cd);
	filter_close(f.get());
}

TEST(convert_filter, conversion_errors_are_returned)
{
	unique_filter f = make(convert_filter_plugin);
	ASSERT_NE(filter_open(f.get(), cd, nullptr), nullptr);
	// Setting the 8-bit format reports nothing; the error appears only when a block is converted.
	convert_filter_set(f.get(), audio_format{44100, 8, 2, false});
	const int16_t src[] = {1, 2};
	size_t size = 0;
	GError *error = nullptr;
	EXPECT_EQ(filter_filter(f.get(), src, sizeof(src), &size, &error), nullptr);
	unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error->message, "PCM conversion to 8 bit is not implemented");
	filter_close(f.get());
}

TEST(volume_filter, open_accepts_8_16_24_bit_host_order_only)
{
	// A null error means the format must be accepted and returned unchanged.
	struct case_ {
		audio_format af;
		const char *error;
	} cases[] = {
	        {{44100, 8, 1, false}, nullptr},
	        {{44100, 16, 2, false}, nullptr},
	        {{96000, 24, 6, false}, nullptr},
	        {{44100, 32, 2, false}, "Unsupported audio format"},
	        {{44100, 16, 2, true},
	         "Software volume for reverse endian samples is not implemented"},
	};
	for (const auto &c : cases) {
		unique_filter f = make(volume_filter_plugin);
		GError *error = nullptr;
		const audio_format *out = filter_open(f.get(), c.af, &error);
		unique_gerror owned(error);
		if (c.error == nullptr) {
			ASSERT_NE(out, nullptr);
			EXPECT_EQ(*out, c.af);
			filter_close(f.get());
			continue;
		}
		// After a failed open there is no filter_close; the filter is only freed.
		EXPECT_EQ(out, nullptr);
		ASSERT_NE(error, nullptr) << c.error;
		EXPECT_STREQ(error->message, c.error);
		EXPECT_EQ(error->domain, g_quark_from_string("pcm_volume"));
		EXPECT_EQ(error->code, 0);
	}
}

TEST(volume_filter, unity_passes_the_input_and_zero_gives_silence)
{
	unique_filter f = make(volume_filter_plugin);
	// A new filter starts at unity, so it passes blocks through until a volume is set.
	EXPECT_EQ(volume_filter_get(f.get()), unsigned(PCM_VOLUME_1));
	ASSERT_NE(filter_open(f.get(), cd, nullptr), nullptr);

	std::vector<int16_t> src(5000, 1234);
	size_t size = 0;
	EXPECT_EQ(filter_filter(f.get(), src.data(), src.size() * 2, &size, nullptr), src.data());
	EXPECT_EQ(size, src.size() * 2);

	volume_filter_set(f.get(), 0);
	EXPECT_EQ(volume_filter_get(f.get()), 0u);
	const auto *dest = static_cast<const int16_t *>(
	        filter_filter(f.get(), src.data(), src.size() * 2, &size, nullptr));
	ASSERT_NE(dest, nullptr);
	// Silence has to be written to another buffer, because the input belongs to the caller.
	EXPECT_NE(dest, src.data());
	EXPECT_EQ(size, src.size() * 2);
	EXPECT_EQ(std::vector<int16_t>(dest, dest + src.size()), std::vector<int16_t>(5000, 0));
	EXPECT_EQ(src, std::vector<int16_t>(5000, 1234)) << "the source is not touched";
	filter_close(f.get());
}

TEST(volume_filter, scales_a_copy_in_a_reused_buffer)
{
	unique_filter f = make(volume_filter_plugin);
	ASSERT_NE(filter_open(f.get(), cd, nullptr), nullptr);
	// 512 halves the samples, which puts unity at 1024.
	volume_filter_set(f.get(), 512);

	// Even samples at half volume come out halved whatever the dither.
	std::vector<int16_t> src;
	// The samples are the even numbers from 0 to 1998, so half of each is a whole number and there
	// is no remainder to round.
	for (int i = 0; i < 40000; ++i)
		src.push_back(int16_t((i % 1000) * 2));
	size_t size = 0;
	const void *first = filter_filter(f.get(), src.data(), src.size() * 2, &size, nullptr);
	ASSERT_NE(first, nullptr);
	const auto *dest = static_cast<const int16_t *>(first);
	for (size_t i = 0; i < src.size(); ++i)
		ASSERT_EQ(dest[i], src[i] / 2) << i;

	// 80000 bytes: a 131072-byte buffer, reused for a smaller block.
	EXPECT_EQ(filter_filter(f.get(), src.data(), 1000, &size, nullptr), first);
	// The size follows the block just passed in, not the larger buffer it is stored in.
	EXPECT_EQ(size, 1000u);
	filter_close(f.get());
}

TEST(chain_filter, volume_then_convert_as_an_output_builds_it)
{
	unique_filter chain(filter_chain_new());
	// Kept as plain pointers so the test can adjust both filters later; the chain frees them, so
	// they must not be freed here.
	filter *volume = filter_new(&volume_filter_plugin, nullptr, nullptr);
	filter *convert = filter_new(&convert_filter_plugin, nullptr, nullptr);
	filter_chain_append(chain.get(), volume);
	filter_chain_append(chain.get(), convert);

	const audio_format in{44100, 16, 1, false};
	const audio_format *out = filter_open(chain.get(), in, nullptr);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(*out, in);
	// Set after the open, because opening makes the convert filter's output format equal to its
	// input again.
	convert_filter_set(convert, cd);
	volume_filter_set(volume, 0);

	const int16_t src[] = {100, 200, 300};
	size_t size = 0;
	const auto *dest =
	        static_cast<const int16_t *>(filter_filter(chain.get(), src, 6, &size, nullptr));
	// Three mono samples become three stereo frames: 6 samples of 2 bytes, 12 bytes in all.
	ASSERT_EQ(size, 12u);
	EXPECT_EQ(std::vector<int16_t>(dest, dest + 6), std::vector<int16_t>(6, 0));

	// The volume is changed while the chain is open and applies to the next block. Each mono
	// sample then appears unscaled in both channels.
	volume_filter_set(volume, PCM_VOLUME_1);
	dest = static_cast<const int16_t *>(filter_filter(chain.get(), src, 6, &size, nullptr));
	ASSERT_EQ(size, 12u);
	EXPECT_EQ(std::vector<int16_t>(dest, dest + 6),
	          (std::vector<int16_t>{100, 100, 200, 200, 300, 300}));
	filter_close(chain.get());
}

} // namespace
} // namespace qlx
