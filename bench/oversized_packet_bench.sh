#!/usr/bin/env bash
# Builds and runs the oversized-packet benchmark (bench/pushchannel/oversized_packet_bench.cpp) and prints
# its figures: the notifier's resident memory before and after one PUBLISH far over the size limit.
#   bench/oversized_packet_bench.sh [MiB, default 255]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QN_BENCH_BUILD:-$root/build-bench}"
if [ ! -d "$root/tools/devstack/node_modules/aedes" ]; then
    (cd "$root/tools/devstack" && npm ci --prefer-offline --no-audit --no-fund >/dev/null)
fi
cmake -S "$root/bench/pushchannel" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 -t oversized_packet_bench >/dev/null
"$build/oversized_packet_bench" "${1:-255}"
