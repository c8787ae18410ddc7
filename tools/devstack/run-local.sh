#!/usr/bin/env bash
# Runs the notifier against the local stack.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec ./build/QuorNotify64
