#!/usr/bin/env bash
# Builds and runs the player module's signature-check benchmark and prints its figures.
#   bench/module_check_bench.sh [checks per case, default 50]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QN_BENCH_BUILD:-$root/build-bench-player}"
cmake -S "$root/bench/player" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 -t module_check_bench QuorPlayer64 >/dev/null
"$build/module_check_bench" "${1:-50}"
