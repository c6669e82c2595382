#!/usr/bin/env bash
# Download benchmark: the .NET step's download (one try of fetchAll over the libcurl
# transport, into the partial file, with the stall timer and the size cap) of a 120 MiB
# file from a loopback server, against curl fetching the same URL. Prints name: value
# lines:
#   download_seconds          best of 5, ours
#   curl_seconds              best of 5, curl -s -o
#   download_vs_curl          the ratio of the two (the goal is at most 1.10)
#   download_verify_seconds   best of 3, ours followed by the SHA-256 proof of the file
# Work files go to bench/out/download.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/bench/out/download
build=$root/build/bench-linux
mkdir -p "$out"

# A release build without sanitizers: the figures are about the shipped code.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_ALLOW_TEST_FRESHNESS_KEYS=ON -DKV_SANITIZE=OFF >/dev/null
ninja -C "$build" kv-netfx-fetch >/dev/null
tool=$(find "$build" -name kv-netfx-fetch -type f | head -n1)

size=$((120 << 20))
if [ ! -f "$out/payload.bin" ] || [ "$(stat -c %s "$out/payload.bin")" -ne "$size" ]; then
  head -c "$size" /dev/zero | openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 0 -nosalt \
    2>/dev/null >"$out/payload.bin"
fi
sha=$(sha256sum "$out/payload.bin" | cut -d' ' -f1)

rm -f "$out/port"
"$tool" serve "$out/payload.bin" "$out/port" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$out/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$out/port")/f"

now() { date +%s%N; }
# best_of N CMD...: the shortest wall time of N runs in nanoseconds; the output file
# is removed before each run (untimed).
best_of() {
  local n=$1; shift
  local best=0 t0 t1 d
  for _ in $(seq "$n"); do
    rm -f "$out/got"
    t0=$(now); "$@" >/dev/null; t1=$(now)
    d=$((t1 - t0))
    if [ "$best" -eq 0 ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}
secs() { awk -v n="$1" 'BEGIN {printf "%.3f", n / 1e9}'; }

t_ours=$(best_of 5 "$tool" fetch "$url" "$out/got" "$size" "$sha")
cmp -s "$out/got" "$out/payload.bin" || { echo "download: the fetched file differs" >&2; exit 1; }
t_curl=$(best_of 5 curl -s -o "$out/got" "$url")
t_verify=$(best_of 3 "$tool" fetch "$url" "$out/got" "$size" "$sha" --verify)
rm -f "$out/got"

echo "download_seconds: $(secs "$t_ours")"
echo "curl_seconds: $(secs "$t_curl")"
echo "download_vs_curl: $(awk -v a="$t_ours" -v b="$t_curl" 'BEGIN {printf "%.2f", a / b}')"
echo "download_verify_seconds: $(secs "$t_verify")"
