# shellcheck shell=bash
# Sourced by the end-to-end scripts (tests/*/*_e2e.sh), which scripts/test runs as
#   SCRIPT PATH/TO/kestrova-setup.exe WINEPREFIX-DIR
# Sets exe, prefix, root and KV_WINEPREFIX from those arguments and gives the checks
# one way to count and report:
#
#   . "$(dirname "$0")/../lib/e2e.sh" "$@"
#   check "what is checked" COMMAND...
#   e2e_summary   # last line: prints the counts, fails when any check failed
#
# This file is no test itself: scripts/test only runs names ending in _e2e.sh.

e2e_usage="usage: $(basename "$0") SETUP-EXE WINEPREFIX"
# shellcheck disable=SC2034  # exe and prefix are for the sourcing script
exe=$(realpath "${1:?$e2e_usage}")
prefix=$(realpath "${2:?$e2e_usage}")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The Windows test helpers (tests/*/kv-*.exe) come from the test build tree, which the
# Setup under test (possibly the Wine test build) need not be part of.
# shellcheck disable=SC2034
test_tools=${KV_TEST_TOOLS:-$root/build/windows}
export KV_WINEPREFIX=$prefix

failures=0
passes=0

# A step outside check that fails ends the script (set -e); say which one and where, so a
# failure seen once in a CI log can be told apart from the others. Only while errexit is
# on (a script turns it off around a command whose failure it expects), and on the
# script's own standard error, not on whatever the failing command's was redirected to.
exec {e2e_stderr}>&2
set -E
trap 'e2e_rc=$?; [[ $- != *e* ]] || echo "${0##*/}:$LINENO: stopped: \"$BASH_COMMAND\" failed (exit $e2e_rc)" >&$e2e_stderr' ERR

# run PROGRAM [ARGS...]: a Windows program in the prefix.
run() { "$root/scripts/lib/wine-run" "$@"; }

# check NAME COMMAND...: a pass when COMMAND succeeds; otherwise check_failed NAME.
check() {
  local name=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    check_failed "$name"
    failures=$((failures + 1))
  fi
}

# check_failed NAME: how a failed check is reported; a script may say more.
check_failed() { echo "FAIL: $1" >&2; }

# fail MESSAGE: a failure found outside check.
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# e2e_summary: the counts under the script's name (entry_e2e.sh -> entry-e2e); fails
# when any check failed, so as the script's last command it sets the exit code.
e2e_summary() {
  trap - ERR
  local name
  name=$(basename "$0" .sh)
  echo "${name//_/-}: $passes passed, $failures failed"
  [ "$failures" = 0 ]
}
