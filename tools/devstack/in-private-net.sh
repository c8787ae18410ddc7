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
  # The system's own anchors stay; the test roots join both the bundle file and the hashed directory
  # (one certificate a file, as the directory lookup wants).
  cp -a /etc/ssl/certs/. "$store/" 2>/dev/null || true
  rm -f "$store/ca-certificates.crt"
  cat /etc/ssl/certs/ca-certificates.crt "$root" > "$store/ca-certificates.crt" 2>/dev/null || cat "$root" > "$store/ca-certificates.crt"
  awk -v dir="$store" '/BEGIN CERTIFICATE/ { n++ } n { print > (dir "/qn-test-root-" n ".pem") }' "$root"
  openssl rehash "$store" >/dev/null 2>&1 || true
  mount --bind "$store" /etc/ssl/certs
  ip link set lo up
  exec "$@"
fi
root="$(realpath "$1")"; shift
exec unshare --net --mount --map-root-user --propagation private -- "$0" --inside "$root" "$@"
