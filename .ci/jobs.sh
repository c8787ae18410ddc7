# shellcheck shell=bash
# The job budget that the stages of .ci/run share, sourced by the stage scripts. .ci/run holds a pool of
# job tokens in the FIFO named by QN_JOBSERVER, as many as the machine has cores: every build takes its jobs
# from there (GNU make's jobserver), and every test run or fuzz target takes tokens for its parallel jobs
# and gives them back at its end. Without QN_JOBSERVER (a stage run on its own) each step has the whole
# machine, as before.

qn_cores() { nproc; }

# qn_jobserver_start N: a pool of N tokens for this script and what it starts (QN_JOBSERVER), open as fd 7
# for as long as the script runs; qn_jobserver_end removes it.
qn_jobserver_start() {
  QN_JOBSERVER_DIR=$(mktemp -d /tmp/qn-jobs.XXXXXX)
  export QN_JOBSERVER="$QN_JOBSERVER_DIR/tokens"
  mkfifo -m 0600 "$QN_JOBSERVER"
  exec 7<>"$QN_JOBSERVER"
  printf "%${1}s" "" | tr ' ' '+' >&7
}
qn_jobserver_end() { if [ -n "${QN_JOBSERVER_DIR:-}" ]; then rm -rf "$QN_JOBSERVER_DIR"; fi; }

# qn_build ARGS...: `cmake --build ARGS...`, its compile and link jobs within the budget.
qn_build() {
  if [ -z "${QN_JOBSERVER:-}" ]; then
    cmake --build "$@" -j "$(qn_cores)"
    return
  fi
  # One token for the top make itself, whose first job GNU make runs without one.
  local held status=0
  held=$(qn_tokens_take 1)
  MAKEFLAGS="-j --jobserver-auth=8,8" env -u CMAKE_BUILD_PARALLEL_LEVEL cmake --build "$@" 8<>"$QN_JOBSERVER" ||
    status=$?
  qn_tokens_give "$held"
  return "$status"
}

# qn_tokens_take N: waits for one token, then takes up to N in all of those that come free within two
# seconds, and prints them. Nobody waits for a token while holding others but for those two seconds, so
# no two takers can hold each other up.
qn_tokens_take() {
  local want=$1 got="" t deadline=$((SECONDS + 2))
  IFS= read -r -n 1 t <"$QN_JOBSERVER"
  got=$t
  while [ "${#got}" -lt "$want" ] && [ "$SECONDS" -le "$deadline" ]; do
    if IFS= read -r -n 1 -t 0.1 t <"$QN_JOBSERVER"; then got+=$t; fi
  done
  printf '%s' "$got"
}

qn_tokens_give() { if [ -n "$1" ]; then printf '%s' "$1" >"$QN_JOBSERVER"; fi; }

# qn_parallel N COMMAND...: runs COMMAND with CTEST_PARALLEL_LEVEL and QN_PARALLEL set to the jobs it may
# run side by side: up to N (at most the cores), as many as the budget has free when it starts, one at
# least.
qn_parallel() {
  local want=$1 cores
  shift
  cores=$(qn_cores)
  [ "$want" -le "$cores" ] || want=$cores
  if [ -z "${QN_JOBSERVER:-}" ]; then
    CTEST_PARALLEL_LEVEL=$want QN_PARALLEL=$want "$@"
    return
  fi
  local held status=0
  held=$(qn_tokens_take "$want")
  CTEST_PARALLEL_LEVEL=${#held} QN_PARALLEL=${#held} "$@" || status=$?
  qn_tokens_give "$held"
  return "$status"
}
