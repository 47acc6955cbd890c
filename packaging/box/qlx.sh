#!/bin/sh
# Starts and stops qlx from its application folder: qlx.sh start|stop|restart|status
APP=/share/Apps/qlx
CONF=$APP/etc/qlx.conf
PID=$APP/var/pid
BIN=$APP/bin/qlx

running() {
	[ -f "$PID" ] && kill -0 "$(cat "$PID")" 2>/dev/null
}

case "$1" in
start)
	if running; then
		echo "qlx is already running"
		exit 0
	fi
	mkdir -p "$APP/var/playlists"
	echo "Starting qlx"
	"$BIN" "$CONF"
	;;
stop)
	if ! running; then
		echo "qlx is not running"
		exit 0
	fi
	echo "Stopping qlx"
	"$BIN" --kill "$CONF"
	;;
restart)
	"$0" stop
	while running; do sleep 1; done
	"$0" start
	;;
status)
	if running; then
		echo "qlx is running"
	else
		echo "qlx is not running"
		exit 1
	fi
	;;
*)
	echo "Usage: $0 {start|stop|restart|status}" >&2
	exit 1
	;;
esac
