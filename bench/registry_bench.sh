#!/usr/bin/env bash
# Builds and runs the settings-file reading benchmark and prints its figures.
#   bench/registry_bench.sh [runs, default 3] [numbers of values...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QN_BENCH_BUILD:-$root/build-bench-registry}"
cmake -S "$root/bench/registry" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 -t registry_read_bench >/dev/null
"$build/registry_read_bench" "$@"
