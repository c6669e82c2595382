#!/usr/bin/env bash
# Crash consistency of an upgrade under Wine. A machine with a working install of the
# product (a first run of the Wine test build of Setup) runs the same Setup again, which
# goes through the whole swap; the run is interrupted at N evenly spaced moments across
# its length (the shortest of whole runs on as many machines at once as the points then
# use), one moment per copy of the machine, in three ways:
#   setup_killed    only Setup ends (SIGKILL to its process: Wine's TerminateProcess;
#                   its service, started by the service control manager, and the rest
#                   of the machine live on); Setup is then run again
#   power_cut       every process of the machine ends at once (wineserver -k); the
#                   machine boots again (wineboot: automatic services start, queued
#                   reboot-deletes are carried out) and Setup is run again
#   broken_upgrade  the upgrade is to a product whose new service crashes 3 s after it
#                   reported ready (kestrova-setup-rollback.exe, tests/e2e), so a whole
#                   run rolls back; only Setup ends, as in setup_killed, and the same
#                   broken Setup is run again (its own upgrade rolls back too)
# After the second run of the first two ways the machine must hold a working install of
# the new version: Setup exited 0, the install tree byte for byte the payload's and proved
# against its manifests, the service registered from it and RUNNING; and nothing left
# beside it. The broken upgrade starts from the same machine with the service's recovery
# actions set (as the product's own registration sets them); after its second run the
# machine must hold the previous install (the same payload, installed by the template's
# first run) byte for byte, its service RUNNING with those recovery actions set again
# (sc qfailure), Setup exited 1 (its own upgrade rolled back),
# and nothing parked, staged or recorded beside it (Kestrova.old*, Kestrova.staging*,
# Kestrova.failed, Kestrova.transaction). Each way's moments spread over its own run.
# Prints, per way:
#   crash_points_recovered_setup_killed: R/T
#   crash_points_recovered_power_cut: R/T
#   crash_points_recovered_broken_upgrade: R/T
# with one line per point on standard error; the logs of every point that did not
# recover are kept in bench/out/crash. Exits 1 when a point did not recover.
#   KV_CRASH_POINTS  moments per way (default 20; 3 for a quick check)
#   KV_CRASH_JOBS    machines at once (default 6)
#   KV_CRASH_MODES   ways (default "setup_killed power_cut broken_upgrade")
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/setup_runs.bash
. "$(dirname "$0")/lib/setup_runs.bash"
points=${KV_CRASH_POINTS:-20}
jobs=${KV_CRASH_JOBS:-6}
modes=${KV_CRASH_MODES:-setup_killed power_cut broken_upgrade}
kept=$root/bench/out/crash
broken_exe=$root/build/wine-e2e/kestrova-setup-rollback.exe
for mode in $modes; do
  case $mode in
    setup_killed | power_cut | broken_upgrade) ;;
    *) echo "crash_points: unknown way $mode" >&2; exit 2 ;;
  esac
done
has_mode() { [[ " $modes " == *" $1 "* ]]; }
# Calibrated run kinds: the upgrade ("good") and the broken upgrade ("broken").
kinds=()
if has_mode setup_killed || has_mode power_cut; then kinds+=(good); fi
if has_mode broken_upgrade; then kinds+=(broken); fi

build_setup
if has_mode broken_upgrade; then
  ninja -C "$root/build/wine-e2e" kestrova-setup-rollback >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-crash.XXXXXX")
