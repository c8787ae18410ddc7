#!/usr/bin/env bash
# Makes a throw-away code-signing PKI for the player module's signature check:
#   make-test-pki.sh <dir>
# The directory (created when missing, must be empty of an earlier run's CA) receives
#   root.pem root.key             the test root CA; trust it by handing anchors.pem to the check
#   anchors.pem                   root.pem alone
#   anchors-crl.pem               root.pem plus the root's CRL (crl.pem), in which "revoked" is listed, and
#                                 the (empty) CRLs of the intermediate CAs
#   other-root.pem other-root.key a second root that nothing trusts
#   ca-<usage>.pem ca-<usage>.key intermediate CAs below the root with the extended key usages listed below;
#                                 a signature names its CA with `-certfile` (sign-module.sh ... -- -certfile)
#   <signer>.pem <signer>.key     code-signing leaf certificates (EC P-256), listed below
# Keys are made fresh on every run and never leave <dir>.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <dir>" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"
if [ -e root.key ]; then
  echo "$dir already holds a test PKI" >&2
  exit 1
fi

umask 077
mkdir -p ca

cat > ca/ca.cnf <<'CNF'
[ca]
default_ca = test_ca

[test_ca]
dir = $ENV::QN_CA_DB
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
crlnumber = $dir/crlnumber
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = policy_any
unique_subject = no
copy_extensions = none
preserve = yes
email_in_dn = yes

[policy_any]
commonName = optional
organizationalUnitName = optional
organizationName = optional
emailAddress = optional

[req]
distinguished_name = req_dn
prompt = no
[req_dn]
CN = unused

[root_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF

newkey() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }

# A self-signed root: name, file stem.
make_root() {
  newkey "$2.key"
  openssl req -config ca/ca.cnf -new -x509 -key "$2.key" -subj "$1" -days 3650 -sha256 \
    -extensions root_ext -out "$2.pem"
}

# The extensions of each kind of certificate issued: CA or not, key usage, extended key usage (-: none).
usages() {
  case $1 in
    code_signing)                   echo "FALSE digitalSignature codeSigning" ;;
    server_only)                    echo "FALSE digitalSignature serverAuth,emailProtection" ;;
    no_eku)                         echo "FALSE digitalSignature -" ;;
    any_usage_only)                 echo "FALSE digitalSignature anyExtendedKeyUsage" ;;
    code_signing_and_any_usage)     echo "FALSE digitalSignature codeSigning,anyExtendedKeyUsage" ;;
    key_usage_without_signature)    echo "FALSE keyAgreement codeSigning" ;;
    key_usage_non_repudiation_only) echo "FALSE nonRepudiation codeSigning" ;;
    no_key_usage)                   echo "FALSE - codeSigning" ;;
    ca_server_only)                 echo "TRUE keyCertSign,cRLSign serverAuth" ;;
    ca_code_signing)                echo "TRUE keyCertSign,cRLSign codeSigning" ;;
    ca_server_and_code_signing)     echo "TRUE keyCertSign,cRLSign serverAuth,codeSigning" ;;
    ca_any_usage)                   echo "TRUE keyCertSign,cRLSign anyExtendedKeyUsage" ;;
    ca_no_eku)                      echo "TRUE keyCertSign,cRLSign -" ;;
    *) echo "$0: no certificate kind $1" >&2; return 1 ;;
  esac
}

# Writes ca/<kind>.ext, the extension file of a kind of certificate.
extension_file() {
  local spec ca ku eku
  spec=$(usages "$1")
  read -r ca ku eku <<<"$spec"
  {
    echo "basicConstraints = critical, CA:$ca"
    [ "$ku" = - ] || echo "keyUsage = critical, $ku"
    [ "$eku" = - ] || echo "extendedKeyUsage = $eku"
    echo "subjectKeyIdentifier = hash"
    echo "authorityKeyIdentifier = keyid"
  } > "ca/$1.ext"
}

# Each CA keeps its own database (index, serial, CRL number) under ca/<stem>/.
new_db() {
  mkdir -p "ca/$1"
  : > "ca/$1/index.txt"
  echo 1000 > "ca/$1/serial"
  echo 1000 > "ca/$1/crlnumber"
}

