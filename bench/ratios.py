#!/usr/bin/env python3
"""Prints every benchmark figure beside its baseline and their ratio.

Reads the JSON that Google Benchmark writes (--benchmark_format=json), one file per
program. A benchmark whose name has a path component "baseline" is the baseline of the
benchmark named the same without that component: "fifo/baseline/4096" is the baseline of
"fifo/4096". With repetitions the median is used. Figures are CPU times, except for
benchmarks that time themselves ("/manual_time"), whose figure is their wall-clock time.

    ratios.py RESULT.json...
"""
import json
import statistics
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(paths):
    """name -> {"cpu": seconds, "rate": items or bytes per second or None, ...}"""
    runs, medians = {}, {}
    for path in paths:
        with open(path) as f:
            text = f.read()
        if not text.strip():
            continue  # a filter matched nothing in that program
        data = json.loads(text)
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                print(f"{b['name']}: error: {b.get('error_message', '?')}", file=sys.stderr)
                continue
            name = b.get("run_name", b["name"])
            scale = UNITS[b.get("time_unit", "ns")]
            # A benchmark that times itself ("/manual_time") measures latency on
            # the wall clock: that time is its figure.
            manual = name.endswith("/manual_time")
            entry = {
                "cpu": b["real_time" if manual else "cpu_time"] * scale,
                "items": b.get("items_per_second"),
                "bytes": b.get("bytes_per_second"),
            }
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[name] = entry
                continue
            runs.setdefault(name, []).append(entry)
    result = dict(medians)
    for name, entries in runs.items():
        if name in medians:
            continue
        result[name] = {
            key: (statistics.median(e[key] for e in entries)
                  if entries[0][key] is not None else None)
            for key in entries[0]
        }
    return result


def subject_of(name):
    parts = name.split("/")
    if "baseline" not in parts:
        return None
    return "/".join(p for p in parts if p != "baseline")


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_rate(value, unit):
    for prefix, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{value / scale:.3g} {prefix}{unit}/s"
    return f"{value:.3g} {unit}/s"


def main(paths):
    results = load(paths)
    baselines = {subject_of(n): n for n in results if subject_of(n) is not None}
    rows = []
    for name, r in results.items():
        if subject_of(name) is not None:
            continue
        base = results.get(baselines.get(name, ""))
        row = [name, fmt_time(r["cpu"]), "", "", ""]
        if r["bytes"]:
            row[4] = fmt_rate(r["bytes"], "B")
        elif r["items"]:
            row[4] = fmt_rate(r["items"], "items")
        if base:
            row[2] = fmt_time(base["cpu"])
            row[3] = f"{r['cpu'] / base['cpu']:.2f}x" if base["cpu"] > 0 else "-"
        rows.append(row)
    orphans = [n for s, n in baselines.items() if s not in results]

    if not rows:
        print("nothing measured")
        return 1
    header = ["benchmark", "cpu time", "baseline", "ratio", "rate"]
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(header))
    for row in rows:
        print(line(row))
    print("ratio: cpu time of the benchmark over its baseline's (above 1: slower);"
          " for /manual_time, wall-clock time")
    for n in orphans:
        print(f"{n}: baseline of nothing measured", file=sys.stderr)
    return 0 if rows else 1


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
