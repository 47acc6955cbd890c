# Cross build for the target: 32-bit MIPS, little-endian, Linux.
# Compiler: Debian's g++-mipsel-linux-gnu. Libraries: the sysroot that
# scripts/mipsel-sysroot.sh unpacks (default build/mipsel-sysroot, or $QLX_MIPSEL_SYSROOT).
# Test programs run under qemu-mipsel with that sysroot as its library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# The sysroot is remembered in the cache, so a re-run of CMake by the build tool keeps it.
if(DEFINED ENV{QLX_MIPSEL_SYSROOT})
	set(QLX_MIPSEL_SYSROOT "$ENV{QLX_MIPSEL_SYSROOT}" CACHE PATH "Target sysroot" FORCE)
elseif(NOT QLX_MIPSEL_SYSROOT)
	get_filename_component(qlx_default "${CMAKE_CURRENT_LIST_DIR}/../build/mipsel-sysroot" ABSOLUTE)
	set(QLX_MIPSEL_SYSROOT "${qlx_default}" CACHE PATH "Target sysroot" FORCE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QLX_MIPSEL_SYSROOT)
set(qlx_sysroot "${QLX_MIPSEL_SYSROOT}")
if(NOT EXISTS "${qlx_sysroot}/usr/include/glib-2.0")
	message(FATAL_ERROR "No mipsel sysroot in ${qlx_sysroot}: run scripts/mipsel-sysroot.sh first")
endif()
set(CMAKE_SYSROOT "${qlx_sysroot}")

# The platform ABI: the sysroot's libraries use a 64-bit off_t (libFLAC's and
# libaudiofile's interfaces depend on it), so code built here must too. time_t is 64-bit
# as well, unlike this glibc's default: with 32 bits every stat of a file dated after
# January 2038 fails. None of the library functions the daemon calls passes a time_t or
# a struct holding one (doc/cross-build.md), and a unit test checks the imports.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, reading only the sysroot's .pc files.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
	"${qlx_sysroot}/usr/lib/mipsel-linux-gnu/pkgconfig:${qlx_sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${qlx_sysroot}")

# Test programs run under qemu-mipsel with the sysroot as its prefix (-L): the loader
# and libraries come from there (the cross compiler's own libc directory lacks the
# daemon's libraries). A program that re-executes itself, as gtest's "threadsafe" death
# tests do, can't exec a MIPS binary on the host, so each program is started through a
# host wrapper that it sees as its argv[0] (qemu -0); exec of argv[0] goes through qemu again.
find_program(QLX_QEMU_MIPSEL qemu-mipsel)
if(QLX_QEMU_MIPSEL)
	set(qlx_qemu_dir "${CMAKE_BINARY_DIR}/qemu")
	file(CONFIGURE OUTPUT "${qlx_qemu_dir}/run" @ONLY CONTENT [=[#!/usr/bin/env bash
# Runs a mipsel program under qemu: run PROGRAM [ARGS...]
set -euo pipefail
prog=$1
shift
[[ $prog = /* ]] || prog=$PWD/$prog
wrap="@qlx_qemu_dir@/bin/$(printf '%s\n' "$prog" @qlx_sysroot@ | sha1sum | cut -c1-12)-${prog##*/}"
if [ ! -x "$wrap" ]; then
	mkdir -p "${wrap%/*}"
	{
		echo '#!/usr/bin/env bash'
		printf 'exec %q -L %q -0 "$0" %q "$@"' "@QLX_QEMU_MIPSEL@" "@qlx_sysroot@" "$prog"
		echo
	} >"$wrap.$$"
	chmod +x "$wrap.$$"
	mv -f "$wrap.$$" "$wrap"
fi
exec "$wrap" "$@"
]=])
	file(CHMOD "${qlx_qemu_dir}/run"
		PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
			WORLD_READ WORLD_EXECUTE)
	set(CMAKE_CROSSCOMPILING_EMULATOR "${qlx_qemu_dir}/run")
endif()
