#!/usr/bin/env python3
"""Checks the manual pages: they render without a warning, and qlx.conf(5) describes
every setting of the daemon's settings table (each as a term of its own).

Usage: check_manual.py SOURCE_DIR   (exit 77: man is missing, outside CI)"""
import os
import re
import shutil
import subprocess
import sys

src = sys.argv[1]
pages = [os.path.join(src, "doc", p) for p in ("qlx.1", "qlx.conf.5")]
failures = []

if shutil.which("man") is None:
    print("man is not installed")
    sys.exit(1 if os.environ.get("CI") else 77)

for page in pages:
    # man-db passes --warnings on to groff; the text itself is not wanted.
    run = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                         env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
    if run.returncode != 0 or run.stderr.strip():
        failures.append(f"{page} renders with warnings:\n{run.stderr}")

# The table is a list of {CONF_NAME, repeatable, block, {}} rows; the names are the
# constants of conf.h.
conf_h = open(os.path.join(src, "src", "core", "conf.h")).read()
names = dict(re.findall(r'\b(CONF_\w+)\s*=\s*"([^"]+)"', conf_h))
conf_cpp = open(os.path.join(src, "src", "core", "conf.cpp")).read()
table = re.search(r"config_entries\[\]\s*=\s*\{(.*?)\n\};", conf_cpp, re.S)
if table is None:
    failures.append("no settings table in src/core/conf.cpp")
    rows = []
else:
    rows = re.findall(r"\{\s*(CONF_\w+)\s*,", table.group(1))
if table is not None and not rows:
    failures.append("the settings table in src/core/conf.cpp has no rows")

manual = open(pages[1]).read()
terms = set(re.findall(r"^\.B\s+(\S+)\s*$", manual, re.M))
for constant in rows:
    name = names.get(constant)
    if name is None:
        failures.append(f"{constant} of the settings table is not defined in conf.h")
    elif name not in terms:
        failures.append(f'qlx.conf(5) does not describe the setting "{name}"')

for f in failures:
    print(f)
if failures:
    sys.exit(1)
print(f"both pages render cleanly; qlx.conf(5) describes all {len(rows)} settings")
