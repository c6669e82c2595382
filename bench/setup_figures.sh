#!/usr/bin/env bash
# Install and upgrade figures of kestrova-setup.exe (the Wine test build) under Wine:
# a fresh install on a new machine, then the same Setup again over it (an upgrade that
# goes through the whole swap), three times. Prints name: value lines, each as the
# median of the repetitions with _min and _max beside it:
#   install_wall_s, upgrade_wall_s   Setup's run (start to exit) less the waits it makes
#                                    by design: the health check's stability window as
#                                    the log reports it ("healthy: ... after 15.012s";
#                                    the check polls, so it runs a little past 15 s) and
#                                    the 1.2 s closing pause
#   *_extract_share                  extraction's part of that ("extracting payload to
#                                    staging dir" to "verifying payload hashes" in the
#                                    setup log)
#   service_downtime_s               of the upgrade: the old service's stop requested to
#                                    the new one RUNNING (the registration's start
#                                    returns once the service reports RUNNING). The
#                                    request is the start of `sc stop`, which logs its
#                                    answer only when it returns: the time of the line
#                                    logged just before that answer (Setup logs nothing
#                                    while sc runs), or the "stopping service" line when
#                                    the answer is not in the log
#   service_downtime_own_s           that less the 2 s the swap waits by design for the
#                                    stopped service's handles to be released
#   service_downtime_stop_s          of that: the stop request to the stop confirmed (the
#                                    "terminating UI processes" line): `sc stop`, and the
#                                    `sc query` of the stop wait when sc stop's answer
#                                    still reads STOP_PENDING
#   service_downtime_start_s         of that: "swap complete" to the new service's
#                                    "kestrovad: started service" line: the service
#                                    program's "install" verb, the product's own start
#                                    included
#   service_downtime_product_s       of that: the product's own start, which is not
#                                    Setup's: from the start of the new service's process
#                                    (which the service control manager starts at the
#                                    verb's request; its Linux process start in /proc, 10 ms
#                                    resolution, read while the machine still runs after
#                                    Setup) to the started line. It also holds the verb's own exit after
#                                    it printed that line, which Setup cannot tell apart;
#                                    the verb's program start and its registration before
#                                    the service start stay in Setup's share
#   service_downtime_setup_s         service_downtime_own_s less service_downtime_product_s
#                                    (per run, then the median): Setup's own share
# KV_FIGURES_REPS sets the number of repetitions (default 3); KV_FIGURES_LOGS=DIR keeps
# every run's setup log there.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/setup_runs.bash
. "$(dirname "$0")/lib/setup_runs.bash"
reps=${KV_FIGURES_REPS:-3}

build_setup
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-figures.XXXXXX")
machine=$work/machine
cleanup() {
  power_off "$machine"
  [ -z "${display_pid:-}" ] || kill "$display_pid" 2>/dev/null || true
  [ -z "${dismiss_pid:-}" ] || kill "$dismiss_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
start_display
dismiss_boxes_loop "$work/boxes"

# timed_setup NAME: runs Setup on the machine; leaves its log as $work/NAME.log and the
# seconds it took in $work/NAME.wall; fails when Setup does not exit 0.
timed_setup() {
  local t0 t1 rc=0
  t0=$(now_ns)
  timeout 300 "$wine" "$exe" >"$work/$1.out" 2>&1 || rc=$?
  t1=$(now_ns)
  cp "$(setup_log "$machine")" "$work/$1.log" 2>/dev/null || true
  if [ "$rc" != 0 ]; then
    echo "setup_figures: $1: Setup exited $rc; its log:" >&2
    sed 's/^/  | /' "$work/$1.log" >&2 || true
    return 1
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }' >"$work/$1.wall"
}

# health_window LOG: the seconds the health check watched the service before calling it
# healthy, from its "healthy: ... after D" line (D in the compact form: 15.012s, 15s,
# 1m0.5s, 900ms).
health_window() {
  awk 'index($0, "[daemon-health] healthy:") {
      d = $NF; s = 0
      if (match(d, /^[0-9.]+ms$/)) { print substr(d, 1, length(d) - 2) / 1000; exit }
      if (match(d, /^[0-9]+m/)) { s = substr(d, 1, RLENGTH - 1) * 60; d = substr(d, RLENGTH + 1) }
      if (match(d, /^[0-9.]+s$/)) s += substr(d, 1, length(d) - 1)
      print s; exit }' "$1"
}

# figures NAME: "net extract_share" of one run.
figures() {
  local wall net x0 x1 hw
  wall=$(cat "$work/$1.wall")
  hw=$(health_window "$work/$1.log")
  [ -n "$hw" ] || { echo "setup_figures: $1: no healthy line in the log" >&2; return 1; }
  net=$(awk -v w="$wall" -v h="$hw" -v p="$closing_pause_s" 'BEGIN { printf "%.3f", w - h - p }')
  x0=$(log_time "$work/$1.log" "[install] extracting payload to staging dir")
  x1=$(log_time "$work/$1.log" "[install] verifying payload hashes")
  [ -n "$x0" ] && [ -n "$x1" ] || { echo "setup_figures: $1: no extraction lines in the log" >&2; return 1; }
  echo "$net $(awk -v x="$(span "$x0" "$x1")" -v n="$net" 'BEGIN { printf "%.4f", x / n }')"
}

