// decoder_list_test.cpp — plug-in enabling, the suffix, MIME and name lookups and the
// --version listing, over fakes shaped like the real seven plug-ins.
#include "decoder/decoder_list.h"

#include "core/conf.h"
#include "decoder/decoder_api.h"
#include "unit/temp_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qlx {
namespace {

// Checks plug-in enabling, lookup and listing against a fixed table of fake plug-ins, so results
// don't depend on which real decoders are built in. Each test installs the table, runs
// decoder_plugin_init_all, then queries the enabled set through a cursor, by name or as printed
// text. The init and finish hooks append to this shared log, so a test can assert which hooks ran
// and in what order. Because the log, the hook result and the installed list are globals, the
// fixture resets them around each test.
std::vector<std::string> init_calls;
// Returned by the fake oggflac init. Setting it to false before decoder_plugin_init_all simulates
// a plug-in that refuses to start.
bool oggflac_init_result = true;

bool fake_mad_init(const config_param *)
{
	init_calls.emplace_back("mad");
	return true;
}

bool fake_oggflac_init(const config_param *)
{
	init_calls.emplace_back("oggflac");
	return oggflac_init_result;
}

void fake_finish()
{
	init_calls.emplace_back("finish");
}

const char *const mad_suffixes[] = {"mp3", "mp2", nullptr};
const char *const mad_mimes[] = {"audio/mpeg", nullptr};
// Shared by vorbis and oggflac, so one suffix matches two plug-ins and a scan has something to
// continue to.
const char *const ogg_suffixes[] = {"ogg", "oga", nullptr};
const char *const vorbis_mimes[] = {"application/ogg", "audio/x-vorbis+ogg", "application/x-ogg",
                                    nullptr};
const char *const oggflac_mimes[] = {"audio/x-flac+ogg", "application/ogg", "application/x-ogg",
                                     nullptr};
const char *const flac_suffixes[] = {"flac", nullptr};
const char *const flac_mimes[] = {"audio/x-flac", "application/x-flac", nullptr};
const char *const audiofile_suffixes[] = {"wav", "au", "aiff", "aif", nullptr};
const char *const audiofile_mimes[] = {"audio/x-wav", "audio/x-aiff", nullptr};
const char *const faad_suffixes[] = {"aac", nullptr};
const char *const faad_mimes[] = {"audio/aac", "audio/aacp", nullptr};
const char *const mp4_suffixes[] = {"m4a", "mp4", nullptr};
const char *const mp4_mimes[] = {"audio/mp4", "audio/m4a", nullptr};

const decoder_plugin fake_mad = {
        .name = "mad", .init = fake_mad_init, .suffixes = mad_suffixes, .mime_types = mad_mimes};
const decoder_plugin fake_vorbis = {
        .name = "vorbis", .suffixes = ogg_suffixes, .mime_types = vorbis_mimes};
const decoder_plugin fake_oggflac = {.name = "oggflac",
                                     .init = fake_oggflac_init,
                                     .finish = fake_finish,
                                     .suffixes = ogg_suffixes,
                                     .mime_types = oggflac_mimes};
const decoder_plugin fake_flac = {
        .name = "flac", .suffixes = flac_suffixes, .mime_types = flac_mimes};
const decoder_plugin fake_audiofile = {
        .name = "audiofile", .suffixes = audiofile_suffixes, .mime_types = audiofile_mimes};
const decoder_plugin fake_faad = {
        .name = "faad", .suffixes = faad_suffixes, .mime_types = faad_mimes};
const decoder_plugin fake_mp4 = {.name = "mp4", .suffixes = mp4_suffixes, .mime_types = mp4_mimes};

// The order is part of the expectations: vorbis before oggflac decides which one an "ogg" scan
// yields first. The trailing nullptr ends the list.
const decoder_plugin *const fake_plugins[] = {
        &fake_mad,       &fake_vorbis, &fake_oggflac, &fake_flac,
        &fake_audiofile, &fake_faad,   &fake_mp4,     nullptr,
};

class decoder_list : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The threadsafe style re-executes the test binary for the death test's child instead of
		// merely forking, so the child runs SetUp and the test body again from the start.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		decoder_plugin_replace_list(fake_plugins);
		// TearDown of an earlier test can leave a "finish" entry behind, because its deinit runs
		// the oggflac hook.
		init_calls.clear();
		oggflac_init_result = true;
	}

	void TearDown() override
	{
		// Deinit comes first, while the list that was initialised is still installed; only then
		// does nullptr bring back the built-in list.
		decoder_plugin_deinit_all();
		decoder_plugin_replace_list(nullptr);
		config_global_finish();
	}
};

