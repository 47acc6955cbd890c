#!/usr/bin/env bash
# Builds the Debian package and checks it in a clean Debian root: its files, its unit,
# the daemon started as the unit starts it (as "qlx", in its own network namespace)
# answering "ping", an upgrade that keeps an edited configuration, removal and purge.
# Needs root (chroot, namespaces). The bootstrapped root is kept in the build
# directory and made again only when its package list or the apt sources change.
# Usage: test_deb.sh   (from anywhere; builds in build/deb)
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
build=$src/build/deb
cache=$src/build/deb-root
work=$src/build/deb-test

step() { printf '=== deb: %s (%d s so far)\n' "$1" "$SECONDS"; }
fail() {
	echo "deb: FAILED: $*" >&2
	exit 1
}
SECONDS=0

step "build and package"
# The package holds the whole daemon, whatever subset the directory was configured with.
cmake --preset deb -UQLX_SUBSYSTEMS >/dev/null
cmake --build --preset deb -j "$(nproc)"
rm -rf "$build/pkg"
cpack --preset deb -B "$build/pkg" >/dev/null
# A second package of a later version, for the upgrade.
cpack --preset deb -B "$build/pkg-next" -D CPACK_PACKAGE_VERSION=99.0.0 >/dev/null
deb=$(echo "$build"/pkg/qlx_*.deb)
next=$(echo "$build"/pkg-next/qlx_99.0.0_*.deb)
[ -f "$deb" ] && [ -f "$next" ] || fail "cpack made no package"

# The root holds what the package depends on, so that dpkg installs it without a
# network; systemd brings systemd-analyze and systemctl, man-db the unit's documentation.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' \
	-e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
packages=$(printf '%s\n' systemd man-db $depends | sort -u | paste -sd,)
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
stamp=$({
	echo "$packages"
	cat /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null || true
} | sha1sum | cut -d' ' -f1)

mkdir -p "$(dirname "$cache")"
exec 9>"$cache.lock"
flock 9
if [ ! -f "$cache/.qlx-root" ] || [ "$(cat "$cache/.qlx-root")" != "$stamp" ]; then
	step "bootstrapping a clean $codename root with $packages"
	rm -rf "$cache.new"
	# Without a mirror argument mmdebstrap uses the machine's own apt sources.
	mmdebstrap --quiet --variant=minbase --include="$packages" "$codename" "$cache.new"
	echo "$stamp" >"$cache.new/.qlx-root"
	rm -rf "$cache"
	mv "$cache.new" "$cache"
fi

