#!/usr/bin/env bash
# Installs what is needed, builds the daemon and runs it in the foreground with a
# working default configuration (written once to ~/.config/qlx/qlx.conf).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

conf_dir=${XDG_CONFIG_HOME:-$HOME/.config}/qlx
data_dir=${XDG_DATA_HOME:-$HOME/.local/share}/qlx
conf=$conf_dir/qlx.conf
if [ ! -f "$conf" ]; then
	mkdir -p "$conf_dir" "$data_dir/playlists" "$HOME/Music"
	sed -e "s|@MUSIC@|$HOME/Music|" -e "s|@DATA@|$data_dir|" doc/qlx.conf.default >"$conf"
	echo "wrote the default configuration $conf"
fi

echo "qlx listens on localhost port 6600 and on the local socket $data_dir/socket"
http_port=$(sed -n 's/^http_port[[:space:]]*"\([0-9]*\)".*/\1/p' "$conf" | head -n 1)
if [ -n "$http_port" ]; then
	echo "the web client: http://localhost:$http_port/"
fi
exec ./build/release/qlx --no-daemon --stdout "$conf"
