#!/usr/bin/env bash
# End-to-end checks of the entry of kestrova-setup.exe under Wine: usage and exit
# codes, the single-instance guard, the setup log and its rotation, refusal of a
# linked log folder, linked log files, the ignored environment override, -quiet, and the exit code of a
# failed install whose window is closed while its message box shows (on an X display,
# as scripts/test provides).
# Usage: entry_e2e.sh PATH/TO/kestrova-setup.exe WINEPREFIX-DIR
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib/e2e.sh
. "$(dirname "$0")/../lib/e2e.sh" "$@"
. "$root/scripts/lib/preview-window.sh"
holder=$test_tools/tests/setup/kv-hold-setup-mutex.exe
closer=$test_tools/tests/setup/kv-close-setup-window.exe
# A failed install shows its message box: press Return on it, as a user would.
run() { "$root/scripts/lib/dismiss-boxes" -q -- "$root/scripts/lib/wine-run" "$@"; }

logs="$prefix/drive_c/Program Files/Kestrova.logs"
work=$(mktemp -d)
holder_pid=
cleanup() {
  preview_stop
  touch "$prefix/drive_c/kv-release-setup-mutex" 2>/dev/null || true
  [ -n "$holder_pid" ] && wait "$holder_pid" 2>/dev/null || true
  rm -f "$prefix/drive_c/kv-release-setup-mutex"
  rm -rf "$work"
}
trap cleanup EXIT

# A failed check shows the last run's exit code and standard error.
check_failed() {
  echo "FAIL: $1 (exit code $rc; standard error follows)" >&2
  sed 's/^/  | /' "$work/err" >&2
}
# setup ARGS... : runs Setup, leaving its exit code in $rc, stderr in $work/err.
setup() {
  set +e
  run "$exe" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  set -e
}
contains() { grep -qF -- "$2" "$1"; }
# A newer Kestrova installed (the stand-in service program reporting 99.0.0 through its
# test hook): the next install is refused at once by the downgrade check, a quick and
# certain failed install. An uninstall removes it.
refuse_install() {
  local dir="$prefix/drive_c/Program Files/Kestrova"
  mkdir -p "$dir"
  cp "$(dirname "$exe")/product/kestrovad.exe" "$dir/kestrovad.exe"
  printf '{"versionOverride":"99.0.0"}' >"$dir/kestrovad.test.json"
}
refuse_install

rm -rf "$logs" "$logs.target"

# Usage and exit codes.
setup -h
check "-h exits 0" [ "$rc" = 0 ]
for f in check-floor-gate fresh preview quiet uninstall; do
  check "-h lists -$f" grep -qE "^  -$f( string)?\$" "$work/err"
done
check "-h starts with the usage line" contains "$work/err" "Usage of kestrova-setup.exe:"
setup --bogus
check "a bad flag exits 2" [ "$rc" = 2 ]
check "a bad flag is named" contains "$work/err" "flag provided but not defined: -bogus"
check "a bad flag prints the usage" contains "$work/err" "  -uninstall"
check "-h and bad flags open no log" [ ! -e "$logs" ]

# The diagnostic prints the verdict, wins over the other modes and touches nothing.
setup -check-floor-gate -uninstall
check "floor gate at or above the floor exits 0" [ "$rc" = 0 ]
check "floor gate prints the verdict" grep -q "^major=.* belowFloor=false sha2SigningPresent=" "$work/out"
check "floor gate prints the reason" grep -q "^reason=" "$work/out"
check "floor gate opens no log" [ ! -e "$logs" ]

# The setup log and its one earlier generation.
setup
check "a refused install exits 1" [ "$rc" = 1 ]
check "setup.log exists after a run" [ -f "$logs/setup.log" ]
check "the log names the system tools" contains "$logs/setup.log" "system tools: C:\\windows\\system32 (32-bit process on 64-bit Windows: false; pnputil: C:\\windows\\system32\\pnputil.exe)"
check "the log runs the pipeline from the floor gate" contains "$logs/setup.log" "[install] floor gate: "
check "the log names the target" contains "$logs/setup.log" "[install] target: C:\Program Files\Kestrova"
check "the log says why the install failed" contains "$logs/setup.log" "install failed: "
check "standard error carries the same lines" cmp -s "$logs/setup.log" "$work/err"
cp "$logs/setup.log" "$work/first.log"
KESV_INSTALL_DIR='C:\Elsewhere' setup -uninstall
check "an uninstall with nothing installed exits 0" [ "$rc" = 0 ]
check "setup.log.1 exists after a second run" [ -f "$logs/setup.log.1" ]
check "the first run's log became setup.log.1" cmp -s "$work/first.log" "$logs/setup.log.1"
check "the second log is the uninstall's" contains "$logs/setup.log" "[uninstall] complete"
check "KESV_INSTALL_DIR changes nothing" [ ! -e "$prefix/drive_c/Elsewhere.logs" ]

