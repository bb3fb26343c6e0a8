#!/usr/bin/env bash
# Signs plug-in files the way the host checks them: a detached CMS signature in DER, written beside
# each file as "<file>.sig". Installed as bin/vorn-sign.
set -euo pipefail

me=$(basename "$0" .sh)
usage() {
    cat <<USAGE
Usage: $me <certificate.pem> <key.pem> <file> [<file>...]

Signs each plug-in file with the certificate and its private key: a detached CMS signature in DER,
written beside the file as "<file>.sig". The certificate must carry the extended key usage
codeSigning (vorn-make-ca makes one); the host loads the file when its trust folder holds the CA
that issued the certificate. Any change to a file after signing makes the host refuse it.

Options:
  -h, --help   this text
USAGE
}
fail() {
    echo "$me: $*" >&2
    exit 1
}

case ${1:-} in
-h | --help) usage; exit 0 ;;
--) shift ;;
-*) echo "$me: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
[[ $# -ge 3 ]] || { usage >&2; exit 2; }
cert=$1
key=$2
shift 2
openssl=${OPENSSL:-openssl}

[[ -f "$cert" && -r "$cert" ]] || fail "cannot read the certificate $cert"
[[ -f "$key" && -r "$key" ]] || fail "cannot read the key $key"
# The host refuses a plug-in whose signer lacks the codeSigning usage, so a signature made with
# another certificate (a TLS server's, say) would only fail later, at the host's boot.
usages=$("$openssl" x509 -in "$cert" -noout -ext extendedKeyUsage 2>/dev/null) \
    || fail "$cert is not a PEM certificate"
grep -qx '[[:space:]]*\(.*, \)\?Code Signing\(, .*\)\?' <<< "$usages" \
    || fail "$cert does not carry the extended key usage codeSigning; the host would refuse its signatures"
for file in "$@"; do
    [[ -f "$file" && -r "$file" ]] || fail "cannot read $file"
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
for file in "$@"; do
    # Written under a temporary name first, so a half-written signature never sits beside the file.
    "$openssl" cms -sign -binary -outform DER -md sha256 -nosmimecap \
        -signer "$cert" -inkey "$key" -in "$file" -out "$file.sig.tmp" 2> "$log" \
        || { sed "s/^/$me: /" "$log" >&2; rm -f "$file.sig.tmp"; fail "signing $file failed"; }
    mv -f "$file.sig.tmp" "$file.sig"
done