// Every name the scan yields, starting with next = false.
template <typename F> std::vector<std::string> scan(F lookup, const char *text)
{
	// The cursor needs no setup: the first lookup, with next = false, positions it, and each later
	// one resumes from there until nullptr ends the loop.
	std::vector<std::string> names;
	decoder_plugin_cursor cursor;
	for (const decoder_plugin *p = lookup(text, false, cursor); p != nullptr;
	     p = lookup(text, true, cursor))
		names.emplace_back(p->name);
	return names;
}

std::string listing()
{
	char *buffer = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&buffer, &size);
	decoder_plugin_print_all_decoders(fp);
	// The stream must be closed before buffer and size are read, since open_memstream only updates
	// them on flush or close. The buffer is then the caller's to free.
	fclose(fp);
	std::string text(buffer, size);
	free(buffer);
	return text;
}

using names = std::vector<std::string>;

TEST_F(decoder_list, lookups_follow_list_order_and_ignore_case)
{
	decoder_plugin_init_all();
	// Only two fakes have an init hook. The others are enabled without one, as the vorbis, flac
	// and audiofile lookups below show.
	EXPECT_EQ(init_calls, (names{"mad", "oggflac"}));

	struct case_ {
		bool mime;
		const char *text;
		names expected;
	};
	// Matching ignores case but is otherwise whole-string: a leading dot or a MIME parameter such
	// as "; charset=utf-8" is not stripped, so both give no match.
	const case_ cases[] = {
	        {false, "ogg", {"vorbis", "oggflac"}},
	        {false, "MP3", {"mad"}},
	        {false, "Flac", {"flac"}},
	        {false, "aif", {"audiofile"}},
	        {false, "xyz", {}},
	        {false, ".mp3", {}},
	        {true, "application/ogg", {"vorbis", "oggflac"}},
	        {true, "AUDIO/Mpeg", {"mad"}},
	        {true, "audio/mpeg; charset=utf-8", {}},
	        {true, "audio/x-flac+ogg", {"oggflac"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		if (c.mime)
			EXPECT_EQ(scan(decoder_plugin_from_mime_type, c.text), c.expected);
		else
			EXPECT_EQ(scan(decoder_plugin_from_suffix, c.text), c.expected);
	}

	decoder_plugin_cursor cursor;
	EXPECT_EQ(decoder_plugin_from_suffix(nullptr, false, cursor), nullptr);
	EXPECT_EQ(decoder_plugin_from_mime_type(nullptr, false, cursor), nullptr);
}

TEST_F(decoder_list, scan_runs_off_the_end_and_restarts)
{
	decoder_plugin_init_all();
	decoder_plugin_cursor cursor;
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", false, cursor), &fake_vorbis);
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", true, cursor), &fake_oggflac);
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", true, cursor), nullptr);
	// An exhausted scan stays exhausted: asking again gives nullptr rather than wrapping round to
	// vorbis.
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", true, cursor), nullptr);

	// A null argument leaves the cursor where it was.
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", false, cursor), &fake_vorbis);
	EXPECT_EQ(decoder_plugin_from_suffix(nullptr, true, cursor), nullptr);
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", true, cursor), &fake_oggflac);
}

TEST_F(decoder_list, interleaved_scans_keep_their_own_cursor)
{
	decoder_plugin_init_all();
	decoder_plugin_cursor decoder_thread, update_thread;
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", false, decoder_thread), &fake_vorbis);
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", false, update_thread), &fake_vorbis);
	// With next = false the same cursor starts afresh for a different kind of lookup, dropping the
	// suffix scan it was in.
	EXPECT_EQ(decoder_plugin_from_mime_type("application/ogg", false, update_thread),
	          &fake_vorbis);
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", true, decoder_thread), &fake_oggflac);
	EXPECT_EQ(decoder_plugin_from_mime_type("application/ogg", true, update_thread),
	          &fake_oggflac);
	EXPECT_EQ(decoder_plugin_from_suffix("ogg", true, decoder_thread), nullptr);
}

TEST_F(decoder_list, name_lookup_is_exact)
{
	decoder_plugin_init_all();
	EXPECT_EQ(decoder_plugin_from_name("flac"), &fake_flac);
	EXPECT_EQ(decoder_plugin_from_name("mp4"), &fake_mp4);
	// Unlike suffixes and MIME types, names are case-sensitive.
	EXPECT_EQ(decoder_plugin_from_name("FLAC"), nullptr);
	EXPECT_EQ(decoder_plugin_from_name("fla"), nullptr);
}

TEST_F(decoder_list, listing_prints_every_enabled_plugin)
{
	decoder_plugin_init_all();
	EXPECT_EQ(listing(), "[mad] mp3 mp2\n"
	                     "[vorbis] ogg oga\n"
	                     "[oggflac] ogg oga\n"
	                     "[flac] flac\n"
	                     "[audiofile] wav au aiff aif\n"
	                     "[faad] aac\n"
	                     "[mp4] m4a mp4\n");

	// Drops the init entries so that only deinit's calls remain. Just one appears, as oggflac is
	// the only fake with a finish hook.
	init_calls.clear();
	decoder_plugin_deinit_all();
	EXPECT_EQ(init_calls, (names{"finish"}));
}

TEST_F(decoder_list, disabled_plugins_are_invisible)
{
	// Two blocks name the same plug-in with opposite settings. The first one decides, so mad stays
	// disabled and its init never runs.
	test::load_config("decoder {\n plugin \"mad\"\n enabled \"no\"\n}\n"
	                  "decoder {\n plugin \"mad\"\n enabled \"yes\"\n}\n");
	oggflac_init_result = false;
	decoder_plugin_init_all();
	EXPECT_EQ(init_calls, (names{"oggflac"}));

	EXPECT_EQ(scan(decoder_plugin_from_suffix, "mp3"), names{});
	EXPECT_EQ(scan(decoder_plugin_from_mime_type, "audio/mpeg"), names{});
	EXPECT_EQ(scan(decoder_plugin_from_suffix, "ogg"), names{"vorbis"});
	EXPECT_EQ(decoder_plugin_from_name("mad"), nullptr);
	EXPECT_EQ(decoder_plugin_from_name("oggflac"), nullptr);

	const std::string text = listing();
	EXPECT_EQ(text.find("[mad]"), std::string::npos);
	EXPECT_EQ(text.find("[oggflac]"), std::string::npos);
	// rfind with position 0 is a starts-with test: vorbis opens the listing and flac follows
	// directly, with no gap where oggflac was.
	EXPECT_EQ(text.rfind("[vorbis] ogg oga\n[flac] flac\n", 0), 0u);

	// A failed init is not undone with finish.
	init_calls.clear();
	decoder_plugin_deinit_all();
	EXPECT_TRUE(init_calls.empty());
}

TEST_F(decoder_list, block_without_plugin_is_fatal)
{
	test::load_config("\ndecoder {\n enabled \"no\"\n}\n");
	EXPECT_DEATH(decoder_plugin_init_all(),
	             "decoder configuration without 'plugin' name in line 2");
}

TEST_F(decoder_list, builtin_list_lookups_are_safe_while_empty)
{
	decoder_plugin_replace_list(nullptr);
	decoder_plugin_init_all();
	decoder_plugin_cursor cursor;
	// Invented names keep these expectations true whatever plug-ins the built-in list holds.
	EXPECT_EQ(decoder_plugin_from_suffix("zzz-no-such-suffix", false, cursor), nullptr);
	EXPECT_EQ(decoder_plugin_from_name("zzz-no-such-plugin"), nullptr);
}

} // namespace
} // namespace qlx
