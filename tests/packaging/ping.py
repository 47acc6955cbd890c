#!/usr/bin/env python3
"""Waits for a daemon's local socket and checks that it greets and answers "ping".
Usage: ping.py SOCKET [SECONDS]"""
import socket
import sys
import time

path = sys.argv[1]
deadline = time.monotonic() + float(sys.argv[2] if len(sys.argv) > 2 else 30)
while True:
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(path)
        break
    except OSError as e:
        s.close()
        if time.monotonic() > deadline:
            sys.exit(f"ping: no daemon on {path}: {e}")
        time.sleep(0.2)

f = s.makefile("rwb")
greeting = f.readline()
if not greeting.startswith(b"OK QLX "):
    sys.exit(f"ping: greeting {greeting!r}")
f.write(b"ping\n")
f.flush()
answer = f.readline()
if answer != b"OK\n":
    sys.exit(f"ping: answer {answer!r}")
print(f"ping: {greeting.decode().strip()}, ping answered OK")
