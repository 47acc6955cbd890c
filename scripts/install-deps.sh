#!/usr/bin/env bash
# Installs every Debian package that building, running and testing qlx needs.
# Idempotent and non-interactive; does nothing but a dpkg query when all is present.
set -euo pipefail

packages=(
	# toolchain and test tools
	build-essential cmake ninja-build pkg-config git
	clang-14 libclang-rt-14-dev
	libgtest-dev libgmock-dev libbenchmark-dev valgrind
	# libraries of the daemon
	libglib2.0-dev libcurl4-gnutls-dev libmad0-dev libid3tag0-dev libfaad-dev
	libflac-dev libvorbisidec-dev libaudiofile-dev libmms-dev libbz2-dev
	libsqlite3-dev libsoup-3.0-dev
	# encoders and taggers for test fixtures
	lame flac vorbis-tools sox ffmpeg bzip2 python3 python3-mutagen openssl
	# the multi-room server and client that the fifo output is tested against
	snapserver snapclient
	# the web client's test in a headless browser
	chromium chromium-driver python3-selenium
	# cross build for the target and running its tests under emulation
	g++-mipsel-linux-gnu mmdebstrap qemu-user
)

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
