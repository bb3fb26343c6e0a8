#!/usr/bin/env bash
# Creates the development code-signing CA and its signing certificate once, in the given folder:
#   dev-ca.pem / dev-ca.key          the CA (the key never leaves this folder)
#   dev-signer.pem / dev-signer.key  a certificate with the extended key usage codeSigning
# Run again, it keeps what exists. For development and tests only: release plug-ins are signed
# with the operator's own CA (see docs/code-signing.md).
#   scripts/make-dev-ca.sh <folder>
set -euo pipefail

dir=${1:?usage: make-dev-ca.sh <folder>}
openssl=${OPENSSL:-openssl}
mkdir -p "$dir"
chmod 700 "$dir"
umask 077
cd "$dir"

if [[ -s dev-ca.pem && -s dev-ca.key && -s dev-signer.pem && -s dev-signer.key ]]; then
    exit 0
fi

"$openssl" req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650 \
    -keyout dev-ca.key -out dev-ca.pem -subj "/CN=Vorn Development Plug-in CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

cat > dev-signer.ext <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
"$openssl" req -newkey rsa:3072 -nodes -sha256 -keyout dev-signer.key -out dev-signer.csr \
    -subj "/CN=Vorn Development Plug-in Signer" 2>/dev/null
"$openssl" x509 -req -sha256 -days 3650 -in dev-signer.csr -CA dev-ca.pem -CAkey dev-ca.key \
    -set_serial "0x$("$openssl" rand -hex 16)" -extfile dev-signer.ext -out dev-signer.pem 2>/dev/null
rm -f dev-signer.csr dev-signer.ext
chmod 644 dev-ca.pem dev-signer.pem
