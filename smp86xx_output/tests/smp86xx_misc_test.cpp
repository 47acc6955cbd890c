// smp86xx_misc_test.cpp — the plug-in's record and tags, the callbacks the chip's
// libraries call, and the hardware mixer on the emulated decoder.
#include "smp86xx_test_env.h"

#include "db/tag.h"
#include "db/tag_pool.h"

#include <elf.h>
#include <set>
#include <unistd.h>

namespace qlx {
namespace {

using smp86xx_misc = smp86xx_test;

TEST_F(smp86xx_misc, record_offers_what_the_device_can_do)
{
	EXPECT_STREQ(plugin->name, "smp86xx");
	ASSERT_NE(plugin->test_default_device, nullptr);
	EXPECT_TRUE(plugin->test_default_device());
	// A null pause means that the record offers no pause callback, while cancel and send_tag are
	// present.
	EXPECT_EQ(plugin->pause, nullptr);
	EXPECT_NE(plugin->send_tag, nullptr);
	EXPECT_NE(plugin->cancel, nullptr);
	EXPECT_EQ(plugin->mixer_plugin, smp86xx_symbol("smp86xx_mixer"));
	// Needed beside the comparison above, which two null pointers would also pass.
	EXPECT_NE(plugin->mixer_plugin, nullptr);
}

TEST_F(smp86xx_misc, send_tag_logs_one_line_per_item)
{
	// The pool has to be ready before items are added, and may go only after tag_free has given
	// the items back.
	tag_pool_init();
	struct tag *tag = tag_new();
	tag->time = 42;
	// Items are added in the order of their type numbers, so a type's number is also its index in
	// the expected list. Types without a name of their own appear as "Unhandled" and that number,
	// such as 14.
	for (unsigned type = 0; type < TAG_NUM_OF_ITEM_TYPES; ++type)
		tag_add_item(tag, tag_type(type), "value");
	init();
	plugin->send_tag(data, tag);
	tag_free(tag);
	tag_pool_deinit();

	const std::vector<std::string> expected = {
	        "tag(+42s): Artist",       "tag(+42s): Unhandled 1",  "tag(+42s): Album",
	        "tag(+42s): Album Artist", "tag(+42s): Unhandled 4",  "tag(+42s): Title",
	        "tag(+42s): Track",        "tag(+42s): Name",         "tag(+42s): Genre",
	        "tag(+42s): Date",         "tag(+42s): Composer",     "tag(+42s): Performer",
	        "tag(+42s): Comment",      "tag(+42s): Disc",         "tag(+42s): Unhandled 14",
	        "tag(+42s): Unhandled 15", "tag(+42s): Unhandled 16", "tag(+42s): Unhandled 17",
	};
	EXPECT_EQ(log, expected);
	EXPECT_TRUE(trace().empty()); // tags never reach the chip
}

// The tag's time is left as tag_new sets it, which is -1 for an unknown duration. The plus sign in
// the log belongs to the fixed text, hence "+-1s".
TEST_F(smp86xx_misc, send_tag_of_a_stream_without_duration)
{
	tag_pool_init();
	struct tag *tag = tag_new();
	tag_add_item(tag, TAG_ITEM_TITLE, "x");
	init();
	plugin->send_tag(data, tag);
	tag_free(tag);
	tag_pool_deinit();
	EXPECT_EQ(log, std::vector<std::string>{"tag(+-1s): Title"});
}

// What `fn` writes to standard output.
template <typename F> std::string stdout_of(F fn)
{
	// Text still buffered from earlier would otherwise land in the temporary file and be taken for
	// output of fn.
	fflush(stdout);
	char path[] = "/tmp/qlx-smp86xx-stdout-XXXXXX";
	const int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	// Keeps a second descriptor for the real standard output, since the dup2 below closes the
	// original one.
	const int saved = dup(STDOUT_FILENO);
	dup2(fd, STDOUT_FILENO);
	fn();
	// The buffer has to be emptied while descriptor 1 still points to the file; after the restore
	// the text would go to the real output.
	fflush(stdout);
	dup2(saved, STDOUT_FILENO);
	::close(saved);
	::close(fd);
	const std::string text = read_file(path);
	unlink(path);
	return text;
}

TEST_F(smp86xx_misc, debug_callbacks_print_when_active)
{
	using print_fn = void (*)(int32_t, const char *, int32_t, const char *, ...);
	for (const char *name : {"RMDBGLOG_implementation", "RMDBGPRINT_implementation"}) {
		SCOPED_TRACE(name);
		auto fn = reinterpret_cast<print_fn>(smp86xx_symbol(name));
		ASSERT_NE(fn, nullptr);
		// The expected text holds neither the file name nor the line number, and no newline is
		// added after "shown".
		EXPECT_EQ(stdout_of([&] {
			          fn(1, "file.c", 10, "value %d of %s\n", 7, "x");
			          fn(0x100, "file.c", 11, "hidden\n"); // the low byte is clear
			          fn(0, "file.c", 12, "hidden too\n");
			          // The low byte of 0x1FF is 0xFF, so bits above it do not matter.
			          fn(0x1FF, "file.c", 13, "shown");
		          }),
		          "value 7 of x\nshown");
	}
}

TEST_F(smp86xx_misc, memory_callbacks_and_variables)
{
	auto rm_malloc = reinterpret_cast<void *(*)(size_t)>(smp86xx_symbol("RMMalloc"));
	auto rm_calloc = reinterpret_cast<void *(*)(size_t, size_t)>(smp86xx_symbol("RMCalloc"));
	auto rm_free = reinterpret_cast<void (*)(void *)>(smp86xx_symbol("RMFree"));
	auto rm_memset =
	        reinterpret_cast<void *(*)(void *, uint32_t, size_t)>(smp86xx_symbol("RMMemset"));
	auto rm_memcpy = reinterpret_cast<void *(*)(void *, const void *, size_t)>(
	        smp86xx_symbol("RMMemcpy"));
	auto rm_memcmp = reinterpret_cast<int32_t (*)(const void *, const void *, size_t)>(
	        smp86xx_symbol("RMMemcmp"));
	ASSERT_TRUE(rm_malloc && rm_calloc && rm_free && rm_memset && rm_memcpy && rm_memcmp);

	auto *zeroed = static_cast<uint8_t *>(rm_calloc(4, 8));
	ASSERT_NE(zeroed, nullptr);
	// Compares all 4 * 8 = 32 bytes with zeros; giving both lengths keeps the zero bytes from
	// ending the strings.
	EXPECT_EQ(std::string(reinterpret_cast<char *>(zeroed), 32), std::string(32, '\0'));
	auto *buffer = static_cast<uint8_t *>(rm_malloc(16));
	ASSERT_NE(buffer, nullptr);
	EXPECT_EQ(rm_memset(buffer, 0x1AB, 16), buffer); // only the low byte of the fill
	EXPECT_EQ(buffer[0], 0xAB);
	EXPECT_EQ(buffer[15], 0xAB);
	EXPECT_NE(rm_memcmp(buffer, zeroed, 16), 0);
	// Overwrites the first 16 of the 32 zeroed bytes, after which the comparison that differed
	// above must give 0.
	EXPECT_EQ(rm_memcpy(zeroed, buffer, 16), zeroed);
	EXPECT_EQ(rm_memcmp(buffer, zeroed, 16), 0);
	// The sign matters too, not just zero against non-zero.
	EXPECT_LT(rm_memcmp("a", "b", 1), 0);
	rm_free(buffer);
	rm_free(zeroed);

	auto *verbose = static_cast<int32_t *>(smp86xx_symbol("verbose_stderr"));
	auto *manu = static_cast<uint8_t *>(smp86xx_symbol("manutest"));
	ASSERT_NE(verbose, nullptr);
	ASSERT_NE(manu, nullptr);
	EXPECT_EQ(*verbose, 1);
	EXPECT_EQ(*manu, 0);
}

// The names of the symbols an ELF file defines for the dynamic linker.
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> dynamic_symbols(const std::string &image)
{
	std::set<std::string> names;
	const auto *eh = reinterpret_cast<const Ehdr *>(image.data());
	// The size test comes first, so the header's fields are read only when the image is long
	// enough to hold them. An image too short for its section table gives an empty set.
	if (image.size() < sizeof(Ehdr) || eh->e_shoff + eh->e_shnum * sizeof(Shdr) > image.size())
		return names;
	const auto *sections = reinterpret_cast<const Shdr *>(image.data() + eh->e_shoff);
	for (unsigned i = 0; i < eh->e_shnum; ++i) {
		// For a dynamic symbol section, sh_link is the index of the string table that holds its
		// names, so it must be a valid section index before it is used below.
		if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= eh->e_shnum)
			continue;
		const Shdr &strtab = sections[sections[i].sh_link];
		const auto *syms =
		        reinterpret_cast<const Sym *>(image.data() + sections[i].sh_offset);
		// Undefined entries are what the module imports from elsewhere, and a name offset of 0
		// means no name. Both are left out.
		for (size_t k = 0; k < sections[i].sh_size / sizeof(Sym); ++k)
			if (syms[k].st_shndx != SHN_UNDEF && syms[k].st_name != 0)
				names.insert(image.data() + strtab.sh_offset + syms[k].st_name);
	}
	return names;
}

TEST_F(smp86xx_misc, only_the_record_and_callbacks_are_exported)
{
	const std::string image = read_file(g_getenv("QLX_SMP86XX_MODULE"));
	// Makes sure that the identification bytes are there, including the class byte read next, and
	// stops when the file could not be read.
	ASSERT_GT(image.size(), size_t(EI_NIDENT));
	// The 32-bit and 64-bit formats lay out their headers and symbols differently, so the class
	// byte picks the structures.
	const std::set<std::string> names =
	        image[EI_CLASS] == ELFCLASS32
	                ? dynamic_symbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image)
	                : dynamic_symbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image);
	const std::set<std::string> expected = {
	        "smp86xx",
	        "smp86xx_drain",
	        "RMMalloc",
	        "RMFree",
	        "RMCalloc",
	        "RMMemset",
	        "RMMemcpy",
	        "RMMemcmp",
	        "RMDBGLOG_implementation",
	        "RMDBGPRINT_implementation",
	        "verbose_stderr",
	        "manutest",
	};
	// The linker's own entry points and AddressSanitizer's markers, where they are added.
	std::set<std::string> ours;
	for (const auto &name : names)
		if (name != "_init" && name != "_fini" && !name.starts_with("__odr_asan"))
			ours.insert(name);
	// Comparing whole sets catches a symbol that leaks out as well as one that is missing.
	EXPECT_EQ(ours, expected);
}

