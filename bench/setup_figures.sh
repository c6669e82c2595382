#!/usr/bin/env bash
# Install and upgrade figures of kestrova-setup.exe (the Wine test build) under Wine:
# a fresh install on a new machine, then the same Setup again over it (an upgrade that
# goes through the whole swap), three times. Prints name: value lines, each as the
# median of the repetitions with _min and _max beside it:
#   install_wall_s, upgrade_wall_s   Setup's run (start to exit) less the waits it makes
#                                    by design: the 15 s stability window of the health
#                                    check and the 1.2 s closing pause
#   *_extract_share                  extraction's part of that ("extracting payload to
#                                    staging dir" to "verifying payload hashes" in the
#                                    setup log)
#   service_downtime_s               of the upgrade: the old service's stop requested to
#                                    the new one RUNNING (the registration's start
#                                    returns once the service reports RUNNING)
# KV_FIGURES_REPS sets the number of repetitions (default 3).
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

# figures NAME: "net extract_share" of one run.
figures() {
  local wall net x0 x1
  wall=$(cat "$work/$1.wall")
  net=$(awk -v w="$wall" -v m="$mandated_waits_s" 'BEGIN { printf "%.3f", w - m }')
  x0=$(log_time "$work/$1.log" "[install] extracting payload to staging dir")
  x1=$(log_time "$work/$1.log" "[install] verifying payload hashes")
  [ -n "$x0" ] && [ -n "$x1" ] || { echo "setup_figures: $1: no extraction lines in the log" >&2; return 1; }
  echo "$net $(awk -v x="$(span "$x0" "$x1")" -v n="$net" 'BEGIN { printf "%.4f", x / n }')"
}

# downtime NAME: the old service's stop requested to the new service RUNNING.
downtime() {
  local log=$work/$1.log stop after up
  stop=$(log_time "$log" "[apply-update] stopping service \"$service_name\"")
  after=$(log_line "$log" "[apply-update] stopping service \"$service_name\"")
  up=$(log_time "$log" "kestrovad: started service \"$service_name\"" "$after")
  [ -n "$stop" ] && [ -n "$up" ] || { echo "setup_figures: $1: no stop or start line in the log" >&2; return 1; }
  span "$stop" "$up"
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
  downtime "upgrade$i" >>"$work/downtime"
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
if [ -s "$work/boxes" ]; then
  echo "setup_figures: message boxes were shown:" >&2
  cat "$work/boxes" >&2
fi
