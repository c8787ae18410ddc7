#!/usr/bin/env bash
# Builds and runs the player module's signature-check benchmark and prints its figures.
#   bench/module_check_bench.sh [checks per case, default 50]
#   bench/module_check_bench.sh --short     a few checks (CI's smoke run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/.ci/jobs.sh"
checks="${1:-50}"
[ "$checks" != --short ] || checks=5
build="${QN_BENCH_BUILD:-$root/build-bench-player}"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root/bench/player" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
qn_build "$build" -t module_check_bench QuorPlayer64 >/dev/null
"$build/module_check_bench" "$checks"
