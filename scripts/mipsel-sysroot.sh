#!/usr/bin/env bash
# Builds the target sysroot for the mipsel cross build: Debian's mipsel -dev packages of
# every library the daemon links, unpacked (not installed) with mmdebstrap.
# Usage: mipsel-sysroot.sh [DIR]   (default: build/mipsel-sysroot of the source tree)
#
# The :mipsel packages cannot be co-installed with the host's amd64 ones, hence a
# separate tree. It is rebuilt only when the package list or the apt sources change.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$here/build/mipsel-sysroot}

packages=(
	libglib2.0-dev libcurl4-gnutls-dev libmad0-dev libid3tag0-dev libfaad-dev
	libflac-dev libvorbisidec-dev libaudiofile-dev libmms-dev libbz2-dev
	libsqlite3-dev libsoup-3.0-dev
	libgtest-dev libgmock-dev
	# the C++ runtime the binaries load under qemu
	libstdc++6
)

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")

# The machine's own Debian sources, less the security suite: it carries no mipsel
# builds, so mixing it in only skews versions.
sources=$(python3 - "$codename" <<'EOF'
import glob, sys
codename = sys.argv[1]
wanted = {codename, codename + "-updates"}

def emit(uris, suites, components, signed_by):
    suites = [s for s in suites if s in wanted]
    if not uris or not suites:
        return
    print("Types: deb")
    print("URIs: " + " ".join(uris))
    print("Suites: " + " ".join(suites))
    print("Components: " + " ".join(components or ["main"]))
    if signed_by:
        print("Signed-By: " + signed_by)
    print()

def deb822(path):
    for stanza in open(path).read().split("\n\n"):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        archs = fields.get("architectures", "").split()
        if archs and "mipsel" not in archs:
            continue
        emit(fields.get("uris", "").split(), fields.get("suites", "").split(),
             fields.get("components", "").split(), fields.get("signed-by"))

def one_line(path):
    for line in open(path):
        words = line.split("#", 1)[0].split()
        if not words or words[0] != "deb":
            continue
        words, options = words[1:], {}
        if words and words[0].startswith("["):
            opts = []
            while words:
                w = words.pop(0)
                opts.append(w.strip("[]"))
                if w.endswith("]"):
                    break
            for o in opts:
                k, _, v = o.partition("=")
                options[k] = v
        archs = options.get("arch", "").split(",") if "arch" in options else []
        if archs and "mipsel" not in archs:
            continue
        if len(words) >= 2:
            emit([words[0]], [words[1]], words[2:], options.get("signed-by"))

for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    deb822(path)
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        one_line(path)
    except FileNotFoundError:
        pass
EOF
)
if [ -z "$sources" ]; then
	echo "mipsel-sysroot: no Debian $codename source found in /etc/apt" >&2
	exit 1
fi

# One build at a time; a second caller waits and then finds the tree ready.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9

# The stamp covers this script (its package list) and the sources.
stamp_file=.qlx-sysroot
stamp=$({ cat "$0"; printf '%s\n' "$sources"; } | sha1sum | cut -d' ' -f1)
if [ -f "$root/$stamp_file" ] && [ "$(cat "$root/$stamp_file")" = "$stamp" ]; then
	exit 0
fi

echo "=== building the mipsel sysroot in $root"
tmp="$root.new"
rm -rf "$tmp"
list=$(IFS=,; echo "${packages[*]}")
printf '%s\n' "$sources" >"$root.sources"
mmdebstrap --quiet --variant=extract --architectures=mipsel --format=directory \
	--include="$list" "$codename" "$tmp" "$root.sources"
rm -f "$root.sources"

# Absolute links (libfoo.so -> /lib/...) would point into the host; make them relative
# to the tree. Device nodes and the rest of the unpacked system are not needed.
rm -rf "${tmp:?}/dev" "$tmp/usr/share/doc" "$tmp/usr/share/man" "$tmp/usr/share/locale" \
	"$tmp/usr/share/info" "$tmp/var/cache" "$tmp/var/log"
while IFS= read -r -d '' link; do
	target=$(readlink "$link")
	ln -sfnr "$tmp$target" "$link"
done < <(find "$tmp" -type l -lname '/*' -print0)

echo "$stamp" >"$tmp/$stamp_file"
rm -rf "$root"
mv "$tmp" "$root"