TEST_F(smp86xx_misc, hardware_mixer_sets_the_decoder_gain)
{
	const mixer_plugin *mp = plugin->mixer_plugin;
	ASSERT_NE(mp, nullptr);
	EXPECT_TRUE(mp->global); // its own handle: usable while the output is closed
	set("decoder", "1");
	mixer *m = mp->init(&block);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->plugin, mp);
	ASSERT_TRUE(mp->open(m));

	EXPECT_EQ(mp->get_volume(m), 100); // the gain starts at unity
	const struct {
		// The gain is volume * 0x10000000 / 100, rounded down: volume 1 gives 2684354.56, stored
		// as 2684354 or 0x28F5C2.
		unsigned volume;
		uint32_t gain;
	} cases[] = {{0, 0}, {1, 0x28F5C2}, {50, 0x08000000}, {99, 0x0FD70A3D}, {100, 0x10000000}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.volume);
		ASSERT_TRUE(mp->set_volume(m, c.volume));
		EXPECT_EQ(smp86xx_emu_decoder_gain(1), c.gain);
		// Reading back has to undo that rounding. 0x28F5C2 * 100 / 0x10000000 is slightly below 1,
		// so a conversion that cut off the fraction would return 0.
		EXPECT_EQ(mp->get_volume(m), int(c.volume));
	}
	// The setting chose decoder 1, so decoder 0 must still have its initial gain.
	EXPECT_EQ(smp86xx_emu_decoder_gain(0), rua::decoder_gain_unity);

	mp->close(m);
	// The mutex lies inside the mixer, so it is cleared before finish ends the mixer's life.
	g_mutex_clear(&m->mutex);
	mp->finish(m);
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_misc, hardware_mixer_failures)
{
	// Each entry makes the first matching call fail with status 9 and lets later ones through, so
	// every operation below can be tried once in failure and once in success.
	chip_env({{"QLX_EMU_FAIL", "RUACreateInstance#1=9,RUAGetProperty/4190#1=9,"
	                           "RUASetProperty/4190#1=9"}});
	const mixer_plugin *mp = plugin->mixer_plugin;
	// Without a settings block the mixer must still come up.
	mixer *m = mp->init(nullptr);
	ASSERT_NE(m, nullptr);
	EXPECT_FALSE(mp->open(m));
	ASSERT_TRUE(mp->open(m));
	// A failed read shows as a negative volume, which no real volume from 0 to 100 can be mistaken
	// for.
	EXPECT_LT(mp->get_volume(m), 0);
	EXPECT_FALSE(mp->set_volume(m, 30));
	EXPECT_TRUE(mp->set_volume(m, 30));
	EXPECT_EQ(mp->get_volume(m), 30);
	mp->close(m);
	g_mutex_clear(&m->mutex);
	mp->finish(m);
	EXPECT_EQ(report(), "");
}

} // namespace
} // namespace qlx
