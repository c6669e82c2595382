#!/usr/bin/env bash
# Payload benchmark: extraction and manifest verification of a realistic ~200 MiB tree
# against the reference tools (KV_BENCH_RUNS runs, default 3: the median and the
# spread), the same for a real tree (about 300 MiB of Wine's own Windows DLLs from its
# Debian package, real_* figures), the peak memory of extracting a 512 MiB payload,
# Setup's own peak working set while it extracts, and Setup's size.
# Prints name: value lines. Work files go to bench/out/payload (kept between runs for
# the generated trees; containers are packed afresh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/bench/out/payload
build=$root/build/bench-linux
mkdir -p "$out"

# A release build without sanitizers: the figures are about the shipped code.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_ALLOW_TEST_FRESHNESS_KEYS=ON -DKV_SANITIZE=OFF >/dev/null
ninja -C "$build" mkpayload >/dev/null
mk=$build/mkpayload

# Deterministic incompressible bytes: an AES-CTR key stream.
# (The count is cut before the cipher: a reader that stops early would kill the writer
# with SIGPIPE, which pipefail turns into a failure.)
random_bytes() { # name count
  head -c "$2" /dev/zero |
    openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv "$(printf '%032x' "$(cksum <<<"$1" | cut -d' ' -f1)")" \
      -nosalt 2>/dev/null
}

# Real Windows binaries (Wine's PE DLLs) stand for the product's compressible programs.
pe_dir=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
[ -d "$pe_dir" ] || pe_dir=/usr/lib/x86_64-linux-gnu
mapfile -t pe_files < <(find "$pe_dir" -maxdepth 1 -type f -size +0 | LC_ALL=C sort)

make_tree200() { # dir
  local t=$1 i=0 f budget
  rm -rf "$t.tmp" && mkdir -p "$t.tmp"/{app,bin,data,docs,engines/openvpn,engines/openconnect}
  # The big one: about 72 MB of concatenated binaries.
  { cat "${pe_files[@]}" | head -c 72000000 >"$t.tmp/app/Kestrova.SceneEngine.dll"; } || true
  [ "$(stat -c %s "$t.tmp/app/Kestrova.SceneEngine.dll")" -eq 72000000 ] || { echo "too few PE files for the 72 MB file" >&2; return 1; }
  # A few hundred programs and libraries, about 62 MiB.
  budget=$((62 << 20))
  for f in "${pe_files[@]}"; do
    local s; s=$(stat -c %s "$f")
    [ "$s" -le $((2 << 20)) ] || continue
    [ "$budget" -gt "$s" ] || break
    cp "$f" "$t.tmp/bin/$(basename "$f")"
    budget=$((budget - s)); i=$((i + 1))
  done
  cp "${pe_files[0]}" "$t.tmp/engines/openvpn/openvpn.exe"
  cp "${pe_files[1]}" "$t.tmp/engines/openconnect/openconnect.exe"
  # Incompressible data (compressed archives, images, signed blobs): 56 MiB.
  for i in 1 2 3 4 5 6 7 8; do random_bytes "data$i" $((7 << 20)) >"$t.tmp/data/blob$i.bin"; done
  # Small text files.
  local headers
  mapfile -t headers < <(find /usr/include -maxdepth 1 -name '*.h' -size -64k | LC_ALL=C sort)
  cp "${headers[@]:0:150}" "$t.tmp/docs/"
  rm -rf "$t" && mv "$t.tmp" "$t"
}

