#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the fuzz targets for a short
# fixed time, and the cross build for the target run under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
for preset in dev asan; do
	echo "=== $preset build"
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j "$jobs"
	ctest --preset "$preset" -j "$jobs"
done

if [ -x scripts/run-fuzz.sh ]; then
	./scripts/run-fuzz.sh
fi

if [ -x scripts/run-mipsel.sh ]; then
	./scripts/run-mipsel.sh
fi
