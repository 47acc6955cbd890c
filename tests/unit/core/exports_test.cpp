// exports_test.cpp — the daemon executable's dynamic symbols, read from its file (so
// the test runs for the target build too): it exports exactly the two configuration
// getters that loaded output plug-ins resolve, and imports no library function whose
// interface carries a time_t.
#include "skip_missing.h"
#include "unit/file_text.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include <elf.h>

namespace qlx {
namespace {

struct dynamic_symbols {
	std::set<std::string> exported; // defined, global or weak, the executable's own
	std::set<std::string> imported; // undefined
};

// The relocation that copies a library's data object into the executable: such a
// symbol is defined there only as the library's copy, not exported by the daemon.
uint32_t copy_relocation(unsigned machine)
{
	switch (machine) {
	case EM_X86_64: return R_X86_64_COPY;
	case EM_386: return R_386_COPY;
	case EM_MIPS: return R_MIPS_COPY;
	case EM_ARM: return R_ARM_COPY;
	case EM_AARCH64: return R_AARCH64_COPY;
	default: return UINT32_MAX;
	}
}

template <typename T> bool read_at(const std::string &image, uint64_t offset, T *out)
{
	if (offset > image.size() || image.size() - offset < sizeof(T))
		return false;
	memcpy(out, image.data() + offset, sizeof(T));
	return true;
}

template <typename Ehdr, typename Shdr, typename Sym, typename Rel, typename Rela,
          unsigned sym_shift, uint64_t type_mask>
dynamic_symbols read_dynamic_symbols(const std::string &image)
{
	dynamic_symbols result;
	Ehdr eh;
	if (!read_at(image, 0, &eh) || eh.e_shentsize != sizeof(Shdr))
		return result;
	auto section = [&](unsigned i) {
		Shdr sh{};
		read_at(image, eh.e_shoff + uint64_t(i) * sizeof(Shdr), &sh);
		return sh;
	};

	unsigned dynsym_index = eh.e_shnum;
	for (unsigned i = 0; i < eh.e_shnum; ++i)
		if (section(i).sh_type == SHT_DYNSYM)
			dynsym_index = i;
	if (dynsym_index == eh.e_shnum)
		return result;

	std::set<uint64_t> copied;
	const uint32_t copy = copy_relocation(eh.e_machine);
	for (unsigned i = 0; i < eh.e_shnum; ++i) {
		const Shdr rel = section(i);
		if (rel.sh_link != dynsym_index || (rel.sh_type != SHT_REL && rel.sh_type != SHT_RELA))
			continue;
		const size_t size = rel.sh_type == SHT_REL ? sizeof(Rel) : sizeof(Rela);
		for (uint64_t off = 0; off + size <= rel.sh_size; off += size) {
			Rel r; // r_info follows r_offset in both forms
			if (read_at(image, rel.sh_offset + off, &r) && (r.r_info & type_mask) == copy)
				copied.insert(uint64_t(r.r_info) >> sym_shift);
		}
	}

	const Shdr symtab = section(dynsym_index);
	const Shdr strtab = section(symtab.sh_link);
	for (uint64_t i = 0; (i + 1) * sizeof(Sym) <= symtab.sh_size; ++i) {
		Sym sym;
		if (!read_at(image, symtab.sh_offset + i * sizeof(Sym), &sym) ||
		    sym.st_name == 0 || sym.st_name >= strtab.sh_size ||
		    strtab.sh_offset + strtab.sh_size > image.size())
			continue;
		const char *p = image.data() + strtab.sh_offset + sym.st_name;
		const std::string name(p, strnlen(p, strtab.sh_size - sym.st_name));
		const unsigned binding = sym.st_info >> 4;
		if (sym.st_shndx == SHN_UNDEF)
			result.imported.insert(name);
		else if ((binding == STB_GLOBAL || binding == STB_WEAK ||
		          binding == STB_GNU_UNIQUE) &&
		         !copied.contains(i))
			result.exported.insert(name);
	}
	return result;
}

TEST(exports, the_daemon_exports_exactly_the_configuration_getters)
{
	const char *build_dir = g_getenv("QLX_BUILD_DIR");
	if (build_dir == nullptr)
		QLX_SKIP_MISSING() << "QLX_BUILD_DIR is not set";
	const std::string path = std::string(build_dir) + "/qlx";
	if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
		GTEST_SKIP() << "this build has no daemon executable";

	const std::string image = test::read_text(path);
	ASSERT_GT(image.size(), size_t{EI_NIDENT});
	ASSERT_EQ(memcmp(image.data(), ELFMAG, SELFMAG), 0);
	const dynamic_symbols symbols =
	        image[EI_CLASS] == ELFCLASS64
	                ? read_dynamic_symbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Rel,
	                                       Elf64_Rela, 32, 0xffffffff>(image)
	                : read_dynamic_symbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Rel,
	                                       Elf32_Rela, 8, 0xff>(image);

	EXPECT_EQ(symbols.exported, (std::set<std::string>{"config_get_block_string",
	                                                    "config_get_block_unsigned"}));

	// The libraries' functions that take or return a time_t or a struct stat: on a
	// target whose libraries keep a 32-bit time_t they would not match the daemon's
	// 64-bit one.
	ASSERT_FALSE(symbols.imported.empty());
	for (const char *name :
	     {"curl_getdate", "g_date_set_time_t", "g_stat", "g_lstat", "g_bookmark_file_set_added",
	      "g_bookmark_file_get_added", "g_bookmark_file_set_modified",
	      "g_bookmark_file_get_modified", "g_bookmark_file_set_visited",
	      "g_bookmark_file_get_visited", "g_bookmark_file_set_app_info",
	      "g_bookmark_file_get_app_info"})
		EXPECT_FALSE(symbols.imported.contains(name)) << name;
}

} // namespace
} // namespace qlx
