# shellcheck shell=bash disable=SC2034  # the variables are for the sourcing scripts
# Sourced by the benchmarks that run kestrova-setup.exe under Wine (bench/setup_figures.sh,
# bench/crash_points.sh): the Wine test build, throw-away machines (prefixes) with the
# stand-in system tools and .NET Framework 4.8, their boot and power cut, a virtual
# display, Setup's own timestamps, and the check of a working install.
#
# Programs of a prefix are started with wine64 directly, never through
# scripts/lib/wine-run: that one runs wineboot first, which carries out queued
# reboot-deletes, and a run of Setup after another is no restart of the machine.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
exe=$root/build/wine-e2e/kestrova-setup.exe
mkpayload=$root/build/bench-linux/mkpayload
service_name="Kestrova Service"
cache_prefix=${KESTROVA_DEPS_CACHE:-$HOME/.cache/kestrova-deps}/wineprefix
# The waits an install makes by design besides the health check's stability window
# (which the setup log reports): the closing pause on the finished window; and the
# wait of an upgrade's swap for the stopped service's handles to be released.
closing_pause_s=1.2
handle_release_wait_s=2.0

# build_setup: the Wine test build of Setup and a mkpayload without sanitizers.
build_setup() {
  KV_WINDOWS_BUILD=$root/build/wine-e2e "$root/scripts/lib/configure-windows" -DKV_DEMO_BUILD=ON -DKV_TRUST_WINE_USER=ON
  ninja -C "$root/build/wine-e2e" kestrova-setup kv_winetools >/dev/null
  cmake -S "$root" -B "$root/build/bench-linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKV_ALLOW_TEST_FRESHNESS_KEYS=ON -DKV_SANITIZE=OFF >/dev/null
  ninja -C "$root/build/bench-linux" mkpayload >/dev/null
}

# use_prefix DIR: the Wine environment of one machine for what follows.
use_prefix() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
}

# power_off DIR: every process of the machine ends at once (wineserver -k); waits for
# the server to be gone.
power_off() {
  WINEPREFIX=$1 "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$1 "$wineserver" -w 2>/dev/null || true
}

# boot DIR: starts the machine (a persistent server, then wineboot: automatic services
# start, queued reboot-deletes are carried out).
boot() {
  (use_prefix "$1" && "$wineserver" -p </dev/null >/dev/null 2>&1 || true
   "$wine" wineboot </dev/null >/dev/null 2>&1 || true)
}

# new_machine DST: a fresh machine with the stand-in tools and .NET Framework 4.8,
# powered off.
new_machine() {
  "$root/scripts/lib/wineprefix" clone "$cache_prefix" "$1"
  KV_WINDOWS_BUILD=$root/build/wine-e2e "$root/scripts/lib/wine-standins" "$1" >/dev/null
  "$root/scripts/lib/wine-netfx48" "$1"
  power_off "$1"
}

# clone_machine SRC DST: a copy of a powered-off machine.
clone_machine() {
  power_off "$2"
  rm -rf "$2"
  cp -a "$1" "$2"
}

# start_display: a virtual display of its own on a free number; sets DISPLAY and
# display_pid.
start_display() {
  local f
  f=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$f" >/dev/null 2>&1 &
  display_pid=$!
  for _ in $(seq 100); do
    [ -s "$f" ] && break
    sleep 0.1
  done
  DISPLAY=:$(head -n1 "$f")
  export DISPLAY
  rm -f "$f"
}

# dismiss_boxes_loop LOGFILE: in the background, presses Return on every message box
# titled with Setup's caption on this display once a second and notes its title;
# sets dismiss_pid.
dismiss_boxes_loop() {
  local out=$1
  (
    trap 'exit 0' TERM
    while sleep 1; do
      for w in $(xdotool search --onlyvisible --name 'Kestrova$' 2>/dev/null); do
        echo "$(date +%T.%N) box: $(xdotool getwindowname "$w" 2>/dev/null)" >>"$out"
        # --sync waits for the window to become active, which a box that is closing never
        # does: bounded, so that one such box does not stop the loop for good.
        # A box shown before Setup's window appeared lies under it (no window manager):
        # it gets the focus before the key, as scripts/lib/dismiss-boxes does.
        timeout 5 xdotool windowactivate --sync "$w" key Return 2>/dev/null ||
          { timeout 5 xdotool windowfocus --sync "$w" 2>/dev/null && timeout 5 xdotool key Return 2>/dev/null; } ||
          timeout 5 xdotool key --window "$w" Return 2>/dev/null
      done
    done
  ) &
  dismiss_pid=$!
}

now_ns() { date +%s%N; }

installed_dir() { echo "$1/drive_c/Program Files/Kestrova"; }
setup_log() { echo "$1/drive_c/Program Files/Kestrova.logs/setup.log"; }

# log_time LOG TEXT [AFTER]: the time of day (seconds) of the first line of the setup
# log holding TEXT, after the line numbered AFTER when given; empty when none.
log_time() {
  awk -v text="$2" -v after="${3:-0}" '
    NR > after && index($0, text) && $1 ~ /^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]+$/ {
      split($1, t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"
}
# log_line LOG TEXT: the number of the first line holding TEXT (0 when none).
log_line() { awk -v text="$2" 'index($0, text) { print NR; found = 1; exit } END { if (!found) print 0 }' "$1"; }
# span FROM TO: TO - FROM in seconds, across midnight.
span() { awk -v a="$1" -v b="$2" 'BEGIN { d = b - a; if (d < 0) d += 86400; printf "%.3f\n", d }'; }

service_state() {
  "$wine" sc query "$service_name" 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4 }'
}

# check_install DIR REFTREE: prints what is wrong with the machine's install (nothing
# when it is a working install of the payload in REFTREE): the tree byte for byte the
# payload's and proved against its manifests, the service registered from it and
# RUNNING. Expects use_prefix DIR and a running machine.
check_install() {
  local dir=$1 ref=$2 inst image
  inst=$(installed_dir "$dir")
  if [ ! -d "$inst" ]; then
    echo "no install directory"
    return
  fi
  diff -rq "$ref" "$inst" >/dev/null 2>&1 || echo "the installed tree differs from the payload: $(diff -rq "$ref" "$inst" 2>&1 | head -n3 | tr '\n' ';')"
  "$mkpayload" verify "$inst" >/dev/null 2>&1 || echo "the installed tree fails its manifests"
  image=$("$wine" reg query "HKLM\\System\\CurrentControlSet\\Services\\$service_name" /v ImagePath 2>/dev/null |
    tr -d '\r' | sed -n 's/.*REG_[A-Z_]*SZ[[:space:]]*//p')
  [ "$image" = '"C:\Program Files\Kestrova\kestrovad.exe"' ] || echo "the service's image path is [$image]"
  local st
  st=$(service_state)
  [ "$st" = RUNNING ] || echo "the service is ${st:-not registered}"
}
