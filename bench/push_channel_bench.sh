#!/usr/bin/env bash
# Builds and runs the push channel benchmarks and prints their figures.
#   bench/push_channel_bench.sh [pushes for the latency run, default 10000] [pushes for the notification run, default 5000]
#                               [notifications of another client per flood while idle, default 10000]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QN_BENCH_BUILD:-$root/build-bench}"
if [ ! -d "$root/tools/devstack/node_modules/aedes" ]; then
    (cd "$root/tools/devstack" && npm ci --prefer-offline --no-audit --no-fund >/dev/null)
fi
cmake -S "$root/bench/pushchannel" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 -t decode_bench push_latency_bench memory_bench payload_size_bench notify_latency_bench notify_idle_bench QuorPlayer64 >/dev/null
"$build/decode_bench"
"$build/push_latency_bench" "${1:-10000}"
"$build/memory_bench"
"$build/payload_size_bench"
"$build/notify_latency_bench" "${2:-5000}"
"$build/notify_idle_bench" "${3:-10000}"
