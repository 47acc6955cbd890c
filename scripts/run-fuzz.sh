#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang with ASan and UBSan) and runs
# each for a short fixed time; fails when any target finds a crash, a leak, undefined
# behaviour or a time-out.
# Usage: run-fuzz.sh [-DVAR=VALUE...] [TARGET...]
#   -D...: passed to CMake, e.g. -DQLX_SUBSYSTEMS="core;protocol" (default: everything);
#   TARGET: a program name such as tokenizer_fuzz (default: every tests/fuzz/*_fuzz.cpp).
# Environment: QLX_FUZZ_TIME seconds per target (default 20), QLX_FUZZ_JOBS targets at
# once (default: the number of cores), QLX_FUZZ_BUILD_DIR (default build/fuzz).
#
# Seeds come from tests/fuzz/corpus/<name>/ (read only); what a run discovers is kept in
# the build directory so that the next run starts from there. A crashing input is
# written to <build>/fuzz-artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${QLX_FUZZ_BUILD_DIR:-$src/build/fuzz}
seconds=${QLX_FUZZ_TIME:-20}
jobs=${QLX_FUZZ_JOBS:-$(nproc)}

./scripts/install-deps.sh

cmake_args=()
targets=()
for a in "$@"; do
	case $a in
	-D* | -U*) cmake_args+=("$a") ;;
	*) targets+=("$a") ;;
	esac
done
# A subset given once must not stick in the cache: without one, build everything.
[[ " ${cmake_args[*]} " = *" -DQLX_SUBSYSTEMS"* ]] || cmake_args+=(-UQLX_SUBSYSTEMS)

echo "=== fuzz build"
cmake --preset fuzz -B "$build" "${cmake_args[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
	cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
else
	cmake --build "$build" -j "$(nproc)"
fi

if [ ${#targets[@]} -eq 0 ]; then
	for f in tests/fuzz/*_fuzz.cpp; do
		[ -e "$f" ] || continue
		targets+=("$(basename "$f" .cpp)")
	done
fi
if [ ${#targets[@]} -eq 0 ]; then
	echo "=== fuzz: no targets in tests/fuzz"
	exit 0
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

logs=$build/fuzz-logs
mkdir -p "$logs"

run_target() {
	local target=$1 name=${1%_fuzz}
	local exe=$build/fuzz/$target work=$build/fuzz-corpus/$target
	local artifacts=$build/fuzz-artifacts/$target
	local -a dirs=("$work") opts=()
	mkdir -p "$work" "$artifacts"
	[ -d "tests/fuzz/corpus/$name" ] && dirs+=("tests/fuzz/corpus/$name")
	[ -f "tests/fuzz/$name.dict" ] && opts+=("-dict=tests/fuzz/$name.dict")
	# libFuzzer adds what it finds to the first directory only.
	"$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
		-print_final_stats=1 -artifact_prefix="$artifacts/" "${opts[@]}" "${dirs[@]}"
}

declare -A pid_of=()
failed=()
finish_one() {
	local pid target
	wait -n "${pid_of[@]}" 2>/dev/null || true
	for target in "${!pid_of[@]}"; do
		pid=${pid_of[$target]}
		kill -0 "$pid" 2>/dev/null && continue
		unset "pid_of[$target]"
		if wait "$pid"; then
			echo "=== fuzz: $target ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
				"$logs/$target.log" | grep -o '[0-9]*$' || echo '?') runs)"
		else
			failed+=("$target")
			echo "=== fuzz: $target FAILED, log $logs/$target.log, inputs in $build/fuzz-artifacts/$target/"
			tail -n 60 "$logs/$target.log"
		fi
	done
}

for target in "${targets[@]}"; do
	if [ ! -x "$build/fuzz/$target" ]; then
		echo "run-fuzz: no fuzz target $target" >&2
		exit 1
	fi
	while [ ${#pid_of[@]} -ge "$jobs" ]; do
		finish_one
	done
	echo "=== fuzz: $target for ${seconds}s"
	run_target "$target" >"$logs/$target.log" 2>&1 &
	pid_of[$target]=$!
done
while [ ${#pid_of[@]} -gt 0 ]; do
	finish_one
done

if [ ${#failed[@]} -gt 0 ]; then
	echo "=== fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
	exit 1
fi
echo "=== fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
