#!/usr/bin/env bash
# Builds and runs the push-service registration benchmark and prints its figures.
#   bench/push_service_bench.sh [passes, default 200]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QN_BENCH_BUILD:-$root/build-bench-pushservice}"
command -v curl >/dev/null || { echo "the curl command-line tool is needed (Debian package curl)" >&2; exit 1; }
cmake -S "$root/bench/pushservice" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 -t registration_bench QuorPlayer64 >/dev/null
"$build/registration_bench" "${1:-200}"
