#!/usr/bin/env bash
# Installs the Debian packages qlx needs. Idempotent and non-interactive; does nothing
# but a dpkg query when all is present.
# Usage: install-deps.sh [run|test]
#   run:  what building and running the daemon needs (scripts/run-daemon.sh);
#   test: that and what the tests need besides (the default; scripts/run-tests.sh).
set -euo pipefail
group=${1:-test}

run_packages=(
	build-essential cmake ninja-build pkg-config
	# libraries of the daemon
	libglib2.0-dev libcurl4-gnutls-dev libmad0-dev libid3tag0-dev libfaad-dev
	libflac-dev libvorbisidec-dev libaudiofile-dev libmms-dev libbz2-dev
	libsqlite3-dev libsoup-3.0-dev
)
test_packages=(
	git
	# test tools, the fuzzer's compiler, the benchmarks
	clang-14 libclang-rt-14-dev
	libgtest-dev libgmock-dev libbenchmark-dev valgrind
	# encoders and taggers for test fixtures
	lame flac vorbis-tools sox ffmpeg bzip2 python3 python3-mutagen openssl
	# the multi-room server and client that the fifo output is tested against
	snapserver snapclient
	# the web client's test in a headless browser
	chromium chromium-driver python3-selenium
	# cross build for the target and running its tests under emulation
	g++-mipsel-linux-gnu mmdebstrap qemu-user
	# the manual pages
	man-db groff-base
	# the Debian package test: its daemon runs in a network namespace of its own
	iproute2
)

case $group in
run) packages=("${run_packages[@]}") ;;
test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
*)
	echo "usage: install-deps.sh [run|test]" >&2
	exit 2
	;;
esac

missing=()
for p in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$p")
	fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
