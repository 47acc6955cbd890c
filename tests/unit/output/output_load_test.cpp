// output_load_test.cpp — an output whose plug-in is a shared object named by "load".
#include "unit/output/output_test_env.h"

#include "output/output_api.h"
#include "output/output_init.h"
#include "skip_missing.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>

namespace qlx::test {
namespace {

// The test plug-in: built beside the tests when the build has a target for it,
// otherwise compiled here from its source.
class output_load : public output_test {
protected:
	void SetUp() override
	{
		output_test::SetUp();

		const char *build = g_getenv("QLX_BUILD_DIR");
		if (build != nullptr) {
			const std::string built = std::string(build) + "/tests/load_test_output.so";
			if (std::filesystem::exists(built)) {
				plugin_path = built;
				return;
			}
		}

		const char *source = g_getenv("QLX_SOURCE_DIR");
		if (source == nullptr)
			QLX_SKIP_MISSING() << "QLX_SOURCE_DIR is not set: cannot build the test plug-in";

		char tmpl[] = "/tmp/qlx-load-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		plugin_path = dir + "/load_test_output.so";
		const char *cxx = g_getenv("CXX");
		const std::string command = std::string(cxx != nullptr ? cxx : "c++") +
		                            " -std=c++20 -shared -fPIC -fvisibility=hidden -I" +
		                            source + "/src $(pkg-config --cflags glib-2.0) -o " +
		                            plugin_path + " " + source +
		                            "/tests/unit/output/plugin/load_test_output.cpp 2>&1";
		if (std::system(command.c_str()) != 0)
			QLX_SKIP_MISSING() << "could not compile the test plug-in: " << command;

		// The host's compiler builds for the host: a cross-built test cannot load it.
		void *handle = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (handle == nullptr)
			GTEST_SKIP() << "the compiled test plug-in does not load: " << dlerror();
		dlclose(handle);
	}

	void TearDown() override
	{
		output_test::TearDown();
		if (!dir.empty())
			std::filesystem::remove_all(dir);
	}

	std::string load_block(const char *type)
	{
		return output_block(type, "L", "\tload \"" + plugin_path + "\"\n");
	}

	std::string plugin_path;
	std::string dir;
};

// The object stays loaded, with its symbols visible process-wide.
std::atomic<unsigned> &counter(const char *name)
{
	auto *count = static_cast<std::atomic<unsigned> *>(dlsym(RTLD_DEFAULT, name));
	EXPECT_NE(count, nullptr) << name;
	static std::atomic<unsigned> none{0};
	return count != nullptr ? *count : none;
}

// The record has the eleven slots of the published layout; what lies behind it is never
// read. The drain is found beside it.
TEST_F(output_load, eleven_slot_record_is_looked_up_by_its_type_and_plays)
{
	start(load_block("load_test"));
	ASSERT_STREQ(output(0)->plugin->name, "load_test");

	std::atomic<unsigned> &bytes = counter("load_test_bytes");
	std::atomic<unsigned> &drains = counter("load_test_drains");
	std::atomic<unsigned> &overreads = counter("load_test_overreads");
	const unsigned before = bytes, drains_before = drains;

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1, 2});
	ASSERT_TRUE(drained());
	EXPECT_EQ(bytes - before, 2048u);

	audio_output_all_drain();
	EXPECT_TRUE(eventually([] { return audio_output_all_drained(); }));
	EXPECT_EQ(drains - drains_before, 1u);
	EXPECT_EQ(overreads.load(), 0u);
}

TEST_F(output_load, object_without_the_record_is_refused)
{
	load_config(load_block("no_such_record"));
	audio_output ao;
	GError *error = nullptr;
	EXPECT_FALSE(audio_output_init(&ao, config_get_param(CONF_AUDIO_OUTPUT), &error));
	const unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_EQ(std::string(error->message),
	          "Unable to load audio output plugin: " + plugin_path);
	EXPECT_EQ(error->domain, audio_output_quark());
}

} // namespace
} // namespace qlx::test