# A certificate issued by a CA: issuer stem, subject, file stem, kind (above), extra `openssl ca` options.
make_leaf() {
  local root=$1 subject=$2 stem=$3 ext=$4
  shift 4
  [ -f "ca/$ext.ext" ] || extension_file "$ext"
  newkey "$stem.key"
  openssl req -config ca/ca.cnf -new -key "$stem.key" -subj "$subject" -out "ca/$stem.csr"
  QN_CA_DB="ca/$root" openssl ca -config ca/ca.cnf -batch -notext -cert "$root.pem" -keyfile "$root.key" \
    -extfile "ca/$ext.ext" -subj "$subject" -in "ca/$stem.csr" -out "$stem.pem" "$@" 2>/dev/null
}

# An intermediate CA below the root: file stem, kind.
make_ca() {
  make_leaf root "/CN=QuorNotify64 Test $1" "$1" "$2"
  new_db "$1"
}

new_db root
new_db other-root
export QN_CA_DB=ca/root # `openssl req` reads the configuration too

make_root "/CN=QuorNotify64 Test Root CA" root
make_root "/CN=QuorNotify64 Untrusted Root CA" other-root

# The accepted publishers, one certificate each.
make_leaf root "/CN=Hanvel Communications Corp." signer-hanvel-communications code_signing
make_leaf root "/CN=Hanvel Orvik Corp." signer-hanvel-orvik code_signing
make_leaf root "/CN=Orvik corp." signer-orvik-lower code_signing
make_leaf root "/CN=Orvik Corp." signer-orvik code_signing

# Names that must not pass.
make_leaf root "/CN=orvik Corp." name-wrong-case code_signing
make_leaf root "/CN=Orvik Corp. " name-trailing-blank code_signing
make_leaf root "/CN=Orvik Corp" name-no-full-stop code_signing
make_leaf root "/CN=Someone Else/O=Orvik Corp." name-cn-before-o code_signing
# Without a common name the display name is the organisational unit, before the organisation.
make_leaf root "/OU=Orvik Corp./O=Someone Else" name-ou-only code_signing

# An accepted name with a certificate that is not good for signing code.
make_leaf root "/CN=Orvik Corp." expired code_signing -startdate 200101000000Z -enddate 210101000000Z
make_leaf root "/CN=Orvik Corp." not-yet-valid code_signing -startdate 400101000000Z -enddate 410101000000Z
make_leaf root "/CN=Orvik Corp." no-code-signing server_only
make_leaf root "/CN=Orvik Corp." no-eku no_eku
make_leaf root "/CN=Orvik Corp." revoked code_signing
make_leaf other-root "/CN=Orvik Corp." untrusted code_signing

# Usages of the signer itself.
make_leaf root "/CN=Orvik Corp." any-usage-only any_usage_only
make_leaf root "/CN=Orvik Corp." code-signing-and-any-usage code_signing_and_any_usage
make_leaf root "/CN=Orvik Corp." key-agreement-only key_usage_without_signature
make_leaf root "/CN=Orvik Corp." non-repudiation-only key_usage_non_repudiation_only
make_leaf root "/CN=Orvik Corp." no-key-usage no_key_usage

# Intermediate CAs and their code-signing leaves: the CA's extended key usage limits what it may certify.
cas=(ca-server-only ca-code-signing ca-server-and-code-signing ca-any-usage ca-no-eku)
make_ca ca-server-only ca_server_only
make_ca ca-code-signing ca_code_signing
make_ca ca-server-and-code-signing ca_server_and_code_signing
make_ca ca-any-usage ca_any_usage
make_ca ca-no-eku ca_no_eku
for ca in "${cas[@]}"; do
  make_leaf "$ca" "/CN=Orvik Corp." "signer-below-$ca" code_signing
done

QN_CA_DB=ca/root openssl ca -config ca/ca.cnf -batch -cert root.pem -keyfile root.key -revoke revoked.pem 2>/dev/null
QN_CA_DB=ca/root openssl ca -config ca/ca.cnf -batch -cert root.pem -keyfile root.key -gencrl -out crl.pem 2>/dev/null
for ca in "${cas[@]}"; do
  QN_CA_DB="ca/$ca" openssl ca -config ca/ca.cnf -batch -cert "$ca.pem" -keyfile "$ca.key" -gencrl \
    -out "ca/$ca.crl.pem" 2>/dev/null
done

cp root.pem anchors.pem
cat root.pem crl.pem > anchors-crl.pem
for ca in "${cas[@]}"; do cat "ca/$ca.crl.pem" >> anchors-crl.pem; done
chmod 644 ./*.pem
