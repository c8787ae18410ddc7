# shellcheck shell=bash
# The job budget that the stages of .ci/run share, sourced by the stage scripts. .ci/run holds a pool of
# job tokens in the FIFO named by QN_JOBSERVER, as many as the machine has cores: every build takes its jobs
# from there (GNU make's jobserver), every fuzz target takes a token and every test run as many tokens as
# it runs tests at once, each giving them back at its end. Without QN_JOBSERVER (a stage run on its own)
# each step has the whole machine, as before.

# The cores a step on its own may use: QN_JOBS, else all.
qn_cores() { echo "${QN_JOBS:-$(nproc)}"; }

# qn_jobserver_start N: a pool of N tokens for this script and what it starts (QN_JOBSERVER), open as fd 7
# for as long as the script runs; qn_jobserver_end removes it.
qn_jobserver_start() {
  QN_JOBSERVER_DIR=$(mktemp -d /tmp/qn-jobs.XXXXXX)
  export QN_JOBSERVER="$QN_JOBSERVER_DIR/tokens" QN_JOBS_BUDGET=$1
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
# seconds, and prints them (for a build's top make and a fuzz target, which need one).
qn_tokens_take() {
  local want=$1 got="" t deadline=$((SECONDS + 2))
  IFS= read -r -n 1 t <"$QN_JOBSERVER"
  got=$t
  while [ "${#got}" -lt "$want" ] && [ "$SECONDS" -le "$deadline" ]; do
    if IFS= read -r -n 1 -t 0.1 t <"$QN_JOBSERVER"; then got+=$t; fi
  done
  printf '%s' "$got"
}

# qn_tokens_take_all N: waits until it has N tokens and prints them. One taker at a time gathers (a lock
# beside the FIFO): the others wait holding none, so no two of them can hold each other up.
qn_tokens_take_all() {
  local want=$1 got="" t
  {
    flock 9
    while [ "${#got}" -lt "$want" ]; do
      if IFS= read -r -n 1 t <"$QN_JOBSERVER"; then got+=$t; fi
    done
  } 9>"$QN_JOBSERVER.lock"
  printf '%s' "$got"
}

qn_tokens_give() { if [ -n "$1" ]; then printf '%s' "$1" >"$QN_JOBSERVER"; fi; }

# qn_parallel N COMMAND...: runs COMMAND with CTEST_PARALLEL_LEVEL and QN_PARALLEL set to the jobs it may
# run side by side: N (at most the cores). Under .ci/run at most half the budget (so that two test runs
# and some builds go on at once), for which it waits and which it holds to its end; QN_TOKENS_PER_JOB=2
# for jobs of several busy processes each.
qn_parallel() {
  local want=$1 budget=${QN_JOBS_BUDGET:-$(qn_cores)} weight=${QN_TOKENS_PER_JOB:-1}
  shift
  if [ -z "${QN_JOBSERVER:-}" ]; then
    [ "$want" -le "$budget" ] || want=$budget
    CTEST_PARALLEL_LEVEL=$want QN_PARALLEL=$want "$@"
    return
  fi
  # At most half the budget, rounded down, so that two test runs fit beside each other.
  local tokens=$((want * weight)) half=$((budget / 2)) held status=0
  [ "$half" -ge 1 ] || half=1
  [ "$tokens" -le "$half" ] || tokens=$half
  want=$((tokens / weight))
  [ "$want" -ge 1 ] || want=1
  held=$(qn_tokens_take_all "$tokens")
  echo "jobs: $want at once, on $tokens of the budget's $budget tokens" >&2
  # What COMMAND runs builds on its own (a test of the set-up builds a tree): with the tokens held here as
  # its cores, never waiting for the budget that this run holds.
  CTEST_PARALLEL_LEVEL=$want QN_PARALLEL=$want QN_JOBS=$tokens env -u QN_JOBSERVER -u QN_JOBS_BUDGET "$@" ||
    status=$?
  qn_tokens_give "$held"
  return "$status"
}
