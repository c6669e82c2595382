#!/usr/bin/env bash
# scripts/sign end to end, with no Wine:
#
#   tests/sign/sign_check.sh DEMO-EXE WINE-TEST-EXE
#
# A throw-away root and code-signing certificate are made here with openssl (no key is
# ever kept). A copy of the demo build whose version record is made to read as a
# release's stands in for a release: it is signed and verified against that root alone;
# a copy with one byte of its code changed after signing fails verification, a
# certificate from another root fails it too, and signing with a root the signature does
# not verify against writes nothing. The demo build and the Wine test build are refused
# unless --test-cert says the certificate is a test one. The key also signs from a token
# (SoftHSM through its PKCS#11 module), and a timestamp comes from a throw-away RFC 3161
# authority served on the loopback (openssl ts).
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

# The release stand-in: the demo build's description with its "(demo build, not for
# release)" blanked out, the way a release build's reads.
cp "$release" demo.exe
python3 - demo.exe release.exe <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
tail = " (demo build, not for release)".encode("utf-16-le")
if data.count(tail) != 1:
    sys.exit("the demo build's description was not found once")
open(sys.argv[2], "wb").write(data.replace(tail, b"\0" * len(tail)))
PY
check "the release stand-in is made" [ -f release.exe ]
sign+=(--ca-file a-root.pem)
check "the release stand-in is signed" "${sign[@]}" release.exe signed.exe
check "the input is left unsigned" fails_verify a-root.pem release.exe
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

refused() { ! "${sign[@]}" "$@" 2>refused.log; }
check "a signature that does not verify against the given roots is refused" \
  refused --ca-file b-root.pem release.exe unverified.exe
check "the refusal says it does not verify" grep -q "does not verify; nothing written" refused.log
check "and nothing is written" [ ! -e unverified.exe ]

check "the demo build is refused without --test-cert" refused demo.exe demo-signed.exe
check "the refusal names the demo build" grep -q "is the demo build" refused.log
check "the demo build is signed with --test-cert" "${sign[@]}" --test-cert demo.exe demo-signed.exe

cp "$winetest" winetest.exe
check "the Wine test build is refused without --test-cert" refused winetest.exe winetest-signed.exe
check "the refusal names the Wine test build" grep -q "is the Wine test build" refused.log
check "nothing is written on a refusal" [ ! -e winetest-signed.exe ]
check "the Wine test build is signed with --test-cert" "${sign[@]}" --test-cert winetest.exe winetest-signed.exe
check "its signature verifies against the test root" verify a-root.pem winetest-signed.exe

# The build's output is stripped; a copy that carries symbols again is refused.
x86_64-w64-mingw32-objcopy --add-symbol kv_marker=.text:0 release.exe unstripped.exe
check "an executable with a symbol table is refused" refused unstripped.exe unstripped-signed.exe
check "the refusal says to sign the stripped executable" grep -q "symbol table" refused.log

wrong_password() { ! "$root/scripts/sign" --pkcs12 a.p12 --pass-file ext.cnf --ca-file a-root.pem release.exe wrong.exe 2>/dev/null; }
check "a wrong password is refused" wrong_password
check "and writes nothing" [ ! -e wrong.exe ]

# The key in a token: SoftHSM holds a's key, the PIN in a file, the key named by its id.
export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir -p tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" >"$SOFTHSM2_CONF"
printf '%s\n' "$RANDOM$RANDOM" >pin.txt
token() {
  testca t >/dev/null 2>&1 || return 1
  openssl pkcs12 -in t.p12 -passin file:pass.txt -nocerts -nodes 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -out t-key.pem &&
    softhsm2-util --init-token --free --label kestrova-test --pin "$(cat pin.txt)" --so-pin "$RANDOM$RANDOM" >/dev/null &&
    softhsm2-util --import t-key.pem --token kestrova-test --label signer --id 4b56 --pin "$(cat pin.txt)" >/dev/null &&
    rm -f t-key.pem
}
module=/usr/lib/softhsm/libsofthsm2.so
check "a test token holds the signing key" token
check "the key in the token signs" "$root/scripts/sign" --pkcs11-module "$module" --key-id 4b56 --cert t.pem \
  --pass-file pin.txt --ca-file t-root.pem release.exe token-signed.exe
check "that signature verifies against its root" verify t-root.pem token-signed.exe
wrong_pin() { ! "$root/scripts/sign" --pkcs11-module "$module" --key-id 4b56 --cert t.pem --pass-file pass.txt \
  --ca-file t-root.pem release.exe wrong-pin.exe 2>/dev/null; }
check "a wrong PIN signs nothing" wrong_pin
check "and writes nothing" [ ! -e wrong-pin.exe ]

# An RFC 3161 timestamping authority on the loopback: a self-signed certificate for
# time stamping only, openssl ts answering each query.
openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.pem -days 2 -subj "/CN=Kestrova test TSA" \
  -addext extendedKeyUsage=critical,timeStamping -addext keyUsage=critical,digitalSignature 2>/dev/null
printf '[tsa]\ndefault_tsa=t\n[t]\nserial=%s/tsaserial\nsigner_digest=sha256\ndefault_policy=1.2.3.4.1\ndigests=sha256,sha384,sha512\ness_cert_id_alg=sha256\n' \
  "$work" >tsa.cnf
echo 01 >tsaserial
python3 - >tsa.port 2>tsa.log <<'PY' &
import http.server, subprocess, tempfile, os, sys
class TSA(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory() as d:
            q, r = os.path.join(d, "q"), os.path.join(d, "r")
            open(q, "wb").write(query)
            subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", q, "-inkey", "tsa.key",
                            "-signer", "tsa.pem", "-out", r], check=True, capture_output=True, timeout=30)
            reply = open(r, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), TSA)
print(srv.server_port, flush=True)
srv.timeout = 60
srv.handle_request()
PY
tsa=$!
for _ in $(seq 50); do [ -s tsa.port ] && break; sleep 0.1; done
check "the test timestamping authority listens" [ -s tsa.port ]
check "the signature is timestamped" "${sign[@]}" --timestamp "http://127.0.0.1:$(cat tsa.port)/" \
  --tsa-ca-file tsa.pem release.exe stamped.exe
stamped() { osslsigncode verify -CAfile a-root.pem -TSA-CAfile tsa.pem -in stamped.exe 2>&1 | grep -q "Timestamp Server Signature verification: ok"; }
check "and the timestamp verifies" stamped
kill "$tsa" 2>/dev/null
check "a timestamp URL that is no http(s) URL is refused" refused --timestamp "ftp://x/" release.exe bad-ts.exe
e2e_summary