step "installing into a copy of the root"
umount_all() {
	for m in proc; do
		mountpoint -q "$work/$m" && umount "$work/$m"
	done
	return 0
}
umount_all 2>/dev/null || true
rm -rf "$work"
cp -a "$cache" "$work"
# A bootstrapped root lacks what an installed system's /etc/hosts says.
[ -s "$work/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$work/etc/hosts"
flock -u 9
trap umount_all EXIT
mount -t proc proc "$work/proc"
in_root() { chroot "$work" "$@"; }
cp "$deb" "$next" "$work/tmp/"
in_root dpkg -i "/tmp/$(basename "$deb")" || fail "dpkg -i"

step "files, user and unit"
for f in /usr/bin/qlx /etc/qlx.conf /lib/systemd/system/qlx.service \
	/usr/share/man/man1/qlx.1.gz /usr/share/man/man5/qlx.conf.5.gz \
	/usr/share/doc/qlx/examples/qlx.conf; do
	[ -f "$work$f" ] || fail "$f is not installed"
done
[ -z "$(find "$work/usr" "$work/lib" -name 'libsmp86xx_emu*' -print -quit)" ] ||
	fail "the emulated chip is installed"
in_root getent passwd qlx | grep -q ':/var/lib/qlx:' || fail "no system user qlx"
[ "$(in_root stat -c %U /var/lib/qlx)" = qlx ] || fail "/var/lib/qlx is not the user's"
[ -d "$work/var/lib/qlx/music" ] && [ -d "$work/var/lib/qlx/playlists" ] ||
	fail "no music or playlist directory"
[ -L "$work/etc/systemd/system/multi-user.target.wants/qlx.service" ] ||
	fail "the service is not enabled"
cmp -s "$work/etc/qlx.conf" packaging/debian/qlx.conf || fail "/etc/qlx.conf differs"
verify=$(in_root systemd-analyze verify /lib/systemd/system/qlx.service 2>&1) ||
	fail "systemd-analyze verify: $verify"
if grep -q 'qlx.service' <<<"$verify"; then
	fail "systemd-analyze verify warns: $verify"
fi
grep -qx 'ExecStart=/usr/bin/qlx --no-daemon /etc/qlx.conf' \
	"$work/lib/systemd/system/qlx.service" || fail "the unit does not run qlx --no-daemon"

# As the unit runs it: the user qlx with the group audio, its runtime directory made.
run_daemon() {
	install -d -o "$(in_root id -u qlx)" -g "$(in_root id -g qlx)" "$work/run/qlx"
	unshare --net sh -c "ip link set lo up && exec chroot --userspec=qlx:qlx --groups=audio \
		'$work' /usr/bin/qlx --no-daemon --stderr /etc/qlx.conf" \
		>"$work/tmp/qlx.log" 2>&1 &
	daemon=$!
	if ! python3 tests/packaging/ping.py "$work/run/qlx/socket" 30; then
		cat "$work/tmp/qlx.log"
		kill "$daemon" 2>/dev/null || true
		fail "the installed daemon does not answer"
	fi
	[ "$(stat -c %u "$work/run/qlx/socket")" = "$(in_root id -u qlx)" ] ||
		fail "the socket is not the user's"
	kill -TERM "$daemon"
	wait "$daemon" || { cat "$work/tmp/qlx.log"; fail "the daemon did not stop cleanly"; }
}

in_root man --warnings qlx.conf 2>&1 >/dev/null | grep . && fail "man qlx.conf warns"
in_root man -w qlx.conf | grep -q '/usr/share/man/man5/qlx.conf.5.gz' || fail "man finds no qlx.conf(5)"

step "starting the installed daemon as qlx"
run_daemon
[ -f "$work/var/lib/qlx/database" ] || fail "no database written"
others=$(find "$work/var/lib/qlx" -mindepth 1 -newer "$work/tmp/qlx.log" ! -uid "$(in_root id -u qlx)")
[ -z "$others" ] || fail "written by another user than qlx: $others"

step "upgrade"
echo '# edited' >>"$work/etc/qlx.conf"
in_root dpkg -i --force-confold "/tmp/$(basename "$next")" || fail "upgrade"
[ "$(in_root dpkg-query -W -f='${Version}' qlx)" = 99.0.0 ] || fail "not upgraded"
tail -n1 "$work/etc/qlx.conf" | grep -qx '# edited' || fail "the upgrade lost the edited configuration"
run_daemon

step "remove and purge"
in_root dpkg -r qlx || fail "dpkg -r"
[ ! -e "$work/usr/bin/qlx" ] || fail "the daemon stays after removal"
[ -f "$work/etc/qlx.conf" ] || fail "the configuration went with the removal"
[ ! -e "$work/etc/systemd/system/multi-user.target.wants/qlx.service" ] ||
	fail "the service stays enabled after removal"
in_root dpkg -P qlx || fail "dpkg -P"
[ ! -e "$work/etc/qlx.conf" ] || fail "the configuration stays after purge"
[ ! -e "$work/var/lib/qlx/state" ] && [ ! -e "$work/var/lib/qlx/database" ] ||
	fail "the state stays after purge"

umount_all
trap - EXIT
rm -rf "$work"
step "passed"
