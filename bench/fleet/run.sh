#!/usr/bin/env bash
# The fleet of notifiers against the clustered broker of the local stack (bench/fleet/fleet.py): builds the
# fleet's member program in the main build and prints, for each event, the connects (or registration
# requests) per second over time, their peak beside the uniform-phase model and their spread.
#   bench/fleet/run.sh [--clients N] [--speed K] [--seed S] [--smoke]
# The default (1000 installations, clock x10) lasts about 6 minutes; --smoke (40, x100) about 40 s.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QN_BUILD_DIR:-$root/build}"
cmake --build "$build" -j6 --target fleet_member >/dev/null
QN_BUILD_DIR="$build" QN_SOURCE_DIR="$root" exec /usr/bin/python3 -W ignore "$root/bench/fleet/fleet.py" "$@"
