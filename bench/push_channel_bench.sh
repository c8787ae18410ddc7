#!/usr/bin/env bash
# Builds and runs the push channel benchmarks and prints their figures.
#   bench/push_channel_bench.sh [pushes for the latency run, default 10000] [pushes for the notification run, default 5000]
#                               [notifications of another client per flood while idle, default 10000]
#   bench/push_channel_bench.sh --short     a few hundred pushes each, smaller bursts and floods (CI's smoke run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/.ci/jobs.sh"
latency=("${1:-10000}") memory=() sizes=() notify=("${2:-5000}") idle=("${3:-10000}")
if [ "${1:-}" = --short ]; then latency=(500) memory=(5000) sizes=(10 1) notify=(200) idle=(1000 2); fi
build="${QN_BENCH_BUILD:-$root/build-bench}"
if [ ! -d "$root/tools/devstack/node_modules/aedes" ]; then
    (cd "$root/tools/devstack" && npm ci --prefer-offline --no-audit --no-fund >/dev/null)
fi
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root/bench/pushchannel" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
qn_build "$build" -t decode_bench push_latency_bench memory_bench payload_size_bench notify_latency_bench notify_idle_bench QuorPlayer64 >/dev/null
"$build/decode_bench"
"$build/push_latency_bench" "${latency[@]}"
"$build/memory_bench" "${memory[@]}"
"$build/payload_size_bench" "${sizes[@]}"
"$build/notify_latency_bench" "${notify[@]}"
"$build/notify_idle_bench" "${idle[@]}"
