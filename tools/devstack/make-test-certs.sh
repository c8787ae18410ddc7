#!/usr/bin/env bash
# Makes a throw-away certificate authority and a TLS server certificate signed by it, for the local push
# service and the tests. Nothing made here is ever committed.
#
#   make-test-certs.sh DIR [NAME [SUBJECT_ALT_NAMES]]
#
# DIR/ca.pem and DIR/ca.key are made when missing (an existing CA in DIR is reused), then DIR/NAME.pem and
# DIR/NAME.key (NAME defaults to "server") for SUBJECT_ALT_NAMES (default "DNS:localhost,IP:127.0.0.1").
# Point the build's QN_HTTPS_CA_FILE (or HostSettings::httpsCaFile) at DIR/ca.pem.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 DIR [NAME [SUBJECT_ALT_NAMES]]" >&2
    exit 2
fi
dir=$1
name=${2:-server}
san=${3:-DNS:localhost,IP:127.0.0.1}
case "$name" in
    ca|*/*|'') echo "$0: bad certificate name: $name" >&2; exit 2 ;;
esac

umask 077
mkdir -p "$dir"
openssl=${OPENSSL:-openssl}
curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)

if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ]; then
    "$openssl" req -x509 -new -nodes "${curve[@]}" -sha256 -days 3650 \
        -subj "/CN=QuorNotify64 development CA $(date +%s)-$$" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -addext "subjectKeyIdentifier=hash" \
        -keyout "$dir/ca.key.tmp" -out "$dir/ca.pem.tmp" 2>/dev/null
    mv "$dir/ca.key.tmp" "$dir/ca.key"
    mv "$dir/ca.pem.tmp" "$dir/ca.pem"
fi

ext=$(mktemp "$dir/.ext.XXXXXX")
csr=$(mktemp "$dir/.csr.XXXXXX")
trap 'rm -f "$ext" "$csr"' EXIT
printf '%s\n' \
    "subjectAltName=$san" \
    "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" \
    "authorityKeyIdentifier=keyid" > "$ext"

"$openssl" req -new -nodes "${curve[@]}" -sha256 -subj "/CN=${name}" \
    -keyout "$dir/$name.key" -out "$csr" 2>/dev/null
"$openssl" x509 -req -in "$csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -set_serial "0x$("$openssl" rand -hex 16)" -days 825 -sha256 \
    -extfile "$ext" -out "$dir/$name.pem" 2>/dev/null
chmod 644 "$dir/ca.pem" "$dir/$name.pem"
