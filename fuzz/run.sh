#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) and runs each for a given time, then prints
# per target the executions, the crashes (failed properties, sanitiser reports, leaks, time-outs and
# out-of-memory inputs) and the time it ran.
#
#   fuzz/run.sh [--time SECONDS] [--workers N] [--no-build] [TARGET ...]
#
# --time: wall-clock seconds per target (default 60); --workers: parallel fuzzing processes per target
# (default 1); TARGET: some of the names below (default all), run side by side.
# Each target's corpus grows in <build>/corpus/<target> (kept between runs) from the seeds in
# fuzz/corpus/; inputs that crashed are written to <build>/artifacts/<target>/ and their libFuzzer output
# to <build>/logs/<target>.log. The exit status is 1 when any target crashed.
# The build directory is $QN_FUZZ_BUILD_DIR, default build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
. .ci/jobs.sh
build=${QN_FUZZ_BUILD_DIR:-build-fuzz}
case $build in /*) ;; *) build=$src/$build ;; esac
seconds=60
workers=1
do_build=1
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

# target: seed folder, dictionary (or -), longest input
declare -A seeds=(
  [fuzz_push_payload_player]=push_payload [fuzz_push_payload_balloon]=push_payload
  [fuzz_http_response]=http_response [fuzz_push_answer]=push_answer [fuzz_registry_file]=registry_file
  [fuzz_module_signature]=module_signature [fuzz_version_text]=version_text)
declare -A dicts=(
  [fuzz_push_payload_player]=push_payload [fuzz_push_payload_balloon]=push_payload
  [fuzz_http_response]=http_response [fuzz_push_answer]=push_answer [fuzz_registry_file]=registry_file
  [fuzz_module_signature]=module_signature [fuzz_version_text]=-)
declare -A maxlen=(
  [fuzz_push_payload_player]=4096 [fuzz_push_payload_balloon]=4096
  [fuzz_http_response]=24576 [fuzz_push_answer]=2048 [fuzz_registry_file]=4096
  [fuzz_module_signature]=4096 [fuzz_version_text]=64)
all=(fuzz_push_payload_player fuzz_push_payload_balloon fuzz_http_response fuzz_push_answer
     fuzz_registry_file fuzz_module_signature fuzz_version_text)
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -n "${seeds[$t]:-}" ] || { echo "unknown target $t (targets: ${all[*]})" >&2; exit 2; }
done

if [ "$do_build" = 1 ]; then
  cmake -S . -B "$build" -DQN_FUZZ=ON -DQN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  qn_build "$build" -t "${targets[@]}" >/dev/null
fi

# Each target runs in a process group of its own, ended with the script (fork mode's workers included).
# The targets run side by side, each with a job token of .ci/run's budget (.ci/jobs.sh), or without it as
# many at once as the machine has cores.
groups=()
stop_groups() { local g; for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done; qn_jobserver_end; }
trap stop_groups EXIT
trap 'stop_groups; exit 130' INT TERM

# fuzz_one TARGET: runs it, then writes its line of the table to <build>/logs/TARGET.row.
fuzz_one() {
  local t=$1 held="" start
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t" log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local dict=()
  [ "${dicts[$t]}" = - ] || dict=(-dict="$src/fuzz/dict/${dicts[$t]}.dict")
  held=$(qn_tokens_take "$workers")
  start=$(date +%s)
  # Fork mode: the parent keeps the count over all workers and goes on after a crash, so that every crash
  # of the run is counted and kept.
  (cd "$build" && "./fuzz/$t" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
     -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="${maxlen[$t]}" \
     -artifact_prefix="$artifacts/" -print_final_stats=1 "${dict[@]}" \
     "$corpus" "$src/fuzz/corpus/${seeds[$t]}") >"$log" 2>&1 || true
  qn_tokens_give "$held"
  local elapsed=$(( $(date +%s) - start ))
  # The parent's last status line: "#<executions>: cov: ... oom/timeout/crash: a/b/c ...".
  local last execs counted crashes=0 n kept
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  counted=$(sed -nE 's/.*oom\/timeout\/crash: ([0-9]+)\/([0-9]+)\/([0-9]+).*/\1 \2 \3/p' <<<"$last")
  for n in $counted; do crashes=$((crashes + n)); done
  kept=$(find "$artifacts" -type f -newermt "@$start" | wc -l)
  [ "$kept" -gt "$crashes" ] && crashes=$kept
  if [ -z "$execs" ]; then execs=0; crashes=$((crashes + 1)); fi # the target did not even start
  printf '%-28s %14s %8s %8s %8s\n' "$t" "$execs" "$crashes" "$elapsed" $(( execs / (elapsed > 0 ? elapsed : 1) )) \
    >"$build/logs/$t.row"
  [ "$crashes" -eq 0 ]
}

# On its own, a budget of its own: as many targets at once as the machine has cores.
[ -n "${QN_JOBSERVER:-}" ] || qn_jobserver_start "$(qn_cores)"
status=0
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.row"
  set -m
  fuzz_one "$t" &
  groups+=($!)
  set +m
done
for g in "${groups[@]}"; do wait "$g" || status=1; done
groups=()
printf '%-28s %14s %8s %8s %8s\n' target executions crashes seconds exec/s
for t in "${targets[@]}"; do cat "$build/logs/$t.row" 2>/dev/null || { echo "$t: no result" >&2; status=1; }; done
exit $status
