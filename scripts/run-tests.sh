#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the fuzz targets for a short
# fixed time, the cross build for the target run under qemu, and the Debian and box
# packages. Ends with one line counting the tests of all three ctest runs and the two
# package tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test

log=$(mktemp)
trap 'rm -f "$log"' EXIT

jobs=$(nproc)
for preset in dev asan; do
	echo "=== $preset build"
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j "$jobs"
	ctest --preset "$preset" -j "$jobs" | tee -a "$log"
done

./scripts/run-fuzz.sh
./scripts/run-mipsel.sh | tee -a "$log"

# The packages: the Debian package in a clean root, the box's tarball under qemu. They
# need root (chroot, network namespaces), which CI has.
packaging=0
if [ "$(id -u)" -eq 0 ]; then
	for t in test_deb test_box; do
		"tests/packaging/$t.sh"
		packaging=$((packaging + 1))
	done
elif [ -n "${CI:-}" ]; then
	echo "run-tests: the packaging tests need root" >&2
	exit 1
else
	echo "=== packaging tests skipped: they need root"
fi

# ctest's summaries: "100% tests passed, 0 tests failed out of 638".
awk -v packaging="$packaging" '/tests passed, [0-9]+ tests? failed out of [0-9]+/ {
	failed += $4; total += $NF
} END { total += packaging; printf "tests: %d passed, %d failed\n", total - failed, failed }' "$log"
