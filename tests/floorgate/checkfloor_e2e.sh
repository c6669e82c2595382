#!/usr/bin/env bash
# End-to-end checks of `kestrova-setup.exe -check-floor-gate` under Wine set to each
# Windows release from Vista to 10: the verdict lines exactly as printed, the refusal
# line and exit code 1 below the floor, exit code 0 at or above it, the Windows 7
# signing-update note with and without a servicing package that names KB4474419, and
# nothing written (no log, nothing on standard error). The prefix's Windows version
# is put back at the end.
# Usage: checkfloor_e2e.sh PATH/TO/kestrova-setup.exe WINEPREFIX-DIR
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib/e2e.sh
. "$(dirname "$0")/../lib/e2e.sh" "$@"

cbs='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Component Based Servicing'
package="$cbs\\Packages\\Package_for_KB4474419~31bf3856ad364e35~amd64~~6.1.2.0"
logs="$prefix/drive_c/Program Files/Kestrova.logs"
work=$(mktemp -d)
original=$(run winecfg -v | tr -d '\r')
cbs_created=
cleanup() {
  [ -n "$cbs_created" ] && run reg delete "$cbs" /f >/dev/null 2>&1
  run winecfg -v "$original" >/dev/null 2>&1 || echo "could not set the prefix back to $original" >&2
  rm -rf "$work"
}
trap cleanup EXIT

same() { # name file expected-text
  if printf '%s' "$3" | cmp -s - "$2"; then
    passes=$((passes + 1))
  else
    fail "$1"
    echo "  want: $(printf '%s' "$3" | od -c | head -20)" >&2
    echo "  got:  $(od -c <"$2" | head -20)" >&2
  fi
}

# The build number this Wine reports for the release it was set to.
build_number() {
  run reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentBuildNumber |
    tr -d '\r' | awk '$1 == "CurrentBuildNumber" { print $3 }'
}

# verdict VERSION MAJOR MINOR SP SHA2 REASON-WITH-@BUILD@ EXIT [THIRD-LINE]
verdict() {
  local version=$1 major=$2 minor=$3 sp=$4 sha2=$5 reason=$6 want_rc=$7 third=${8:-}
  local below=false
  [ "$want_rc" = 1 ] && below=true
  if ! run winecfg -v "$version" >"$work/winecfg" 2>&1; then
    fail "$version: winecfg -v $version failed: $(tr -d '\r' <"$work/winecfg")"
    return
  fi
  check "$version: winecfg took the version" [ "$(run winecfg -v | tr -d '\r')" = "$version" ]
  local build
  build=$(build_number)
  check "$version: Wine has a build number" grep -qE '^[0-9]+$' <<<"$build"
  set +e
  run "$exe" -check-floor-gate >"$work/out" 2>"$work/err"
  local rc=$?
  set -e
  local want
  want="major=$major minor=$minor build=$build servicePackMajor=$sp belowFloor=$below sha2SigningPresent=$sha2"$'\n'
  want+="reason=${reason//@BUILD@/$build}"$'\n'
  [ -n "$third" ] && want+="$third"$'\n'
  echo "--- $version (exit $rc)"
  cat "$work/out"
  same "$version: the verdict lines" "$work/out" "$want"
  check "$version: exit code $want_rc" [ "$rc" = "$want_rc" ]
  check "$version: nothing on standard error" [ ! -s "$work/err" ]
  check "$version: no setup log" [ ! -e "$logs" ]
}

rm -rf "$logs"
floor='Windows 7 SP1 or newer. Please install Service Pack 1 and update KB4474419.'

verdict vista 6 0 2 true \
  'Windows 6.0 SP2 build @BUILD@ is BELOW the Kestrova Orvella floor (Windows 7 SP1) — refusing to install' \
  1 "This version needs $floor"

# Without a servicing store the signing update cannot be confirmed: only a note.
if run reg query "$cbs" >/dev/null 2>&1; then
  fail "the prefix already has a servicing store; the unconfirmed case needs none"
else
  verdict win7 6 1 1 false \
    'Windows 7 SP1 build @BUILD@ — at the Windows 7 SP1 floor, proceeding; KB4474419 not confirmed present (see startup warning)' \
    0
  cbs_created=1
fi
run reg add "$package" /f >/dev/null
verdict win7 6 1 1 true 'Windows 7 SP1 build @BUILD@ — at the Windows 7 SP1 floor, proceeding' 0
if [ -n "$cbs_created" ]; then
  run reg delete "$cbs" /f >/dev/null
  cbs_created=
else
  run reg delete "$package" /f >/dev/null
fi

verdict win8 6 2 0 true 'Windows 6.2 build @BUILD@ — at/above the Windows 8 floor, proceeding' 0
verdict win81 6 3 0 true 'Windows 6.3 build @BUILD@ — at/above the Windows 8 floor, proceeding' 0
verdict win10 10 0 0 true 'Windows 10.0 build @BUILD@ — at/above the Windows 8 floor, proceeding' 0

e2e_summary
