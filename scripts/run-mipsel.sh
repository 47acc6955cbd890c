#!/usr/bin/env bash
# Cross-builds qlx for the target (32-bit MIPS, little-endian) against a Debian mipsel
# sysroot and runs the unit tests under qemu-mipsel.
# Usage: run-mipsel.sh [CMAKE_ARGS...]   e.g. run-mipsel.sh -DQLX_SUBSYSTEMS="core;protocol"
# Environment: QLX_MIPSEL_BUILD_DIR (default build/mipsel), QLX_MIPSEL_SYSROOT (default
# build/mipsel-sysroot), QLX_MIPSEL_NO_TESTS=1 to build only.
#
# Only the unit tests run under emulation. The integration tests start the daemon as a
# child process, and a MIPS binary can't be executed from the host without binfmt
# handlers (a machine-wide setting this script leaves alone); the fixture generator
# runs on the host anyway, its output is the same for every architecture.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${QLX_MIPSEL_BUILD_DIR:-$src/build/mipsel}
export QLX_MIPSEL_SYSROOT=${QLX_MIPSEL_SYSROOT:-$src/build/mipsel-sysroot}
jobs=$(nproc)

./scripts/install-deps.sh

phase() { printf '=== mipsel: %s (%d s so far)\n' "$1" "$SECONDS"; }
SECONDS=0

phase "sysroot"
./scripts/mipsel-sysroot.sh "$QLX_MIPSEL_SYSROOT"
t_sysroot=$SECONDS

# A subset given once must not stick in the cache: without one, build everything.
args=("$@")
subset=no
for a in "${args[@]}"; do
	[[ $a = -DQLX_SUBSYSTEMS=* || $a = -DQLX_SUBSYSTEMS:*=* ]] && subset=yes
done
[ $subset = yes ] || args+=(-UQLX_SUBSYSTEMS)

phase "configure and build in $build"
# The compiler flags come from the toolchain file's defaults (the ABI's defines): cleared
# first, so that a build directory configured with older defaults takes the current ones.
cmake --preset mipsel -B "$build" -UCMAKE_C_FLAGS -UCMAKE_CXX_FLAGS "${args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
t_build=$SECONDS

if [ "${QLX_MIPSEL_NO_TESTS:-0}" = 1 ]; then
	phase "done, tests not run"
	exit 0
fi

phase "unit tests under qemu"
# The unit tests by number: those whose command runs a tests/unit_* program. ctest adds
# the fixture set-up they require by itself.
numbers=$(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, sys
tests = json.load(sys.stdin)["tests"]
picked = [str(i + 1) for i, t in enumerate(tests)
          if any(os.path.basename(a).startswith("unit_") and os.path.isfile(a)
                 for a in t.get("command", []))]
print(",".join(picked))
')
if [ -z "$numbers" ]; then
	echo "run-mipsel: no unit test found in $build" >&2
	exit 1
fi
first=${numbers%%,*}
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 \
	-I "$first,$first,1,$numbers" || status=$?
t_test=$SECONDS

printf '=== mipsel: sysroot %d s, configure and build %d s, tests %d s, total %d s\n' \
	"$t_sysroot" $((t_build - t_sysroot)) $((t_test - t_build)) "$t_test"
exit "$status"