# -quiet: nothing logged anywhere, only the exit code.
cp "$logs/setup.log" "$work/before-quiet.log"
setup -uninstall -quiet
check "-quiet -uninstall exits 0" [ "$rc" = 0 ]
check "-quiet writes nothing to standard error" [ ! -s "$work/err" ]
check "-quiet leaves the setup log alone" cmp -s "$work/before-quiet.log" "$logs/setup.log"

# A linked log folder is refused: the run goes on, logging to standard error only.
refuse_install
rm -rf "$logs"
mkdir -p "$logs.target"
ln -s "$logs.target" "$logs"
setup
check "a linked log folder does not stop the run" [ "$rc" = 1 ]
check "the link's target stays empty" [ -z "$(ls -A "$logs.target")" ]
check "lines still reach standard error" contains "$work/err" "install failed: "
rm -f "$logs"
rm -rf "$logs.target"

# A failed install whose window the user closes while the failure's message box shows
# still ends with exit code 1 once the box is dismissed (closing the window while the
# install runs would end it with 0).
preview_start "$exe"
box=
if preview_window 90 >/dev/null; then
  for _ in $(seq 1 600); do
    box=$(xdotool search --onlyvisible --name 'Kestrova$' 2>/dev/null | head -n1) || true
    [ -n "$box" ] && break
    sleep 0.1
  done
  check "a failed install shows its message box" [ -n "$box" ]
  # The box holds the foreground, so a key press would reach the box: close the window
  # through its system menu's command instead, as the taskbar does.
  check "the window can be closed" "$root/scripts/lib/wine-run" "$closer"
  for _ in $(seq 1 300); do
    [ -z "$(xdotool search --onlyvisible --name "^$preview_title\$" 2>/dev/null)" ] && break
    sleep 0.1
  done
  check "the window closes while the box shows" \
    [ -z "$(xdotool search --onlyvisible --name "^$preview_title\$" 2>/dev/null)" ]
  check "closing the window does not end a failed install" kill -0 "$preview_pid"
  [ -n "$box" ] && { xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool key --window "$box" Return; }
  preview_wait 30
  check "the failed install exits 1 after its window was closed (got $preview_rc)" [ "$preview_rc" = 1 ]
else
  fail "the install's window did not appear"
fi
preview_stop
# A linked setup.log, or a linked setup.log.1 beside a log to rotate: the rotation opens
# both as themselves and refuses a reparse point by the opened handle's attributes, so
# no outside file is moved into the log folder or deleted. Wine cannot show that
# refusal: a Unix symlink to a file reads as a plain file there and opening it follows
# it whatever the flags, so under Wine the rotation still acts on the link's target.
# Here the checks show that the run goes on and logs; the refusal itself is checked by
# the Linux unit test of the rotation (AdminLog in securefolders_test).
for link in setup.log setup.log.1; do
  rm -rf "$logs"
  mkdir -p "$logs"
  echo "outside the log folder" >"$work/outside.txt"
  [ "$link" = setup.log.1 ] && echo "last run" >"$logs/setup.log"
  ln -s "$work/outside.txt" "$logs/$link"
  setup
  check "a linked $link does not stop the run" [ "$rc" = 1 ]
  check "with a linked $link, lines still reach standard error" contains "$work/err" "install failed: "
done
rm -rf "$logs"

# A second Setup while another holds the mutex (held here by a helper, so the product
# carries no test hook).
if [ -x "$holder" ]; then
  rm -f "$prefix/drive_c/kv-release-setup-mutex"
  printf 'Kestrova Setup is already running.\n' >"$work/running"
  run "$holder" 'C:\kv-release-setup-mutex' >"$work/holder" 2>&1 &
  holder_pid=$!
  for _ in $(seq 1 300); do
    grep -q held "$work/holder" 2>/dev/null && break
    sleep 0.1
  done
  check "the helper holds the mutex" grep -q held "$work/holder"
  for args in "" "-check-floor-gate" "-h"; do
    # shellcheck disable=SC2086
    setup $args
    check "second instance ($args) exits 1" [ "$rc" = 1 ]
    check "second instance ($args) says so" cmp -s "$work/err" "$work/running"
  done
  touch "$prefix/drive_c/kv-release-setup-mutex"
  wait "$holder_pid"
  holder_pid=
  setup -h
  check "once released, Setup runs again" [ "$rc" = 0 ]
else
  fail "mutex helper not built at $holder"
fi

e2e_summary