make_tree512() { # dir base-tree
  local t=$1 b=$2 have left i=1
  rm -rf "$t.tmp" && cp -a "$b" "$t.tmp"
  rm -f "$t.tmp/payload.sha256.json" "$t.tmp/engines/engines.sha256.json"
  have=$(find "$t.tmp" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
  # Just under the 512 MiB total Setup accepts, leaving room for the two manifests.
  left=$(((512 << 20) - have - (1 << 20)))
  mkdir -p "$t.tmp/extra"
  while [ "$left" -gt 0 ]; do
    local n=$((left > (200 << 20) ? (200 << 20) : left))
    random_bytes "extra$i" "$n" >"$t.tmp/extra/part$i.bin"
    left=$((left - n)); i=$((i + 1))
  done
  rm -rf "$t" && mv "$t.tmp" "$t"
}

# A real tree: Wine's PE DLLs in name order, up to 300 MiB, as a product's programs
# folder, with one of them standing for each engine.
make_tree_real() { # dir
  local t=$1 f s budget=$((300 << 20))
  rm -rf "$t.tmp" && mkdir -p "$t.tmp"/{app,engines/openvpn,engines/openconnect}
  for f in "${pe_files[@]}"; do
    s=$(stat -c %s "$f")
    [ "$budget" -gt "$s" ] || break
    cp "$f" "$t.tmp/app/$(basename "$f")"
    budget=$((budget - s))
  done
  cp "${pe_files[0]}" "$t.tmp/engines/openvpn/openvpn.exe"
  cp "${pe_files[1]}" "$t.tmp/engines/openconnect/openconnect.exe"
  cp "${pe_files[2]}" "$t.tmp/kestrovad.exe"
  rm -rf "$t" && mv "$t.tmp" "$t"
}

[ -f "$out/tree200/app/Kestrova.SceneEngine.dll" ] || make_tree200 "$out/tree200"
[ -f "$out/treereal/kestrovad.exe" ] || make_tree_real "$out/treereal"
[ -d "$out/tree512/extra" ] || make_tree512 "$out/tree512" "$out/tree200"

now() { date +%s%N; }
# best_of N CMD...: the shortest wall time of N runs, in nanoseconds; $prep runs before
# each (untimed).
best_of() {
  local n=$1; shift
  local best=0 t0 t1 d
  for _ in $(seq "$n"); do
    [ -z "${prep:-}" ] || eval "$prep"
    t0=$(now); "$@" >/dev/null; t1=$(now)
    d=$((t1 - t0))
    if [ "$best" -eq 0 ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}
secs() { awk -v n="$1" 'BEGIN {printf "%.3f", n / 1e9}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
# spread NAME VALUES...: "NAME: median" and "NAME_min_median_max: min / median / max".
# The machine may be shared: a single figure means little, the median of the runs and
# how far they spread say more.
spread() {
  local name=$1; shift
  local sorted; sorted=$(printf '%s\n' "$@" | sort -g | tr '\n' ' ')
  awk -v n="$name" -v s="$sorted" 'BEGIN {
    k = split(s, v, " "); m = v[int((k + 1) / 2)]
    printf "%s: %s\n%s_min_median_max: %s / %s / %s\n", n, m, n, v[1], m, v[k] }'
}
runs=${KV_BENCH_RUNS:-3}

"$mk" pack --manifests "$out/tree200" "$out/c200.kp"
tail -c +25 "$out/c200.kp" >"$out/c200.zst"
echo "payload_tree_bytes: $(find "$out/tree200" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')"
echo "payload_container_bytes: $(stat -c %s "$out/c200.kp")"
[ -f "$out/tree200.tar.xz" ] && [ "$out/tree200.tar.xz" -nt "$out/tree200" ] ||
  tar -cf - -C "$out/tree200" . | xz -6 -T0 >"$out/tree200.tar.xz"
xz_extract() { rm -rf "$out/xx" && mkdir -p "$out/xx" && xz -dc "$out/tree200.tar.xz" | tar -xf - -C "$out/xx"; }

# measure CONTAINER XZ PREFIX: each run measures every figure against its reference back
# to back (the best of a few tries each), so that a ratio compares times taken under the
# same load; XZ=1 adds the xz figures.
measure() {
  local kp=$1 with_xz=$2 p=$3 zst=${1%.kp}.zst
  local r_zstd=() r_zstd1=() r_xz=() r_verify=() r_sha=() t_ext=() t_zs=() t_ver=() t_ossl=() t_xzs=()
  local run t_ours t_zstd t_zstd1 t_xz t_verify t_openssl t_sha256sum
  [ -f "$zst" ] || tail -c +25 "$kp" >"$zst"
  for run in $(seq "$runs"); do
    prep="rm -rf '$out/x'"
    t_ours=$(best_of 3 "$mk" extract "$kp" "$out/x")
    prep="rm -f '$out/z.raw'"
    t_zstd=$(best_of 3 zstd -q -d -f "$zst" -o "$out/z.raw")
    # For reference: zstd writes on a second thread by default; this is its
    # single-threaded time.
    t_zstd1=$(best_of 3 zstd -q -d -f --no-asyncio "$zst" -o "$out/z.raw")
    prep="rm -rf '$out/xx'"
    [ "$with_xz" = 1 ] && t_xz=$(best_of 2 xz_extract)
    prep=""
    # The files the manifests name, as the reference tools get them.
    mapfile -t named < <(cd "$out/x" && find . -type f ! -name payload.sha256.json ! -name engines.sha256.json | LC_ALL=C sort)
    verify_ref() { (cd "$out/x" && "$@" "${named[@]}"); }
    t_verify=$(best_of 3 "$mk" verify "$out/x")
    t_openssl=$(best_of 3 verify_ref openssl dgst -sha256)
    t_sha256sum=$(best_of 3 verify_ref sha256sum)
    r_zstd+=("$(ratio "$t_ours" "$t_zstd")") r_zstd1+=("$(ratio "$t_ours" "$t_zstd1")")
    r_verify+=("$(ratio "$t_verify" "$t_openssl")") r_sha+=("$(ratio "$t_verify" "$t_sha256sum")")
    t_ext+=("$(secs "$t_ours")") t_zs+=("$(secs "$t_zstd")") t_ver+=("$(secs "$t_verify")")
    t_ossl+=("$(secs "$t_openssl")")
    if [ "$with_xz" = 1 ]; then r_xz+=("$(ratio "$t_xz" "$t_ours")") t_xzs+=("$(secs "$t_xz")"); fi
  done
  spread "${p}extract_seconds" "${t_ext[@]}"
  spread "${p}zstd_d_seconds" "${t_zs[@]}"
  spread "${p}extract_vs_zstd" "${r_zstd[@]}"
  spread "${p}extract_vs_zstd_no_asyncio" "${r_zstd1[@]}"
  if [ "$with_xz" = 1 ]; then
    spread "${p}xz_d_seconds" "${t_xzs[@]}"
    spread "${p}xz_vs_extract" "${r_xz[@]}"
  fi
  spread "${p}verify_seconds" "${t_ver[@]}"
  spread "${p}openssl_dgst_seconds" "${t_ossl[@]}"
  spread "${p}verify_vs_openssl" "${r_verify[@]}"
  spread "${p}verify_vs_sha256sum" "${r_sha[@]}"
  rm -rf "$out/x" "$out/xx" "$out/z.raw"
}
echo "bench_runs: $runs"
measure "$out/c200.kp" 1 ""

"$mk" pack --manifests "$out/treereal" "$out/creal.kp"
rm -f "$out/creal.zst"
echo "real_tree_bytes: $(find "$out/treereal" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')"
echo "real_tree_files: $(find "$out/treereal" -type f | wc -l)"
echo "real_container_bytes: $(stat -c %s "$out/creal.kp")"
measure "$out/creal.kp" 0 real_

"$mk" pack --manifests "$out/tree512" "$out/c512.kp"
rm -rf "$out/x512"
rss_kib=$(/usr/bin/time -f %M "$mk" extract "$out/c512.kp" "$out/x512" 2>&1 >/dev/null | tail -n1)
echo "payload512_total_bytes: $(find "$out/x512" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')"
echo "extract_peak_rss_mib: $(awk -v k="$rss_kib" 'BEGIN {printf "%.1f", k / 1024}')"
rm -rf "$out/x512"

# Setup's own peak working set while it extracts: a test build whose embedded container
# is the 200 MiB payload, extracting it the way Setup does. The Windows build runs under
# Wine, which loads the whole image into memory when the program starts (its sections
# are not page-aligned in the file) and does not take pages out of a working set
# (VirtualUnlock of pages not locked trims nothing), so its figure holds the whole
# container; the Linux build of the same code path maps the image from the file and
# drops the pages extraction has passed, as Windows does.
ws_linux=() ws_wine=()
wsl=$root/build/bench-ws-linux
cmake -S "$root" -B "$wsl" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_ALLOW_TEST_FRESHNESS_KEYS=ON -DKV_SANITIZE=OFF \
  -DKV_PAYLOAD_CONTAINER="$out/c200.kp" >/dev/null
ninja -C "$wsl" extract_peak_ws >/dev/null
wsw=$root/build/bench-ws-windows
have_wine=0
if command -v x86_64-w64-mingw32-g++ >/dev/null && [ -x /usr/lib/wine/wine64 ]; then
  KV_WINDOWS_BUILD=$wsw "$root/scripts/lib/configure-windows" -DKV_DEMO_BUILD=ON -DKV_PAYLOAD_CONTAINER="$out/c200.kp"
  ninja -C "$wsw" extract_peak_ws >/dev/null && have_wine=1
fi
ws_field() { sed -n "s/^$1: //p"; }
for run in $(seq "$runs"); do
  rm -rf "$out/xw"
  ws_linux+=("$("$wsl/bench/extract_peak_ws" "$out/xw" | ws_field peak_working_set_mib)")
  if [ "$have_wine" = 1 ]; then
    rm -rf "$out/xw"
    res=$(KV_WINEPREFIX=${KV_WINEPREFIX:-$root/build/windows/wineprefix-bench} "$root/scripts/lib/wine-run" \
      "$wsw/bench/extract_peak_ws.exe" "$(winepath -w "$out/xw" 2>/dev/null)")
    ws_wine+=("$(ws_field peak_working_set_mib <<<"$res")")
    wine_start=$(ws_field start_working_set_mib <<<"$res")
  fi
done
rm -rf "$out/xw"
spread setup_extract_peak_ws_mib "${ws_linux[@]}"
if [ "$have_wine" = 1 ]; then
  spread setup_extract_peak_ws_mib_wine "${ws_wine[@]}"
  echo "setup_start_ws_mib_wine: $wine_start"
else
  echo "setup_extract_peak_ws_mib_wine: n/a (no mingw-w64 or Wine)"
fi

# The installer's own size: a stripped copy, less the embedded container.
exe=${KV_SETUP_EXE:-$root/build/windows/kestrova-setup.exe}
if [ ! -f "$exe" ] && [ -z "${KV_SETUP_EXE:-}" ]; then
  "$root/scripts/lib/configure-windows" -DKV_DEMO_BUILD=ON
  ninja -C "$root/build/windows" kestrova-setup >/dev/null
fi
if [ -f "$exe" ]; then
  x86_64-w64-mingw32-strip -o "$out/setup-stripped.exe" "$exe"
  bytes=$(stat -c %s "$out/setup-stripped.exe")
  cache=$(dirname "$exe")/CMakeCache.txt
  container=$(sed -n 's/^KV_PAYLOAD_CONTAINER:FILEPATH=//p' "$cache" 2>/dev/null || true)
  [ -n "$container" ] || container=$(dirname "$exe")/payload/demo.kepayload
  if [ -f "$container" ] && grep -qa KEPAYLD1 "$out/setup-stripped.exe"; then
    bytes=$((bytes - $(stat -c %s "$container")))
  fi
  echo "setup_exe_bytes_without_payload: $bytes"
else
  echo "setup_exe_bytes_without_payload: n/a (no kestrova-setup.exe)"
fi
