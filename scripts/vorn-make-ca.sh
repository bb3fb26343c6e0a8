#!/usr/bin/env bash
# Makes a plug-in signing CA and a code-signing certificate issued by it, in one folder:
#   ca.pem / ca.key          the CA: ca.pem goes into the host's trust folder, ca.key stays here
#   signer.pem / signer.key  the certificate vorn-sign signs with (extended key usage codeSigning)
# Files that exist are kept: run again, it makes only what is missing, and it never replaces a CA.
# Installed as bin/vorn-make-ca.
set -euo pipefail

me=$(basename "$0" .sh)
usage() {
    cat <<USAGE
Usage: $me [--name NAME] [--days DAYS] <folder>

Makes a plug-in signing CA and a code-signing certificate issued by it in <folder> (created mode 0700):
  ca.pem, ca.key          the CA; put ca.pem into the host's trust folder, keep ca.key offline
  signer.pem, signer.key  the certificate to sign plug-ins with: vorn-sign signer.pem signer.key <file>
Existing files are kept; a missing signer is issued by the existing CA.

Options:
  --name NAME   the organisation named in the certificates (default "Vorn")
  --days DAYS   validity of both certificates in days (default 3650)
  -h, --help    this text
USAGE
}
# fail <message> [<exit code, default 1>]
fail() {
    echo "$me: $1" >&2
    exit "${2:-1}"
}

name=Vorn
days=3650
dir=
while [[ $# -gt 0 ]]; do
    case $1 in
    -h | --help) usage; exit 0 ;;
    --name) [[ $# -ge 2 ]] || { usage >&2; exit 2; }; name=$2; shift 2 ;;
    --days) [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || { usage >&2; exit 2; }; days=$2; shift 2 ;;
    -*) echo "$me: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [[ -z "$dir" ]] || { usage >&2; exit 2; }; dir=$1; shift ;;
    esac
done
[[ -n "$dir" ]] || { usage >&2; exit 2; }
# The name goes into an openssl subject, where '/' and '=' separate fields.
[[ -n "$name" && "$name" != *[/=\\]* && "$name" != *[[:cntrl:]]* ]] || fail "invalid --name: $name" 2
openssl=${OPENSSL:-openssl}

mkdir -p "$dir" || fail "cannot create $dir"
chmod 700 "$dir"
umask 077
cd "$dir"

if [[ ! -s ca.pem || ! -s ca.key ]]; then
    [[ ! -e ca.pem && ! -e ca.key ]] || fail "$dir holds only half a CA (ca.pem or ca.key); remove it or complete it"
    "$openssl" req -x509 -newkey rsa:3072 -nodes -sha256 -days "$days" -keyout ca.key.tmp -out ca.pem.tmp \
        -subj "/O=$name/CN=$name Plug-in Signing CA" \
        -addext "basicConstraints=critical,CA:TRUE,pathlen:0" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        2> openssl.log || { cat openssl.log >&2; rm -f ca.key.tmp ca.pem.tmp openssl.log; fail "making the CA failed"; }
    mv ca.key.tmp ca.key
    mv ca.pem.tmp ca.pem
    echo "$me: made the CA $dir/ca.pem"
fi
if [[ ! -s signer.pem || ! -s signer.key ]]; then
    cat > signer.ext <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
    { "$openssl" req -newkey rsa:3072 -nodes -sha256 -keyout signer.key.tmp -out signer.csr \
        -subj "/O=$name/CN=$name Plug-in Signer" &&
        "$openssl" x509 -req -sha256 -days "$days" -in signer.csr -CA ca.pem -CAkey ca.key \
            -set_serial "0x$("$openssl" rand -hex 16)" -extfile signer.ext -out signer.pem.tmp; } 2> openssl.log \
        || { cat openssl.log >&2; rm -f signer.key.tmp signer.pem.tmp signer.csr signer.ext openssl.log; fail "making the signer failed"; }
    mv signer.key.tmp signer.key
    mv signer.pem.tmp signer.pem
    rm -f signer.csr signer.ext
    echo "$me: made the code-signing certificate $dir/signer.pem"
fi
rm -f openssl.log
chmod 644 ca.pem signer.pem
