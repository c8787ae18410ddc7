#!/usr/bin/env bash
# Makes the seed signatures of the module-signature fuzz target (corpus/module_signature): detached CMS
# signatures over a small file, by throw-away keys (thrown away with the temporary directory), with the
# signer names that the name step tells apart. Run again only to renew the seeds:
#   fuzz/make-signature-seeds.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/module_signature"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
bash "$here/../tools/devstack/make-test-pki.sh" "$work/pki" >/dev/null
printf 'module bytes\n' > "$work/module"

seed() { # name, then openssl cms -sign arguments
  local name=$1
  shift
  openssl cms -sign -binary -md sha256 -outform DER -in "$work/module" "$@" -out "$out/$name.p7s"
}
pki=$work/pki
seed signed -signer "$pki/signer-orvik.pem" -inkey "$pki/signer-orvik.key"
seed signed-noattr -signer "$pki/signer-orvik.pem" -inkey "$pki/signer-orvik.key" -noattr
seed ou-only-noattr -signer "$pki/name-ou-only.pem" -inkey "$pki/name-ou-only.key" -noattr
seed two-signers-noattr -signer "$pki/signer-orvik.pem" -inkey "$pki/signer-orvik.key" \
  -signer "$pki/signer-hanvel-orvik.pem" -inkey "$pki/signer-hanvel-orvik.key" -noattr
seed with-chain -signer "$pki/signer-orvik.pem" -inkey "$pki/signer-orvik.key" -certfile "$pki/root.pem"

# Self-signed signers with the other kinds of name; the chain is not looked at by these steps.
self() { # name, subject, extra req options...
  local name=$1 subject=$2
  shift 2
  openssl ecparam -name prime256v1 -genkey -noout -out "$work/$name.key" 2>/dev/null
  openssl req -new -x509 -key "$work/$name.key" -subj "$subject" -days 3650 -sha256 "$@" -out "$work/$name.pem"
  seed "$name-noattr" -signer "$work/$name.pem" -inkey "$work/$name.key" -noattr
}
self org-only "/O=Orvik Corp."
self email-only "/emailAddress=signer@orvik.invalid"
self san-email-only "/C=KR" -addext "subjectAltName=email:signer@orvik.invalid,DNS:orvik.invalid"
self korean-cn "/CN=오르빅 주식회사/O=Orvik Corp." -utf8
printf '[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\n[dn]\n' > "$work/bmp.cnf"
self bmp-cn "/CN=Orvik Corp./OU=Unit" -config "$work/bmp.cnf"
ls -l "$out"
