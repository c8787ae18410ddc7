#!/usr/bin/env bash
# Runs the notifier as built against the local stack (see run_local.py).
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/run_local.py" "$@"
