#!/usr/bin/env bash
# Signs a plug-in file the way the host checks it: a detached CMS signature in DER, written
# beside the file as "<file>.sig".
#   scripts/vorn-sign.sh <certificate.pem> <key.pem> <file> [<file>...]
set -euo pipefail

cert=${1:?usage: vorn-sign.sh <certificate.pem> <key.pem> <file>...}
key=${2:?usage: vorn-sign.sh <certificate.pem> <key.pem> <file>...}
shift 2
[[ $# -gt 0 ]] || { echo "usage: vorn-sign.sh <certificate.pem> <key.pem> <file>..." >&2; exit 2; }
openssl=${OPENSSL:-openssl}

for file in "$@"; do
    # Written under a temporary name first, so a half-written signature never sits beside the file.
    "$openssl" cms -sign -binary -outform DER -md sha256 -nosmimecap \
        -signer "$cert" -inkey "$key" -in "$file" -out "$file.sig.tmp"
    mv -f "$file.sig.tmp" "$file.sig"
done
