#!/usr/bin/env bash
# Builds and runs the settings-file reading benchmark and prints its figures.
#   bench/registry_bench.sh [runs, default 3] [numbers of values...]
#   bench/registry_bench.sh --short     one run of 1 000 and of 10 000 values (CI's smoke run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/.ci/jobs.sh"
args=("$@")
[ "${1:-}" != --short ] || args=(1 1000 10000)
build="${QN_BENCH_BUILD:-$root/build-bench-registry}"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root/bench/registry" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
qn_build "$build" -t registry_read_bench >/dev/null
"$build/registry_read_bench" "${args[@]}"
