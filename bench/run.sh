#!/usr/bin/env bash
# Builds the "bench" preset (optimised, no tests) and runs every benchmark program, then
# prints each figure beside its baseline and their ratio (bench/ratios.py).
# Usage: bench/run.sh [-DVAR=VALUE...] [FILTER]
#   -D...: passed to CMake, e.g. -DQLX_SUBSYSTEMS="core;protocol" (default: everything);
#   FILTER: a regular expression for --benchmark_filter.
# Environment: QLX_BENCH_BUILD_DIR (default build/bench), QLX_BENCH_REPETITIONS (default
# 1; above 1 the medians are compared), QLX_BENCH_MIN_TIME (seconds per benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${QLX_BENCH_BUILD_DIR:-$src/build/bench}

cmake_args=()
filter=
for a in "$@"; do
	case $a in
	-D* | -U*) cmake_args+=("$a") ;;
	*) filter=$a ;;
	esac
done
# A subset given once must not stick in the cache: without one, build everything.
[[ " ${cmake_args[*]} " = *" -DQLX_SUBSYSTEMS"* ]] || cmake_args+=(-UQLX_SUBSYSTEMS)

echo "=== bench build"
cmake --preset bench -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

opts=()
[ -n "$filter" ] && opts+=("--benchmark_filter=$filter")
reps=${QLX_BENCH_REPETITIONS:-1}
# Interleaved, so that a noisy spell of the machine does not fall on one side of a pair.
[ "$reps" -gt 1 ] && opts+=("--benchmark_repetitions=$reps" --benchmark_report_aggregates_only=true
	--benchmark_enable_random_interleaving=true)
[ -n "${QLX_BENCH_MIN_TIME:-}" ] && opts+=("--benchmark_min_time=$QLX_BENCH_MIN_TIME")

results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"
status=0
for prog in "$build"/bench/*_bench; do
	[ -x "$prog" ] || continue
	name=$(basename "$prog")
	echo "=== $name"
	if ! "$prog" --benchmark_out="$results/$name.json" --benchmark_out_format=json "${opts[@]}"; then
		echo "bench: $name failed" >&2
		status=1
	fi
done

shopt -s nullglob
files=("$results"/*.json)
if [ ${#files[@]} -eq 0 ]; then
	echo "=== bench: nothing measured"
	exit "$status"
fi
echo "=== figures and their baselines"
python3 bench/ratios.py "${files[@]}" || status=1
exit "$status"
