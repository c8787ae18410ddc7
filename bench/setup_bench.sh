#!/usr/bin/env bash
# Time of the README's set-up step into fresh build directories: `.ci/setup --local` (command 1: the
# program and the dev player) beside `.ci/setup` (command 2: everything), and of a second --local run
# (nothing to do). Packages must be installed already; builds use at most 8 cores (taskset).
# usage: bash bench/setup_bench.sh [--short]      (--short: the two --local runs only, CI's smoke run)
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# At most 8 cores (under .ci/run, within its budget as well).
cores=0-7
[ "$(nproc)" -ge 8 ] || cores=0-$(($(nproc) - 1))
timed() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); awk -v a="$start" -v b="$end" "BEGIN { print b - a }"; }
local_s=$(BUILD_DIR="$work/local" timed taskset -c "$cores" bash .ci/setup --local)
again_s=$(BUILD_DIR="$work/local" timed taskset -c "$cores" bash .ci/setup --local)
printf 'setup --local (fresh): %.1f s\nsetup --local (again): %.1f s\n' "$local_s" "$again_s"
if [ "${1:-}" = --short ]; then
  printf 'targets built: --local %s\n' "$(grep -c 'Built target' "$work/local/setup-logs/build.log")"
  exit 0
fi
full_s=$(BUILD_DIR="$work/full" timed taskset -c "$cores" bash .ci/setup)
printf 'setup (everything, fresh): %.1f s\n' "$full_s"
printf 'targets built: --local %s, everything %s\n' \
  "$(grep -c 'Built target' "$work/local/setup-logs/build.log")" "$(grep -c 'Built target' "$work/full/setup-logs/build.log")"
