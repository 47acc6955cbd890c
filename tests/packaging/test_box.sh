#!/usr/bin/env bash
# Builds the box's tarball with scripts/box-tarball.sh and checks it: its layout, and
# its mipsel daemon started under qemu with the shipped configuration (moved below a
# scratch folder standing for /share) as the start script starts it, answering
# "ping", stopped with --kill. Needs root for the network namespace, in which the
# configuration's port 6600 on every address is the daemon's own.
# Environment: as scripts/run-mipsel.sh (QLX_MIPSEL_BUILD_DIR, QLX_MIPSEL_SYSROOT).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
build=${QLX_MIPSEL_BUILD_DIR:-$src/build/mipsel}

fail() {
	echo "box: FAILED: $*" >&2
	exit 1
}

echo "=== box: building the tarball"
tarball=$(./scripts/box-tarball.sh | tail -n1)
[ -f "$tarball" ] || fail "no tarball"

echo "=== box: layout of $tarball"
listing=$(tar -tzvf "$tarball")
for f in qlx/bin/qlx qlx/qlx.sh qlx/etc/qlx.conf qlx/share/man/man1/qlx.1 \
	qlx/share/man/man5/qlx.conf.5 qlx/var/playlists/; do
	grep -q " $f\$" <<<"$listing" || fail "$f is not in the tarball"
done
for f in qlx/bin/qlx qlx/qlx.sh; do
	grep " $f\$" <<<"$listing" | grep -q '^-rwxr-xr-x root/root ' || fail "$f is not an executable of root"
done
! grep -q 'smp86xx_emu' <<<"$listing" || fail "the emulated chip is in the tarball"
if grep -q '^QLX_SMP86XX_SDK:PATH=.' "$build/CMakeCache.txt"; then
	grep -q ' qlx/lib/smp86xx_output.so$' <<<"$listing" || fail "no hardware output plug-in"
fi
grep -qx 'CONF=$APP/etc/qlx.conf' <(tar -xzOf "$tarball" qlx/qlx.sh) ||
	fail "the start script does not use etc/qlx.conf"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/share/Apps" "$scratch/share/Music"
tar -C "$scratch/share/Apps" -xzf "$tarball"
app=$scratch/share/Apps/qlx
readelf -h "$app/bin/qlx" | grep -q 'MIPS' || fail "bin/qlx is not a MIPS program"
readelf -h "$app/bin/qlx" | grep -q 'little endian' || fail "bin/qlx is not little-endian"

echo "=== box: starting the daemon under qemu"
conf=$scratch/qlx.conf
sed "s|\"/share/|\"$scratch/share/|" "$app/etc/qlx.conf" >"$conf"
qemu=$build/qemu/run
# It detaches, as from the start script; the namespace lives on with it.
unshare --net sh -c "ip link set lo up && exec '$qemu' '$app/bin/qlx' '$conf'" ||
	fail "the daemon did not start: $(cat "$app/var/log" 2>/dev/null)"
python3 tests/packaging/ping.py "$app/var/socket" 60 ||
	fail "the daemon does not answer: $(cat "$app/var/log" 2>/dev/null)"
[ -s "$app/var/pid" ] || fail "no pid file"
"$qemu" "$app/bin/qlx" --kill "$conf" || fail "--kill"
for _ in $(seq 100); do
	[ -e "$app/var/pid" ] || break
	sleep 0.2
done
[ ! -e "$app/var/pid" ] || fail "the daemon did not remove its pid file"
[ -f "$app/var/database" ] || fail "no database written"
echo "=== box: passed"
