#!/usr/bin/env bash
# scripts/sign end to end, with no Wine:
#
#   tests/sign/sign_check.sh RELEASE-EXE WINE-TEST-EXE
#
# A throw-away root and code-signing certificate are made here with openssl (no key is
# ever kept), a copy of the release build is signed and verified against that root
# alone; a copy with one byte of its code changed after signing fails verification,
# a certificate from another root fails it too, and the Wine test build is refused
# unless --test-cert says the certificate is a test one.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
release=$(realpath "${1:?usage: sign_check.sh RELEASE-EXE WINE-TEST-EXE}")
winetest=$(realpath "${2:?usage: sign_check.sh RELEASE-EXE WINE-TEST-EXE}")
. "$root/tests/lib/e2e.sh" "$release" /nonexistent

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# testca NAME: a self-signed root NAME-root.pem, a code-signing certificate it issued
# and NAME.p12 holding that certificate and its key under the password in pass.txt.
printf 'throw-away %s\n' "$RANDOM$RANDOM" >pass.txt
testca() {
  local n=$1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$n-root.key" -out "$n-root.pem" -days 2 \
    -subj "/CN=Kestrova throw-away test root $n" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null &&
    openssl req -newkey rsa:2048 -nodes -keyout "$n.key" -out "$n.csr" -subj "/CN=Kestrova test signer $n" \
      2>/dev/null &&
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
      >ext.cnf &&
    openssl x509 -req -in "$n.csr" -CA "$n-root.pem" -CAkey "$n-root.key" -CAcreateserial -days 2 \
      -extfile ext.cnf -out "$n.pem" 2>/dev/null &&
    openssl pkcs12 -export -inkey "$n.key" -in "$n.pem" -out "$n.p12" -passout file:pass.txt &&
    rm -f "$n-root.key" "$n.key" "$n.csr"
}
testca a || { echo "FAIL: openssl could not make the test certificates" >&2; exit 1; }
testca b || { echo "FAIL: openssl could not make the test certificates" >&2; exit 1; }

# verify ROOT EXE: the signature checks out against ROOT alone (else osslsigncode's
# report is shown); fails_verify ROOT EXE: it does not.
verify() { osslsigncode verify -CAfile "$1" -in "$2" >verify.log 2>&1 || { cat verify.log >&2; false; }; }
fails_verify() { ! osslsigncode verify -CAfile "$1" -in "$2" >/dev/null 2>&1; }
differ() { ! cmp -s "$1" "$2"; }
sign=("$root/scripts/sign" --pkcs12 a.p12 --pass-file pass.txt)

cp "$release" release.exe
check "the release build is signed" "${sign[@]}" release.exe signed.exe
check "the input is left unsigned" cmp -s release.exe "$release"
check "the signature verifies against the test root" verify a-root.pem signed.exe
check "the signature does not verify against another root" fails_verify b-root.pem signed.exe

# One byte in the middle of the signed image (inside the code, far from the
# signature's own directory and the checksum).
cp signed.exe tampered.exe
size=$(stat -c %s "$release")
pos=$((size / 3))
old=$(od -An -tu1 -j "$pos" -N1 tampered.exe | tr -d ' ')
printf '%b' "\\$(printf %03o $(((old + 1) % 256)))" | dd of=tampered.exe bs=1 seek="$pos" conv=notrunc status=none
check "the tampered copy differs" differ signed.exe tampered.exe
check "a tampered copy fails verification" fails_verify a-root.pem tampered.exe

cp "$winetest" winetest.exe
refused() { ! "${sign[@]}" "$@" 2>refused.log; }
check "the Wine test build is refused without --test-cert" refused winetest.exe winetest-signed.exe
check "the refusal names the Wine test build" grep -q "is the Wine test build" refused.log
check "nothing is written on a refusal" [ ! -e winetest-signed.exe ]
check "the Wine test build is signed with --test-cert" \
  "$root/scripts/sign" --test-cert --pkcs12 a.p12 --pass-file pass.txt winetest.exe winetest-signed.exe
check "its signature verifies against the test root" verify a-root.pem winetest-signed.exe

# The build's output is stripped; a copy that carries symbols again is refused.
x86_64-w64-mingw32-objcopy --add-symbol kv_marker=.text:0 release.exe unstripped.exe
check "an executable with a symbol table is refused" refused unstripped.exe unstripped-signed.exe
check "the refusal says to sign the stripped executable" grep -q "symbol table" refused.log

wrong_password() { ! "$root/scripts/sign" --pkcs12 a.p12 --pass-file ext.cnf release.exe wrong.exe 2>/dev/null; }
check "a wrong password is refused" wrong_password
check "and writes nothing" [ ! -e wrong.exe ]
e2e_summary
