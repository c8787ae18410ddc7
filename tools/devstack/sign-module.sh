#!/usr/bin/env bash
# Signs a module with certificates of a PKI made by make-test-pki.sh:
#   sign-module.sh <pki-dir> <module> [signer ...] [-- openssl-cms-option ...]
# writes the detached signature "<module>.p7s" (DER CMS SignedData over the module's bytes). The signer
# defaults to "signer-orvik"; each named signer adds one signer to the same signature. Options after "--"
# go to `openssl cms -sign` as they are (for instance -noattr, or -certfile <pem> to add certificates).
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <pki-dir> <module> [signer ...] [-- openssl-cms-option ...]" >&2
  exit 2
fi
pki=$1
module=$2
shift 2
signers=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  signers+=("$1")
  shift
done
[ $# -gt 0 ] && shift
[ ${#signers[@]} -gt 0 ] || signers=(signer-orvik)

args=()
for s in "${signers[@]}"; do
  if [ ! -f "$pki/$s.pem" ] || [ ! -f "$pki/$s.key" ]; then
    echo "$0: no signer $s in $pki" >&2
    exit 1
  fi
  args+=(-signer "$pki/$s.pem" -inkey "$pki/$s.key")
done
openssl cms -sign -binary -md sha256 -outform DER -in "$module" "${args[@]}" "$@" -out "$module.p7s"
