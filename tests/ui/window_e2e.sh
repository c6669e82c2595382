#!/usr/bin/env bash
# End-to-end checks of Setup's window under Wine on a virtual display: `-preview`
# opens the borderless window titled "Kestrova Orvella Setup", 420 x 258 pixels at
# 100 % and 630 x 387 at 150 %, centred on the screen; Alt+F4 and WM_CLOSE each end
# the process with exit code 0.
# Usage: window_e2e.sh PATH/TO/kestrova-setup.exe WINEPREFIX-DIR (on an X display of
# 1280 x 800, as scripts/test provides).
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib/e2e.sh
. "$(dirname "$0")/../lib/e2e.sh" "$@"
. "$root/scripts/lib/preview-window.sh"
trap preview_stop EXIT

read -r screen_w screen_h < <(xdotool getdisplaygeometry)

# geometry WINDOW: "W H X Y" of the window on the screen.
geometry() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$WIDTH $HEIGHT $X $Y"
}

# window_case NAME DPI WIDTH HEIGHT CLOSE: the window at DPI and one way to close it.
window_case() {
  local name=$1 dpi=$2 want_w=$3 want_h=$4 close=$5 win
  run reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
    /d "$dpi" /f >/dev/null 2>&1
  preview_start "$exe" -preview
  if ! win=$(preview_window 90); then
    check "$name: the window appears" false
    preview_stop
    return
  fi
  local want_x=$(((screen_w - want_w) / 2)) want_y=$(((screen_h - want_h) / 2))
  check "$name: ${want_w}x$want_h at ($want_x, $want_y), got $(geometry "$win")" \
    [ "$(geometry "$win")" = "$want_w $want_h $want_x $want_y" ]
  sleep 1  # a few frames
  case $close in
    alt-f4) preview_close_alt_f4 "$win" ;;
    wm-close) preview_close_wm_close "$(basename "$exe")" ;;
  esac
  preview_wait 30
  check "$name: closing with $close exits 0 (got $preview_rc)" [ "$preview_rc" = 0 ]
  check "$name: the window is gone" [ -z "$(xdotool search --onlyvisible --name "^$preview_title\$" 2>/dev/null)" ]
}

window_case "100 %" 96 420 258 alt-f4
window_case "150 %" 144 630 387 wm-close

e2e_summary
