# Sourced helpers for driving Setup's window from the outside on an X display (Xvfb):
# start a Windows program under Wine, wait for the window, close it as a user would,
# and collect the exit code. Needs DISPLAY and KV_WINEPREFIX set by the caller.
#
#   . scripts/lib/preview-window.sh
#   preview_start build/windows/kestrova-setup.exe -preview
#   win=$(preview_window 60) || exit 1
#   preview_close_alt_f4 "$win"; preview_wait 20; echo "exit code $preview_rc"

preview_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
preview_title="Kestrova Orvella Setup"
preview_pid=
preview_rc=

# preview_start PROGRAM [ARGS...]: runs it in the background; its output goes to
# $PREVIEW_OUT (default: discarded).
preview_start() {
  "$preview_lib/wine-run" "$@" >"${PREVIEW_OUT:-/dev/null}" 2>&1 </dev/null &
  preview_pid=$!
  preview_rc=
}

# preview_window [SECONDS]: prints the X id of the visible window titled like Setup's
# once it is mapped (a first start of a prefix can take a while on a busy machine).
# Fails when the program ends first or the time runs out.
preview_window() {
  local limit=$((${1:-60} * 10)) i id
  for ((i = 0; i < limit; i++)); do
    id=$(xdotool search --onlyvisible --name "^$preview_title\$" 2>/dev/null | head -n1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    kill -0 "$preview_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# preview_close_alt_f4 WINDOW: the key press a user would make.
preview_close_alt_f4() {
  xdotool key --window "$1" alt+F4 2>/dev/null
}

# preview_close_wm_close: WM_CLOSE to the program's windows (Wine's taskkill without /F
# posts exactly that, as Windows' does).
preview_close_wm_close() { # IMAGE-NAME
  "$preview_lib/wine-run" taskkill /IM "$1" >/dev/null 2>&1 || true
}

# preview_wait [SECONDS]: waits for the program to end and leaves its exit code in
# preview_rc; past the limit it is killed and preview_rc is 124.
preview_wait() {
  local limit=$((${1:-20} * 10)) i
  for ((i = 0; i < limit; i++)); do
    kill -0 "$preview_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$preview_pid" 2>/dev/null; then
    kill "$preview_pid" 2>/dev/null || true
    wait "$preview_pid" 2>/dev/null || true
    preview_rc=124
  else
    preview_rc=0
    wait "$preview_pid" || preview_rc=$?
  fi
  preview_pid=
}

# preview_stop: ends the program if it still runs (for traps).
preview_stop() {
  if [ -n "$preview_pid" ] && kill -0 "$preview_pid" 2>/dev/null; then
    kill "$preview_pid" 2>/dev/null || true
    wait "$preview_pid" 2>/dev/null || true
  fi
  preview_pid=
}