cleanup() {
  local d
  for d in "$work"/template "$work"/w*/machine; do [ -d "$d" ] && power_off "$d"; done
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$kept" && mkdir -p "$kept"

# The payload as it must end up installed.
container=$(sed -n 's/^KV_PAYLOAD_CONTAINER:FILEPATH=//p' "$root/build/wine-e2e/CMakeCache.txt")
[ -n "$container" ] || container=$root/build/wine-e2e/payload/demo.kepayload
"$mkpayload" extract "$container" "$work/ref" >/dev/null

# The machine every point starts from: a working install, powered off.
template=$work/template
new_machine "$template"
(
  use_prefix "$template"
  start_display
  trap 'kill $display_pid 2>/dev/null || true' EXIT
  boot "$template"
  rc=0
  timeout 300 "$wine" "$exe" >"$work/template.out" 2>&1 || rc=$?
  problems=$(check_install "$template" "$work/ref")
  if [ "$rc" != 0 ] || [ -n "$problems" ]; then
    echo "crash_points: the first install did not give a working install (exit $rc): $problems" >&2
    sed 's/^/  | /' "$(setup_log "$template")" >&2 || true
    exit 1
  fi
)
power_off "$template"

# worker_run W FUNC: runs FUNC in worker W's folder, on a display of its own, with
# Setup's message boxes dismissed (and noted).
worker_run() {
  local w=$1 fn=$2
  (
    wdir=$work/w$w
    mkdir -p "$wdir"
    start_display
    dismiss_boxes_loop "$wdir/boxes"
    trap 'kill $dismiss_pid $display_pid 2>/dev/null || true; power_off "$wdir/machine"' EXIT
    "$fn"
  )
}

# fresh_machine: the worker's machine as a copy of the template, booted, its service
# RUNNING (fails otherwise).
fresh_machine() {
  machine=$wdir/machine
  clone_machine "$template" "$machine"
  use_prefix "$machine"
  boot "$machine"
  for _ in $(seq 60); do
    [ "$(service_state)" = RUNNING ] && return 0
    sleep 0.5
  done
  return 1
}

# The Setup a way runs, and the exit code of its whole run.
mode_exe() { if [ "$1" = broken_upgrade ]; then echo "$broken_exe"; else echo "$exe"; fi; }
mode_kind() { if [ "$1" = broken_upgrade ]; then echo broken; else echo good; fi; }
kind_exe() { if [ "$1" = broken ]; then echo "$broken_exe"; else echo "$exe"; fi; }
kind_rc() { if [ "$1" = broken ]; then echo 1; else echo 0; fi; }

# arm_recovery_actions: gives the installed service its restart-on-failure actions, as
# the product's own service registration does (the stand-in product's does not), so that
# the broken upgrade has actions to clear for its swap and to set again when it rolls back.
arm_recovery_actions() {
  "$wine" sc failure "$service_name" reset= 86400 actions= restart/5000/restart/5000/restart/30000 >/dev/null 2>&1 &&
    "$wine" sc failureflag "$service_name" 1 >/dev/null 2>&1 && recovery_actions_set
}

# recovery_actions_set: sc qfailure shows the service's restart-on-failure actions.
recovery_actions_set() {
  "$wine" sc qfailure "$service_name" 2>/dev/null | tr -d '\r' | grep -q 'FAILURE_ACTIONS.*RESTART'
}

# calibrate: one whole run of each kind, timed; appends its length (s) to
# $work/lengths-KIND. A broken upgrade must roll back to a working install.
calibrate() {
  local kind t0 t1 rc want problems
  for kind in "${kinds[@]}"; do
    fresh_machine || { echo "crash_points: calibration: the service of the template is not RUNNING" >&2; return 1; }
    if [ "$kind" = broken ] && ! arm_recovery_actions; then
      echo "crash_points: calibration: the service's recovery actions could not be set" >&2
      return 1
    fi
    rc=0
    want=$(kind_rc "$kind")
    t0=$(now_ns)
    timeout 300 "$wine" "$(kind_exe "$kind")" >"$wdir/calibrate-$kind.out" 2>&1 || rc=$?
    t1=$(now_ns)
    problems=""
    [ "$kind" = good ] || problems=$(check_install "$machine" "$work/ref" | tr '\n' ';')
    if [ "$rc" != "$want" ] || [ -n "$problems" ]; then
      echo "crash_points: calibration: the $kind upgrade exited $rc (not $want) $problems" >&2
      sed 's/^/  | /' "$(setup_log "$machine")" >&2 || true
      return 1
    fi
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }' >>"$work/lengths-$kind"
    power_off "$machine"
  done
}

