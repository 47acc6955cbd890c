#!/usr/bin/env bash
# Builds the box's package: the mipsel build installed as the application folder
# /share/Apps/qlx (bin/qlx, lib/ with the hardware output plug-in when the vendor
# libraries are given, etc/qlx.conf, the start script qlx.sh, share/man) and packed as
# a tarball to unpack in /share/Apps.
# Usage: box-tarball.sh [CMAKE_ARGS...]   e.g. box-tarball.sh -DQLX_SMP86XX_SDK=/opt/sdk/lib
# Environment: as scripts/run-mipsel.sh (QLX_MIPSEL_BUILD_DIR, QLX_MIPSEL_SYSROOT).
# Prints the tarball's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${QLX_MIPSEL_BUILD_DIR:-$src/build/mipsel}

QLX_MIPSEL_NO_TESTS=1 ./scripts/run-mipsel.sh "$@" >&2

stage=$build/box-stage
tarball=$build/qlx-box-mipsel.tar.gz
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/qlx" --strip >&2
# What the daemon writes: the database, the state, the pid and log files.
mkdir -p "$stage/qlx/var/playlists"
tar -C "$stage" --owner=0 --group=0 -czf "$tarball" qlx
rm -rf "$stage"
echo "$tarball"
