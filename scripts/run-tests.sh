#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the fuzz targets for a short
# fixed time, and the cross build for the target run under qemu. Ends with one line
# counting the tests of all three ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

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

# ctest's summaries: "100% tests passed, 0 tests failed out of 638".
awk '/tests passed, [0-9]+ tests? failed out of [0-9]+/ {
	failed += $4; total += $NF
} END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$log"
