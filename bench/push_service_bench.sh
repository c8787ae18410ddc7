#!/usr/bin/env bash
# Builds and runs the push-service registration benchmark and prints its figures.
#   bench/push_service_bench.sh [passes, default 200]
#   bench/push_service_bench.sh --short     20 passes (CI's smoke run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/.ci/jobs.sh"
passes="${1:-200}"
[ "$passes" != --short ] || passes=20
build="${QN_BENCH_BUILD:-$root/build-bench-pushservice}"
command -v curl >/dev/null || { echo "the curl command-line tool is needed (Debian package curl)" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root/bench/pushservice" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
qn_build "$build" -t registration_bench QuorPlayer64 >/dev/null
"$build/registration_bench" "$passes"