# next_task: the number of the next task of $work/tasks to run, or nothing when done.
next_task() {
  (
    flock 9
    n=$(cat "$work/next")
    echo $((n + 1)) >"$work/next"
    [ "$n" -le "$(wc -l <"$work/tasks")" ] && echo "$n"
  ) 9>"$work/next.lock"
}

# crash_point MODE K AT: one point; appends its result line to $work/results.
crash_point() {
  local mode=$1 k=$2 at=$3 pdir log first t0 runner pid alive=0 phase="" found repairs rc=0 problems left
  local run_exe want
  run_exe=$(mode_exe "$mode")
  want=$(kind_rc "$(mode_kind "$mode")")
  pdir=$wdir/$mode-$k
  mkdir -p "$pdir"
  if ! fresh_machine; then
    echo "$mode $k $at FAIL start - the service was not RUNNING before the upgrade" >>"$work/results"
    return
  fi
  if [ "$mode" = broken_upgrade ] && ! arm_recovery_actions; then
    echo "$mode $k $at FAIL start - the service's recovery actions could not be set" >>"$work/results"
    return
  fi
  log=$(setup_log "$machine")
  first=$(head -n1 "$log")

  t0=$(now_ns)
  # Started from a shell of its own whose reports go nowhere, so that the kill below
  # is not announced on our standard error.
  (
    exec 2>/dev/null
    "$wine" "$run_exe" >"$pdir/interrupted.out" 2>&1 &
    echo $! >"$pdir/pid"
    wait
  ) &
  runner=$!
  while [ ! -s "$pdir/pid" ]; do sleep 0.01; done
  pid=$(cat "$pdir/pid")
  sleep "$(awk -v t0="$t0" -v now="$(now_ns)" -v at="$at" 'BEGIN { s = at - (now - t0) / 1e9; printf "%.3f", (s > 0 ? s : 0) }')"
  if kill -0 "$pid" 2>/dev/null; then
    alive=1
    # What Setup was doing: the text of its last log line (the log of the first install
    # is still there until Setup opens its own).
    if [ "$(head -n1 "$log")" = "$first" ]; then
      phase="(starting: no log yet)"
    else
      phase=$(tail -n1 "$log" 2>/dev/null | tr -d '\r' | sed -E 's,^([0-9]{4}/[0-9]{2}/[0-9]{2} )?[0-9:.]+ +,,' | cut -c1-90)
    fi
    case $mode in
      setup_killed | broken_upgrade) kill -KILL "$pid" 2>/dev/null || true ;;
      power_cut) power_off "$machine" ;;
    esac
  fi
  wait "$runner" || true
  cp "$log" "$pdir/interrupted.log" 2>/dev/null || true
  [ "$mode" = power_cut ] && boot "$machine"
  # What the next run finds: the folders beside the install and the service's state.
  found=$( (cd "$machine/drive_c/Program Files" && ls -d Kestrova Kestrova.*) 2>/dev/null |
    grep -v '^Kestrova\.\(logs\|apply\.lock\)$' | tr '\n' ' ' || true)
  found="${found}service $(service_state || true)"

  timeout 300 "$wine" "$run_exe" >"$pdir/recovery.out" 2>&1 || rc=$?
  cp "$log" "$pdir/recovery.log" 2>/dev/null || true
  # The payload is what the template installed, so for the broken upgrade this is the
  # previous install byte for byte.
  problems=$(check_install "$machine" "$work/ref" | tr '\n' ';')
  [ "$rc" = "$want" ] || problems="Setup exited $rc;$problems"
  if [ "$mode" = broken_upgrade ]; then
    recovery_actions_set || problems="${problems}sc qfailure shows no restart actions;"
    left=$( (cd "$machine/drive_c/Program Files" &&
      ls -d Kestrova.old* Kestrova.staging* Kestrova.failed Kestrova.transaction) 2>/dev/null | tr '\n' ' ' || true)
    [ -z "$left" ] || problems="$problems${left}left;"
  else
    for left in Kestrova.staging Kestrova.old Kestrova.failed; do
      [ ! -e "$machine/drive_c/Program Files/$left" ] || problems="$problems$left is left;"
    done
  fi
  # How the next run repaired what it found.
  repairs=$(grep -oE 'cleaning stale dir .*|an earlier run was interrupted|removing leftover .*|reboot-deletes[^:]*|rollback complete' \
    "$pdir/recovery.log" 2>/dev/null | sed 's,C:\\Program Files\\,,g' | sort -u | tr '\n' ';' || true)
  phase="$phase | found: $found${repairs:+ | repaired: $repairs}"
  if [ -z "$problems" ]; then
    echo "$mode $k $at ok $alive $phase" >>"$work/results"
    rm -rf "$pdir"
  else
    echo "$mode $k $at FAIL $alive $phase | $problems" >>"$work/results"
    cp -r "$pdir" "$kept/"
    cp "$(setup_log "$machine").1" "$kept/$mode-$k/recovery.log.1" 2>/dev/null || true
  fi
}

