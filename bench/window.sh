#!/usr/bin/env bash
# Window benchmark: what Setup's animated window costs per frame under Wine on a
# virtual display. Prints name: value lines:
#   window_cpu_ms_per_frame    CPU time of `kestrova-setup.exe -preview` and the Wine
#                              processes serving it, per frame drawn
#   window_frames_per_second   frames the same window loop drew (kv-window-frames)
#   window_cpu_ms_10s          the CPU time measured over the 10 s
#   window_thread_ms_per_frame        of it, the window's own thread (the scene, Direct2D
#                                     and DirectWrite calls)
#   window_wined3d_cs_ms_per_frame    Wine's Direct3D command-stream thread, which
#                                     polls between frames before it sleeps
#   window_llvmpipe_ms_per_frame      Mesa's software rasteriser under Wine's Direct3D
#                                     (both 0 now that the window paints in software)
#   window_cpu_share_of_one_processor the CPU time over the span divided by the span
#   window_first_frame_ms             under load (a busy loop on every processor): from
#                                     the window's creation to its first whole frame
#                                     (wordmark and phase line) on screen, median of
#                                     KV_WINDOW_BENCH_RUNS runs (default 3)
#   window_gdi_first_paint_ms         the same interval of a plain GDI window filling a
#                                     rectangle (tools/gdifirstpaint), in the same runs
#   window_first_frame_vs_gdi         the median of the runs' ratios of the two
#   *_since_start_ms                  both measured from the process's start instead
#
# Method. The CPU time is read from /proc (user + system, every thread) for each
# process of a throw-away Wine prefix — Setup, its wineserver and Wine's desktop
# process — once the window has been up for a second and again 10 s later; the
# difference leaves start-up (Wine boot, fonts, wordmark decoding) out without a
# separate start-up run. The product has no frame counter, so the frames come from a
# second run of kv-window-frames (tests/ui/helpers): the same ui::Run loop with the
# demo phases, counting frames through its frame callback over the same 1 s warm-up
# and 10 s span. Both runs use the fixed frame period; the count is the frame rate
# the loop actually reaches, not an assumed 60.
#
# KV_WINDOWS_BUILD names the Windows build folder (default build/windows).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
span=10

