#!/usr/bin/env bash
# Builds and runs the long reliability runs and prints their figures:
#   - 100 000 pushes through the real broker to the built notifier (player path), and 10 000 through the
#     balloon path (no player module: the notifier's process holds only its own state);
#   - an hour (12 checks) on the virtual clock with 2000 pushes a period, reconnects, logouts, clicks;
#   - a broker gone silent, until the library notices (about 2.5 minutes of real time).
#   bench/reliability/run.sh [pushes, default 100000] [soak periods, default 12] [--no-stall]
#   bench/reliability/run.sh --short     3000 pushes (1000 as balloons), two soak periods of 500, no stall (CI's smoke run)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/.ci/jobs.sh"
bench="${QN_BENCH_BUILD:-$root/build-bench-reliability}"
pushes="${1:-100000}" balloons=10000 periods="${2:-12}" per_period=2000 stall="${3:-}"
if [ "${1:-}" = --short ]; then pushes=3000 balloons=1000 periods=2 per_period=500 stall=--no-stall; fi
if [ ! -d "$root/tools/devstack/node_modules/aedes" ]; then
    (cd "$root/tools/devstack" && npm ci --prefer-offline --no-audit --no-fund >/dev/null)
fi
[ -f "$bench/CMakeCache.txt" ] || cmake -S "$root/bench/reliability" -B "$bench" >/dev/null
qn_build "$bench" -t soak_bench stall_bench QuorNotify64 QuorPlayer64 QuorPlayer64Exe >/dev/null
export QN_BUILD_DIR="$bench/qn" QN_SOURCE_DIR="$root"
/usr/bin/python3 "$root/bench/reliability/push_load.py" "$pushes" --path player
/usr/bin/python3 "$root/bench/reliability/push_load.py" "$balloons" --path balloon
"$bench/soak_bench" "$periods" "$per_period"
if [ "$stall" != "--no-stall" ]; then "$bench/stall_bench"; fi