run_points() {
  local n line
  while n=$(next_task) && [ -n "$n" ]; do
    line=$(sed -n "${n}p" "$work/tasks")
    # shellcheck disable=SC2086  # the line is "MODE K AT"
    crash_point $line
  done
}

# The length of a whole run of each kind, on as many machines at once as the points use.
declare -A length
for kind in "${kinds[@]}"; do : >"$work/lengths-$kind"; done
for w in $(seq "$jobs"); do worker_run "$w" calibrate & done
wait
for kind in "${kinds[@]}"; do
  [ "$(wc -l <"$work/lengths-$kind")" = "$jobs" ] || { echo "crash_points: the $kind upgrade could not be timed" >&2; exit 1; }
  # The shortest: a moment past the end of a run interrupts nothing.
  length[$kind]=$(sort -g "$work/lengths-$kind" | head -n1)
done
[ -z "${length[good]:-}" ] || echo "crash_points_upgrade_run_s: ${length[good]}"
[ -z "${length[broken]:-}" ] || echo "crash_points_broken_upgrade_run_s: ${length[broken]}"

# Moment k of N at (k - 1/2) / N of the way's run, for each way in turn, interleaved so
# that the machines share the long and the short points.
: >"$work/tasks"
for k in $(seq "$points"); do
  for mode in $modes; do
    echo "$mode $k $(awk -v l="${length[$(mode_kind "$mode")]}" -v k="$k" -v n="$points" 'BEGIN { printf "%.2f", l * (k - 0.5) / n }')" >>"$work/tasks"
  done
done
echo 1 >"$work/next"
: >"$work/results"
for w in $(seq "$jobs"); do worker_run "$w" run_points & done
wait

status=0
sort -k1,1 -k2,2n "$work/results" | while read -r mode k at verdict alive rest; do
  printf 'crash_points: %-14s %2d at %6.2f s%s: %s %s\n' "$mode" "$k" "$at" \
    "$([ "$alive" = 1 ] && echo '' || echo ' (Setup had ended)')" "$verdict" "$rest" >&2
done
sort -k1,1 -k2,2n "$work/results" >"$kept/points.txt"
for mode in $modes; do
  total=$(awk -v m="$mode" '$1 == m' "$work/results" | wc -l)
  ok=$(awk -v m="$mode" '$1 == m && $4 == "ok"' "$work/results" | wc -l)
  hit=$(awk -v m="$mode" '$1 == m && $5 == 1' "$work/results" | wc -l)
  echo "crash_points_recovered_$mode: $ok/$total"
  echo "crash_points_interrupted_$mode: $hit/$total"
  [ "$ok" = "$points" ] && [ "$total" = "$points" ] || status=1
done
for w in "$work"/w*/boxes; do
  [ -s "$w" ] && { echo "crash_points: message boxes on $(basename "$(dirname "$w")"):" >&2; cat "$w" >&2; }
done
exit $status
