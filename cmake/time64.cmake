# File times stay 64-bit from the file system to the database file and the protocol.
# With a 32-bit time_t every stat of a file dated after January 2038 fails (EOVERFLOW)
# and the update would drop it without a word, so such a build is refused here. The
# mipsel toolchain file asks glibc for the 64-bit time_t (_TIME_BITS=64).
include(CheckTypeSize)
# Checked afresh on every configure: the answer follows the compiler flags.
unset(QLX_SIZEOF_TIME_T CACHE)
unset(HAVE_QLX_SIZEOF_TIME_T CACHE)
set(CMAKE_REQUIRED_QUIET ON)
set(CMAKE_EXTRA_INCLUDE_FILES time.h)
check_type_size(time_t QLX_SIZEOF_TIME_T LANGUAGE CXX)
unset(CMAKE_EXTRA_INCLUDE_FILES)
unset(CMAKE_REQUIRED_QUIET)
if(NOT QLX_SIZEOF_TIME_T EQUAL 8)
	message(FATAL_ERROR "time_t is ${QLX_SIZEOF_TIME_T} bytes on this target; qlx needs a "
		"64-bit time_t (glibc: -D_TIME_BITS=64 with -D_FILE_OFFSET_BITS=64; see doc/cross-build.md). "
		"A build directory configured with older flags: remove its CMakeCache.txt")
endif()
