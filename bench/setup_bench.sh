#!/usr/bin/env bash
# Time of the README's set-up step into fresh build directories: `.ci/setup --local` (command 1: the
# program and the dev player) beside `.ci/setup` (command 2: everything), and of a second --local run
# (nothing to do). Packages must be installed already; builds use at most 8 cores (taskset).
# usage: bash bench/setup_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
timed() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); awk -v a="$start" -v b="$end" "BEGIN { print b - a }"; }
local_s=$(BUILD_DIR="$work/local" timed taskset -c 0-7 bash .ci/setup --local)
again_s=$(BUILD_DIR="$work/local" timed taskset -c 0-7 bash .ci/setup --local)
full_s=$(BUILD_DIR="$work/full" timed taskset -c 0-7 bash .ci/setup)
printf 'setup --local (fresh): %.1f s\nsetup --local (again): %.1f s\nsetup (everything, fresh): %.1f s\n' \
  "$local_s" "$again_s" "$full_s"
printf 'targets built: --local %s, everything %s\n' \
  "$(grep -c 'Built target' "$work/local/setup-logs/build.log")" "$(grep -c 'Built target' "$work/full/setup-logs/build.log")"
