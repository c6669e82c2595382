#!/usr/bin/env bash
# End-to-end install, upgrade and uninstall of kestrova-setup.exe under Wine, in a
# prefix prepared as a machine with .NET Framework 4.8 present and the stand-in system
# tools: the installed tree, the service RUNNING and proved healthy (readiness marker,
# stable process), the uninstall entry and both shortcuts; then a second run over it
# (the previous install parked, the new one committed, the parked one discarded); then
# -uninstall twice.
# Usage: install_e2e.sh PATH/TO/kestrova-setup.exe WINEPREFIX-DIR (the Wine test build,
# which trusts the Wine user as owner of the readiness marker)
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib/e2e.sh
. "$(dirname "$0")/../lib/e2e.sh" "$@"

logs="$prefix/drive_c/Program Files/Kestrova.logs"
installed="$prefix/drive_c/Program Files/Kestrova"
arp='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrova'
startmenu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrova.lnk"
desktop="$prefix/drive_c/users/Public/Desktop/Kestrova.lnk"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_failed() {
  echo "FAIL: $1 (exit code $rc; the setup log follows)" >&2
  sed 's/^/  | /' "$logs/setup.log" >&2 2>/dev/null || true
}
# setup ARGS... : runs Setup with its closing notices dismissed; exit code in $rc.
setup() {
  set +e
  timeout 300 "$root/scripts/lib/dismiss-boxes" -q -- "$root/scripts/lib/wine-run" "$exe" "$@" \
    >"$work/out" 2>"$work/err"
  rc=$?
  set -e
}
logged() { grep -qF -- "$1" "$logs/setup.log"; }
service_state() { run sc query "Kestrova Service" 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
arp_present() { run reg query "$arp" /v DisplayVersion >/dev/null 2>&1; }
arp_absent() { ! arp_present; }

rc=
# The version record of this build says what it is (UTF-16 in the resource section).
check "the version record names the Wine test build" \
  grep -qaP 'W\x00i\x00n\x00e\x00 \x00t\x00e\x00s\x00t\x00 \x00b\x00u\x00i\x00l\x00d\x00' "$exe"
setup
check "a fresh install exits 0" [ "$rc" = 0 ]
check "the install is in place" [ -f "$installed/kestrovad.exe" ] && [ -f "$installed/app/Kestrova.exe" ]
check "no staging or parked tree is left" [ ! -e "$installed.staging" ] && [ ! -e "$installed.old" ]
check "the version probe passed" logged "[install] post-install version check OK: 10.0.64"
check "the health check passed" logged "[daemon-health] healthy: pid "
check "the install completed" logged "[install] complete"
check "the service is RUNNING" [ "$(service_state)" = RUNNING ]
check "the uninstall entry is written" arp_present
check "the start-menu shortcut is written" [ -f "$startmenu" ]
check "the desktop shortcut is written" [ -f "$desktop" ]
pid1=$(run sc queryex "Kestrova Service" 2>/dev/null | tr -d '\r' | awk '/PID/ {print $3}')

setup
check "a second install over the first exits 0" [ "$rc" = 0 ]
check "it stopped the running service for the swap" logged "[apply-update] stopping service \"Kestrova Service\""
check "its health check passed" logged "[daemon-health] healthy: pid "
check "it decided on Setup's own kill-switch block before the stop" logged "[upgrade-block] "
check "the parked previous install is discarded" [ ! -e "$installed.old" ]
check "the service runs again" [ "$(service_state)" = RUNNING ]
pid2=$(run sc queryex "Kestrova Service" 2>/dev/null | tr -d '\r' | awk '/PID/ {print $3}')
check "as a new process ($pid1 then $pid2)" [ -n "$pid2" ] && [ "$pid1" != "$pid2" ]

setup -uninstall
check "-uninstall exits 0" [ "$rc" = 0 ]
check "the uninstall completed" logged "[uninstall] complete"
check "the install directory is gone" [ ! -e "$installed" ]
check "the service is gone" [ -z "$(service_state)" ]
check "the uninstall entry is gone" arp_absent
check "the shortcuts are gone" [ ! -e "$startmenu" ] && [ ! -e "$desktop" ]

setup -uninstall
check "a second -uninstall exits 0" [ "$rc" = 0 ]
check "and completes" logged "[uninstall] complete"

e2e_summary
