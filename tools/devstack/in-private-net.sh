#!/usr/bin/env bash
# Runs a command in a private network namespace (only a loopback interface, so the built-in loopback ports
# are free and nothing reaches outside) whose system trust store also holds the given test root: the
# program exactly as built then trusts the local stack's certificates, and only inside this namespace.
# usage: in-private-net.sh ROOT_PEM COMMAND [ARG...]
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  root="$1"; shift
  store="$(mktemp -d)"
  cat /etc/ssl/certs/ca-certificates.crt "$root" > "$store/ca-certificates.crt" 2>/dev/null || cat "$root" > "$store/ca-certificates.crt"
  cp "$root" "$store/qn-test-root.pem"
  openssl rehash "$store" >/dev/null 2>&1 || true
  mount --bind "$store" /etc/ssl/certs
  ip link set lo up
  exec "$@"
fi
root="$(realpath "$1")"; shift
exec unshare --net --mount --map-root-user --propagation private -- "$0" --inside "$root" "$@"