# service_process_start MACHINE: the time of day (seconds, local time as the setup log
# keeps it) at which the running service process of the machine started, from its Linux
# process (the one whose command line names the installed kestrovad.exe and whose
# WINEPREFIX is the machine; the newest when several); empty when none runs.
service_process_start() {
  local pid best="" best_ticks=-1 ticks now up
  for pid in $(pgrep -f 'Kestrova\\kestrovad\.exe' 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$1" || continue
    # The 22nd field of stat, counted after the command name's closing parenthesis.
    ticks=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $20 }')
    [ -n "$ticks" ] && [ "$ticks" -gt "$best_ticks" ] && { best=$pid; best_ticks=$ticks; }
  done
  [ -n "$best" ] || return 0
  # Its age from the uptime, taken together with the wall clock.
  now=$(date +%s.%N)
  up=$(cut -d' ' -f1 /proc/uptime)
  awk -v now="$now" -v up="$up" -v t="$best_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {
      printf "%.3f\n", now - (up - t / hz) }' | {
    read -r epoch
    date -d "@$epoch" +%H:%M:%S.%N | awk '{ split($1, t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3] }'
  }
}

# downtime NAME SERVICE_START: "total own stop start product setup": the old service's
# stop requested to the new service RUNNING, that less the designed handle-release
# wait, the stop's and the new start's parts of it, the product's own start (from
# SERVICE_START, the new service process's start time of day) and own less product.
downtime() {
  local log=$work/$1.log stop after answer up total confirmed swapped
  after=$(log_line "$log" "[apply-update] stopping service \"$service_name\"")
  [ "$after" -gt 0 ] || { echo "setup_figures: $1: no stopping line in the log" >&2; return 1; }
  # sc stop's answer: the first "SERVICE_NAME: <name>" line after the stopping line; the
  # stop was requested when the line before it was logged.
  answer=$(awk -v after="$after" -v name="SERVICE_NAME: $service_name" \
    'NR > after && index($0, name) { print NR; exit }' "$log")
  if [ -n "$answer" ]; then
    stop=$(awk -v n="$((answer - 1))" 'NR == n { split($1, t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3] }' "$log")
  else
    stop=$(log_time "$log" "[apply-update] stopping service \"$service_name\"")
  fi
  up=$(log_time "$log" "kestrovad: started service \"$service_name\"" "$after")
  [ -n "$stop" ] && [ -n "$up" ] || { echo "setup_figures: $1: no stop or start line in the log" >&2; return 1; }
  total=$(span "$stop" "$up")
  confirmed=$(log_time "$log" "[apply-update] terminating UI processes under" "$after")
  swapped=$(log_time "$log" "[apply-update] swap complete:" "$after")
  [ -n "$confirmed" ] && [ -n "$swapped" ] && [ -n "$2" ] ||
    { echo "setup_figures: $1: no stop confirmation, swap or service process start" >&2; return 1; }
  # A service process that started outside the new start (a restart after it) gives no
  # product share; the difference of two times of day is never taken across midnight here.
  awk -v t="$total" -v w="$handle_release_wait_s" -v s="$(span "$stop" "$confirmed")" \
    -v r="$(span "$swapped" "$up")" -v sv="$2" -v sw="$swapped" -v u="$up" -v name="$1" '
    BEGIN {
      p = u - sv
      if (sv < sw || p < 0) {
        printf "setup_figures: %s: the service process did not start during the new start\n", name > "/dev/stderr"
        exit 1
      }
      printf "%.3f %.3f %.3f %.3f %.3f %.3f\n", t, t - w, s, r, p, t - w - p }'
}

: >"$work/install" && : >"$work/upgrade" && : >"$work/downtime"
for i in $(seq "$reps"); do
  new_machine "$machine"
  use_prefix "$machine"
  boot "$machine"
  timed_setup "install$i"
  figures "install$i" >>"$work/install"
  timed_setup "upgrade$i"
  figures "upgrade$i" >>"$work/upgrade"
  downtime "upgrade$i" "$(service_process_start "$machine")" >>"$work/downtime"
  if [ -n "${KV_FIGURES_LOGS:-}" ]; then
    mkdir -p "$KV_FIGURES_LOGS" && cp "$work/install$i.log" "$work/upgrade$i.log" "$KV_FIGURES_LOGS/"
  fi
  power_off "$machine"
done

# stats NAME FILE COLUMN [DIGITS]: the median, min and max of a column.
stats() {
  sort -g -k"$3,$3" "$2" | awk -v name="$1" -v c="$3" -v d="${4:-3}" '
    { v[NR] = $c }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      f = "%." d "f"
      printf "%s: " f "\n%s_min: " f "\n%s_max: " f "\n", name, m, name, v[1], name, v[NR] }'
}
stats install_wall_s "$work/install" 1
stats install_extract_share "$work/install" 2 4
stats upgrade_wall_s "$work/upgrade" 1
stats upgrade_extract_share "$work/upgrade" 2 4
stats service_downtime_s "$work/downtime" 1
stats service_downtime_own_s "$work/downtime" 2
stats service_downtime_stop_s "$work/downtime" 3
stats service_downtime_start_s "$work/downtime" 4
stats service_downtime_product_s "$work/downtime" 5
stats service_downtime_setup_s "$work/downtime" 6
if [ -s "$work/boxes" ]; then
  echo "setup_figures: message boxes were shown:" >&2
  cat "$work/boxes" >&2
fi