if [ "${KV_WINDOW_BENCH_ON_DISPLAY:-}" = 1 ]; then
  . "$root/scripts/lib/preview-window.sh"
  trap preview_stop EXIT
  prefix=$KV_WINEPREFIX

  # ticks PID: user + system clock ticks of a process (fields 14 and 15 of stat,
  # counted after the command name, which may hold spaces).
  ticks() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}'; }
  # prefix_ticks: "pid ticks" for every process running with this Wine prefix.
  prefix_ticks() {
    local p pid
    for p in /proc/[0-9]*; do
      pid=${p#/proc/}
      if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
        echo "$pid $(ticks "$pid")"
      fi
    done
  }
  hz=$(getconf CLK_TCK)

  # thread_ticks PID: "kind ticks" per thread of a process; the kinds are the window's
  # own thread (the first one, where ui::Run runs), wined3d's command-stream thread and
  # Mesa's software rasteriser threads (llvmpipe) behind Wine's Direct2D.
  thread_ticks() {
    local t tid comm
    for t in /proc/"$1"/task/[0-9]*; do
      tid=${t##*/}
      comm=$(cat "$t/comm" 2>/dev/null) || continue
      case $tid:$comm in
        "$1":*) echo "window $(ticks "$1/task/$tid")" ;;
        *:wined3d_cs*) echo "wined3d_cs $(ticks "$1/task/$tid")" ;;
        *:llvmpipe*) echo "llvmpipe $(ticks "$1/task/$tid")" ;;
      esac
    done
  }

  preview_start "$KV_SETUP_EXE" -preview
  win=$(preview_window 90) || { echo "window bench: Setup's window did not appear" >&2; exit 1; }
  sleep 1
  prefix_ticks >"$KV_BENCH_TMP/before"
  thread_ticks "$preview_pid" >"$KV_BENCH_TMP/threads-before"
  sleep "$span"
  prefix_ticks >"$KV_BENCH_TMP/after"
  thread_ticks "$preview_pid" >"$KV_BENCH_TMP/threads-after"
  preview_close_alt_f4 "$win"
  preview_wait 30
  [ "$preview_rc" = 0 ] || { echo "window bench: Setup exited with $preview_rc" >&2; exit 1; }

  "$root/scripts/lib/wine-run" "$KV_FRAMES_EXE" "$span" </dev/null >"$KV_BENCH_TMP/frames" 2>/dev/null
  frames=$(sed -n 's/^frames: //p' "$KV_BENCH_TMP/frames" | tr -d '\r')
  seconds=$(sed -n 's/^seconds: //p' "$KV_BENCH_TMP/frames" | tr -d '\r')
  [ -n "$frames" ] && [ "$frames" -gt 0 ] || { echo "window bench: no frame count" >&2; exit 1; }

  # A process that appeared during the span counts from zero; sums per kind of thread.
  sum_delta() { # BEFORE AFTER
    awk 'NR == FNR {before[$1] += $2; next} {after[$1] += $2}
         END {for (k in after) print k, after[k] - before[k]}' "$1" "$2"
  }
  total=$(sum_delta "$KV_BENCH_TMP/before" "$KV_BENCH_TMP/after" | awk '{s += $2} END {print s + 0}')
  sum_delta "$KV_BENCH_TMP/threads-before" "$KV_BENCH_TMP/threads-after" >"$KV_BENCH_TMP/threads"
  per_frame() { # TICKS
    awk -v t="$1" -v hz="$hz" -v f="$frames" 'BEGIN {printf "%.2f", t * 1000 / hz / f}'
  }
  kind() { awk -v k="$1" '$1 == k {print $2}' "$KV_BENCH_TMP/threads"; }
  echo "window_cpu_ms_per_frame: $(per_frame "$total")"
  awk -v f="$frames" -v s="$seconds" 'BEGIN {printf "window_frames_per_second: %.1f\n", f / s}'
  echo "window_cpu_ms_10s: $((total * 1000 / hz))"
  echo "window_thread_ms_per_frame: $(per_frame "$(kind window)")"
  echo "window_wined3d_cs_ms_per_frame: $(per_frame "$(kind wined3d_cs)")"
  echo "window_llvmpipe_ms_per_frame: $(per_frame "$(kind llvmpipe)")"
  awk -v t="$total" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "window_cpu_share_of_one_processor: %.3f\n", t / hz / s}'

  # The first frame under load: a busy loop on every processor, then the GDI window and
  # Setup's window in turn, each run giving both.
  busy=()
  stop_busy() { for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done; busy=(); }
  trap 'stop_busy; preview_stop' EXIT
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    busy+=($!)
  done
  sleep 1
  runs=${KV_WINDOW_BENCH_RUNS:-3}
  : >"$KV_BENCH_TMP/first"
  field() { sed -n "s/^$1: //p" "$2" | tr -d '\r'; }
  for _ in $(seq "$runs"); do
    "$root/scripts/lib/wine-run" "$KV_GDI_EXE" </dev/null >"$KV_BENCH_TMP/gdi" 2>/dev/null
    "$root/scripts/lib/wine-run" "$KV_FRAMES_EXE" --first-frame </dev/null >"$KV_BENCH_TMP/ours" 2>/dev/null
    g=$(field first_paint_ms "$KV_BENCH_TMP/gdi") o=$(field first_frame_ms "$KV_BENCH_TMP/ours")
    gs=$(field first_paint_since_start_ms "$KV_BENCH_TMP/gdi") os=$(field first_frame_since_start_ms "$KV_BENCH_TMP/ours")
    [ -n "$g" ] && [ -n "$o" ] || { echo "window bench: no first-frame figures" >&2; exit 1; }
    echo "$o $g $(awk -v o="$o" -v g="$g" 'BEGIN {printf "%.2f", o / g}') $os $gs" >>"$KV_BENCH_TMP/first"
  done
  stop_busy
  # median NAME COLUMN: the median of a column of the runs, with min and max.
  median() {
    sort -g -k"$2,$2" "$KV_BENCH_TMP/first" | awk -v n="$1" -v c="$2" '{v[NR] = $c}
      END {printf "%s: %s\n%s_min_max: %s / %s\n", n, v[int((NR + 1) / 2)], n, v[1], v[NR]}'
  }
  median window_first_frame_ms 1
  median window_gdi_first_paint_ms 2
  median window_first_frame_vs_gdi 3
  median window_first_frame_since_start_ms 4
  median window_gdi_first_paint_since_start_ms 5
  exit
fi

build=$(realpath -m "${KV_WINDOWS_BUILD:-$root/build/windows}")
KV_WINDOWS_BUILD=$build "$root/scripts/lib/configure-windows" -DKV_DEMO_BUILD=ON
ninja -C "$build" kestrova-setup kv-window-frames kv-gdi-first-paint >/dev/null

prefix=$(mktemp -d /tmp/kestrova-window-bench.XXXXXX)
tmp=$(mktemp -d)
cleanup() {
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$prefix" "$tmp"
}
trap cleanup EXIT
"$root/scripts/lib/wineprefix" clone "${KESTROVA_DEPS_CACHE:-$HOME/.cache/kestrova-deps}/wineprefix" "$prefix"

KV_WINDOW_BENCH_ON_DISPLAY=1 KV_WINEPREFIX=$prefix KV_BENCH_TMP=$tmp \
  KV_SETUP_EXE=$build/kestrova-setup.exe KV_FRAMES_EXE=$build/tests/ui/kv-window-frames.exe \
  KV_GDI_EXE=$build/tools/gdifirstpaint/kv-gdi-first-paint.exe \
  timeout 600 "$root/scripts/lib/xvfb" bash "$0"
