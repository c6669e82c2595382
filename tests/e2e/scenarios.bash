# shellcheck shell=bash disable=SC2154  # root, build and work come from scripts/e2e
# The scenarios of scripts/e2e and what they share. Sourced by scripts/e2e; each scenario
# runs in a process of its own (scripts/e2e --one NAME) on its own virtual display, with
# its own prefix under build/e2e/NAME. A scenario is a function scn_NAME that prepares the
# machine, runs Setup and checks; the first failed check ends it.
#
# Needs root (the checkout), build (the Wine test build) and work (build/e2e) set.

# In priority order: the ones that matter most run (and are reported) first.
# shellcheck disable=SC2034  # read by scripts/e2e
e2e_scenarios=(fresh reinstall downgrade busy uninstall-twice interrupted-swap reboot-deletes upgrade no-netfx rollback
  register-fails bad-payload deploy-switches silent-codes)

install_dir_win='C:\Program Files\Kestrova'
arp_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrova'
pending_key='HKLM\System\CurrentControlSet\Control\Session Manager'
service='Kestrova Service'

# ---- the machine -------------------------------------------------------------------

# wine PROGRAM [ARGS...]: a program in the scenario's prefix, once new_prefix booted it.
# Not through scripts/lib/wine-run: that one runs wineboot first, and every wineboot
# carries out the queued reboot-time renames and deletes, as a restart of Windows does.
wine() { wine_env /usr/lib/wine/wine64 "$@" </dev/null; }
wine_env() { WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d" "$@"; }

# winpath UNIX-PATH: the same file seen from inside the prefix (drive Z: is /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# new_prefix [no-netfx]: a fresh prefix as Windows 10 with the stand-in system tools and,
# unless told otherwise, .NET Framework 4.8 present.
new_prefix() {
  scripts/lib/wineprefix clone "${KESTROVA_DEPS_CACHE:-$HOME/.cache/kestrova-deps}/wineprefix" "$prefix" || return 1
  KV_WINDOWS_BUILD=$build scripts/lib/wine-standins "$prefix" || return 1
  [ "${1:-}" = no-netfx ] || KV_WINDOWS_BUILD=$build scripts/lib/wine-netfx48 "$prefix" || return 1
  # Booted (with a server that outlives each program) by the last wine-run.
  KV_WINEPREFIX=$prefix "$root/scripts/lib/wine-run" winecfg -v win10 </dev/null >/dev/null 2>&1
}

# setup [ARGS...]: runs Setup (the one in $setup_exe) through the helper, which writes each message box's text to
# $boxes/box-N.txt and presses OK. Leaves the exit code in rc and the run's time in secs.
# With close_when set (a file), the helper closes Setup's window once that file exists.
runs=0
setup() {
  runs=$((runs + 1))
  boxes=$dir/boxes-$runs
  rm -rf "$boxes" && mkdir -p "$boxes"
  local t0=$SECONDS close=()
  [ -z "${close_when:-}" ] || close=(--close-when "$(winpath "$close_when")")
  wine_env timeout 300 /usr/lib/wine/wine64 "$build/tests/e2e/kv-e2e-helper.exe" run "${close[@]}" "$(winpath "$boxes")" \
    "$(winpath "$setup_exe")" "$@" >"$dir/setup-$runs.out" 2>"$dir/setup-$runs.err" </dev/null
  rc=$?
  # The whole exit code: the process's status keeps only its low 8 bits.
  [ ! -s "$boxes/exit-code.txt" ] || rc=$(cat "$boxes/exit-code.txt")
  secs=$((SECONDS - t0))
  [ ! -f "$logs/setup.log" ] || cp "$logs/setup.log" "$dir/setup-$runs.log"
}

# log_seconds FIRST SECOND: seconds between the setup log's lines that start with these texts.
log_seconds() {
  awk -v a="$1" -v b="$2" '
    function secs(t,  p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    index($0, a) == length($1) + 2 && !ta { ta = secs($1) }
    index($0, b) == length($1) + 2 && !tb { tb = secs($1) }
    END { printf "%.1f", tb - ta }' "$logs/setup.log"
}
logged() { grep -qF -- "$1" "$logs/setup.log"; }
service_state() { wine sc query "$service" 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
service_pid() { wine sc queryex "$service" 2>/dev/null | tr -d '\r' | awk '/PID/ {print $3}'; }
arp_version() { wine reg query "$arp_key" /v DisplayVersion 2>/dev/null | tr -d '\r' | awk '/DisplayVersion/ {print $3}'; }
pending_deletes() { wine reg query "$pending_key" /v PendingFileRenameOperations 2>/dev/null | tr -d '\r'; }
pending_has() { pending_deletes | grep -qiF -- "$1"; }
daemon_version() { wine "$install_dir_win\\kestrovad.exe" --version 2>/dev/null | tr -d '\r' | head -n1; }
box_count() { find "$boxes" -name 'box-*.txt' | wc -l; }

# box_is N KIND [ENGLISH-TAIL]: box N showed the message of failure kind KIND (its texts as
# src/instmsg/texts.cpp holds them; the directional marks the box adds are not compared),
# the English paragraph followed by ENGLISH-TAIL and the Persian one by its own tail.
box_is() {
  [ -f "$boxes/box-$1.txt" ] || return 1
  perl -CSDA -e '
    my ($texts, $kind, $tail, $box) = @ARGV;
    open my $t, "<", $texts or die; my ($on, @s);
    while (<$t>) {
      if (m{^\s*// $kind: Kind::}) { $on = 1; next }
      if ($on && /"((?:[^"\\]|\\.)*)"/) { push @s, $1; last if @s == 2 }
    }
    s/\\u([0-9a-fA-F]{4})/chr hex $1/ge for @s;
    open my $b, "<", $box or die; local $/; my $got = <$b>;
    $got =~ s/[\x{200E}\x{202A}-\x{202C}]//g;
    my ($fa, $en) = split /\r\n\r\n/, $got, 2;
    exit 0 if defined $en && $en eq $s[1] . $tail && index($fa, $s[0]) == 0 && ($tail ne "" || $fa eq $s[0]);
    print STDERR "box: $got\n"; exit 1' "$root/src/instmsg/texts.cpp" "$2" "${3:-}" "$boxes/box-$1.txt"
}

# lay_down_previous VERSION: a previous install that says it is VERSION: the stand-in
# product tree with its service program's versionOverride hook, registered and started
# with its own install verb, and an uninstall entry naming VERSION.
lay_down_previous() {
  mkdir -p "$installed" && cp -a "$build/product/." "$installed/" || return 1
  printf '{"versionOverride":"%s"}\n' "$1" >"$installed/kestrovad.test.json"
  wine "$install_dir_win\\kestrovad.exe" install || return 1
  wine reg add "$arp_key" /v DisplayVersion /d "$1" /f || return 1
  [ "$(daemon_version)" = "$1" ] && [ "$(service_state)" = RUNNING ]
}

not() { ! "$@"; }
tree_sums() { (cd "$installed" && find . -type f -exec sha256sum {} + | sort); }

# check WHAT COMMAND...: the scenario fails with WHAT when COMMAND fails.
check() {
  local what=$1
  shift
  "$@" >>"$dir/checks.out" 2>&1 && return 0
  echo "e2e: $scenario: FAIL: $what"
  {
    echo "exit code of the last Setup run: ${rc:-none} after ${secs:-?} s; its folder: $dir"
    for f in "$boxes"/box-*.txt; do [ -f "$f" ] && echo "$(basename "$f"): $(tr -d '\r\n' <"$f")"; done
    [ -f "$logs/setup.log" ] && sed 's/^/  log: /' "$logs/setup.log"
  } >&2 2>/dev/null
  exit 1
}

installed_tree() { [ -f "$installed/kestrovad.exe" ] && [ -f "$installed/app/Kestrova.exe" ]; }
nothing_installed() { [ ! -e "$installed" ] && [ -z "$(service_state)" ]; }
no_leftovers() { [ ! -e "$installed.staging" ] && [ ! -e "$installed.old" ] && [ ! -e "$installed.failed" ]; }
shortcuts() { [ -f "$startmenu" ] && [ -f "$desktop" ]; }

# check_installed: the state a successful install leaves.
check_installed() {
  check "exit code 0" [ "$rc" = 0 ]
  check "no message box" [ "$(box_count)" = 0 ]
  check "the install completed" logged "[install] complete"
  check "the version probe passed" logged "[install] post-install version check OK: 10.0.64"
  check "the health check passed" logged "[daemon-health] healthy: pid "
  check "the tree is in place" installed_tree
  check "no staging, parked or failed tree is left" no_leftovers
  check "the service is RUNNING" [ "$(service_state)" = RUNNING ]
  check "the uninstall entry says 10.0.64" [ "$(arp_version)" = 10.0.64 ]
  check "both shortcuts are there" shortcuts
}

e2e_scenario_main() {
  scenario=$1
  dir=$work/$scenario
  prefix=$dir/prefix
  # Every Wine program of the scenario, Setup included, runs in its own prefix.
  export KV_WINEPREFIX=$prefix
  logs=$prefix/drive_c/Program\ Files/Kestrova.logs
  installed=$prefix/drive_c/Program\ Files/Kestrova
  startmenu=$prefix/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Kestrova.lnk
  desktop=$prefix/drive_c/users/Public/Desktop/Kestrova.lnk
  boxes=$dir/boxes-0
  setup_exe=$build/kestrova-setup.exe
  rc='' secs=''
  # A folder another run left: its prefix first (the clone refuses anything else).
  if [ -d "$dir" ]; then
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null
    rm -rf "$dir"
  fi
  mkdir -p "$dir"
  trap 'WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null' EXIT
  "scn_${scenario//-/_}"
  echo "e2e: $scenario: ok"
  # Passed: nothing to look at later (unless KV_E2E_KEEP asks to keep it).
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -w 2>/dev/null
  [ -n "${KV_E2E_KEEP:-}" ] || rm -rf "$dir"
}

# ---- the scenarios -----------------------------------------------------------------

scn_fresh() {
  check "a prefix" new_prefix
  setup
  check_installed
  check "the log names the target" logged "[install] target: $install_dir_win"
}

scn_reinstall() {
  check "a prefix" new_prefix
  setup
  check "the first install exits 0" [ "$rc" = 0 ]
  local pid1
  pid1=$(service_pid)
  setup
  check_installed
  check "the running service was stopped for the swap" logged "[apply-update] stopping service \"$service\""
  local pid2
  pid2=$(service_pid)
  check "the service is a new process ($pid1, then $pid2)" [ -n "$pid2" ] && [ "$pid1" != "$pid2" ]
}

# A newer version installed: its service program says 99.0.0, and so does its uninstall
# entry. Setup refuses before it changes anything.
scn_downgrade() {
  check "a prefix" new_prefix
  check "a 99.0.0 install" lay_down_previous 99.0.0
  local before pid1
  before=$(tree_sums)
  pid1=$(service_pid)
  setup
  check "exit code 1" [ "$rc" = 1 ]
  check "one message box" [ "$(box_count)" = 1 ]
  check "the downgrade message naming 99.0.0" box_is 1 14 " Installed version: 99.0.0."
  check "the refusal is logged" logged "[install] refused: "
  check "the installed tree is unchanged" [ "$(tree_sums)" = "$before" ]
  check "no staging tree was made" no_leftovers
  check "the installed service runs on as before" [ "$(service_state)" = RUNNING ] && [ "$(service_pid)" = "$pid1" ]
  check "the uninstall entry still says 99.0.0" [ "$(arp_version)" = 99.0.0 ]
}

scn_busy() {
  check "a prefix" new_prefix
  local lock="$prefix/drive_c/Program Files/Kestrova.apply.lock" release=$dir/release
  wine "$build/tests/e2e/kv-e2e-helper.exe" hold "$(winpath "$lock")" "$(winpath "$release")" >"$dir/hold.out" 2>&1 &
  local holder=$!
  local i
  for ((i = 0; i < 300; i++)); do
    [ -s "$dir/hold.out" ] && break
    sleep 0.1
  done
  check "the helper holds the apply lock" grep -q '^held' "$dir/hold.out"
  setup
  touch "$release"
  wait "$holder"
  check "exit code 1" [ "$rc" = 1 ]
  check "one message box" [ "$(box_count)" = 1 ]
  check "the busy message" box_is 1 15
  check "the held lock is logged" logged "[install] apply lock: "
  local waited
  waited=$(log_seconds "[install] target: " "[install] apply lock: ")
  check "Setup waited about 5 s for the lock (${waited} s)" awk -v w="$waited" 'BEGIN { exit !(w >= 4.9 && w <= 6.5) }'

  check "nothing is installed" nothing_installed
}

scn_uninstall_twice() {
  check "a prefix" new_prefix
  setup
  check "the install exits 0" [ "$rc" = 0 ]
  setup -uninstall
  check "-uninstall exits 0" [ "$rc" = 0 ]
  check "no message box" [ "$(box_count)" = 0 ]
  check "the uninstall completed" logged "[uninstall] complete"
  check "the install directory is gone" [ ! -e "$installed" ]
  check "the service is gone" [ -z "$(service_state)" ]
  check "the uninstall entry is gone" [ -z "$(arp_version)" ]
  check "the shortcuts are gone" [ ! -e "$startmenu" ] && [ ! -e "$desktop" ]
  setup -uninstall
  check "a second -uninstall exits 0" [ "$rc" = 0 ]
  check "and shows no message box" [ "$(box_count)" = 0 ]
  check "and completes" logged "[uninstall] complete"
}

# The rotation moved the install aside as <install>.old and the run ended before the new
# tree took its place: an install directory without the service program.
scn_interrupted_swap() {
  check "a prefix" new_prefix
  setup
  check "the first install exits 0" [ "$rc" = 0 ]
  # The swap stopped the service before the rotation; it stays registered.
  check "its service stops" wine sc stop "$service"
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(service_state)" = STOPPED ] && break
    sleep 0.2
  done
  check "its service is STOPPED" [ "$(service_state)" = STOPPED ]
  mv "$installed" "$installed.old" && mkdir -p "$installed/app" && echo partial >"$installed/app/Kestrova.exe"
  setup
  check_installed
  check "the interrupted swap is found and repaired" \
    logged "[install] $install_dir_win has no install but $install_dir_win.old holds the previous one"
  check "the half-made tree was removed" logged "[install] removing leftover $install_dir_win.failed"
}

# Reboot-time deletes of the install tree, as a previous uninstall queues them for files
# it could not remove, plus one of another program's that must stay queued.
scn_reboot_deletes() {
  check "a prefix" new_prefix
  setup
  check "the first install exits 0" [ "$rc" = 0 ]
  mkdir -p "$prefix/drive_c/other" && echo x >"$prefix/drive_c/other/keep.tmp"
  check "deletes queued" wine "$build/tests/e2e/kv-e2e-helper.exe" queue-delete \
    "$install_dir_win\\app\\Kestrova.exe" "$install_dir_win\\app" "$install_dir_win" 'C:\other\keep.tmp'
  check "the deletes are pending" pending_has 'C:\Program Files\Kestrova\app\Kestrova.exe'
  setup
  check_installed
  check "the install's queued deletes were cleared" \
    logged "[deferdel] cleared 3 pending reboot-delete(s) of the previous install"
  check "the other program's delete is still queued" pending_has 'C:\other\keep.tmp'
  check "none of the install's is" not pending_has "$install_dir_win"
}

# 10.0.58 installed: the demo tree whose service program says 10.0.58 (its test hook),
# registered and started with its own install verb.
scn_upgrade() {
  check "a prefix" new_prefix
  check "a 10.0.58 install" lay_down_previous 10.0.58
  local pid1
  pid1=$(service_pid)
  check "the old service is RUNNING" [ "$(service_state)" = RUNNING ]
  setup
  check_installed
  check "the old service was stopped for the swap" logged "[apply-update] stopping service \"$service\""
  check "the old install was parked" logged "[apply-update] rotating $install_dir_win → $install_dir_win.old"
  check "the old install's hook file went with it" [ ! -e "$installed/kestrovad.test.json" ]
  check "the installed service says 10.0.64" [ "$(daemon_version)" = 10.0.64 ]
  local pid2
  pid2=$(service_pid)
  check "the service is a new process ($pid1, then $pid2)" [ -n "$pid2" ] && [ "$pid1" != "$pid2" ]
}

# No .NET Framework 4.8 and no network: the pinned sources are tried, then the .NET message.
scn_no_netfx() {
  check "a prefix" new_prefix no-netfx
  setup
  check "exit code 1" [ "$rc" = 1 ]
  check "one message box" [ "$(box_count)" = 1 ]
  check "the .NET failure message" box_is 1 1
  check "nothing is installed" nothing_installed
  check "no uninstall entry" [ -z "$(arp_version)" ]
}

# upgrade_rolled_back SETUP-EXE WHAT: an upgrade from 10.0.58 with a Setup whose new
# service fails after the swap (WHAT names the failure in the checks): the message box,
# the logged failure and rollback, the previous tree as it was and its service running.
upgrade_rolled_back() {
  local exe=$1 what=$2 before
  check "a prefix" new_prefix
  check "a 10.0.58 install" lay_down_previous 10.0.58
  before=$(tree_sums)
  setup_exe=$build/$exe
  setup
  check "exit code 1" [ "$rc" = 1 ]
  check "one message box" [ "$(box_count)" = 1 ]
  check "the rolled-back message" box_is 1 12
  check "the $what is logged" logged "[install] post-swap failure ("
  check "the rollback is logged" logged "[apply-update] rollback complete: $install_dir_win is the previous install again"
  check "the previous tree is back as it was" [ "$(tree_sums)" = "$before" ]
  check "no staging, parked or failed tree is left" no_leftovers
  check "the previous service is RUNNING" [ "$(service_state)" = RUNNING ]
  check "and says 10.0.58" [ "$(daemon_version)" = 10.0.58 ]
}

# The new service crashes 3 s after it reported ready, inside the health check's
# stability window: the previous install is put back and runs again.
scn_rollback() {
  upgrade_rolled_back kestrova-setup-rollback.exe "failed health check"
  check "the uninstall entry still says 10.0.58" [ "$(arp_version)" = 10.0.58 ]
}

# The new service program fails its install verb: the previous install is put back and
# runs again.
scn_register_fails() {
  upgrade_rolled_back kestrova-setup-regfail.exe "failed registration"
}

# A payload with a file that does not match its manifest, over a 10.0.58 install: refused
# before the swap, its staging tree removed, the install and its service untouched.
scn_bad_payload() {
  check "a prefix" new_prefix
  check "a 10.0.58 install" lay_down_previous 10.0.58
  local before pid1
  before=$(tree_sums)
  pid1=$(service_pid)
  setup_exe=$build/kestrova-setup-badpayload.exe
  setup
  check "exit code 1" [ "$rc" = 1 ]
  check "one message box" [ "$(box_count)" = 1 ]
  check "the general failure message" box_is 1 0
  check "the failed verification is logged" logged "install: payload verification failed: "
  check "no staging tree is left" no_leftovers
  check "the installed tree is unchanged" [ "$(tree_sums)" = "$before" ]
  check "the installed service runs on as before" [ "$(service_state)" = RUNNING ] && [ "$(service_pid)" = "$pid1" ]
  check "the uninstall entry still says 10.0.58" [ "$(arp_version)" = 10.0.58 ]
}

# ---- the install as one transaction: a fault after the swap, the window closed, a hung stop
# What an install run leaves when it does not end as planned: every machine change it made
# taken back (the previous install as it was, its service running; after a fresh install
# nothing of ours), and no parked, staged or recorded install beside the install directory.

e2e_scenarios+=(throw-after-swap close-during-registration close-during-fresh-install close-after-install
  hung-sc-stop)

# The text each line of an undone journal step starts with (after the time), one per step.
undo_line='[install] undo: '

# logged_first TEXT: the setup log has a line that starts with TEXT (after its time).
logged_first() { awk -v a="$1" 'index($0, a) == length($1) + 2 { f = 1; exit } END { exit !f }' "$logs/setup.log"; }

# txn_leftovers: what an install run may leave beside the install directory that a
# finished run never does (a parked or staged tree, a failed one, the commit record).
txn_leftovers() {
  (cd "$(dirname "$installed")" && ls -d Kestrova.old* Kestrova.staging* Kestrova.failed* Kestrova.transaction*) 2>/dev/null |
    tr '\n' ' '
}
no_txn_leftovers() { [ -z "$(txn_leftovers)" ]; }

# box_is_one_of N KIND...: box N showed the message of one of the failure kinds.
box_is_one_of() {
  local n=$1 kind
  shift
  for kind in "$@"; do box_is "$n" "$kind" 2>/dev/null && return 0; done
  box_is "$n" "$1"
}

# recovery_actions: the service's restart-on-failure actions as sc qfailure shows them.
recovery_actions() { wine sc qfailure "$service" 2>/dev/null | tr -d '\r' | grep -q 'FAILURE_ACTIONS.*RESTART'; }
# arm_recovery_actions: sets them on the installed service, as the product's own service
# registration does (the stand-in product's does not), so that the upgrade has actions to
# clear for its swap and a rollback has them to set again.
arm_recovery_actions() {
  wine sc failure "$service" reset= 86400 actions= restart/5000/restart/5000/restart/30000 >/dev/null &&
    wine sc failureflag "$service" 1 >/dev/null && recovery_actions
}

# previous_back BEFORE: the 10.0.58 install of lay_down_previous (its recovery actions
# armed) is back as it was (its tree's sums BEFORE), its service running with its recovery
# actions, its uninstall entry in place, nothing beside it.
previous_back() {
  check "the previous tree is back as it was" [ "$(tree_sums)" = "$1" ]
  check "nothing parked, staged or recorded is left: $(txn_leftovers)" no_txn_leftovers
  check "the previous service is RUNNING" [ "$(service_state)" = RUNNING ]
  check "with its recovery actions set again" recovery_actions
  check "and says 10.0.58" [ "$(daemon_version)" = 10.0.58 ]
  check "the uninstall entry still says 10.0.58" [ "$(arp_version)" = 10.0.58 ]
}

# undone_in_reverse: the journal's undo is logged one line per step, after the swap, and
# in reverse: the park of the previous install is undone before its stopped service is
# started again (the stop came before the park).
undone_in_reverse() {
  awk -v u="$undo_line" -v old="$install_dir_win.old" -v svc="$service" '
    index($0, "[apply-update] rotating ") == length($1) + 2 && !rot { rot = NR }
    index($0, u) == length($1) + 2 {
      n++; print
      if (!rot || NR < rot) bad = bad " an undo line before the park;"
      if (index($0, old) && !park) park = NR
      if (index($0, svc) && !svcl) svcl = NR
    }
    END {
      if (n < 2) bad = bad " " n + 0 " undo line(s);"
      if (!park) bad = bad " no undo line names " old ";"
      if (!svcl) bad = bad " no undo line names " svc ";"
      if (park && svcl && svcl < park) bad = bad " the service was undone before the park;"
      if (bad != "") { print "undo:" bad > "/dev/stderr"; exit 1 }
    }' "$logs/setup.log"
}

# close_on TEXT: in the background, asks for Setup's window to be closed (see setup) once
# the setup log has a line starting with TEXT; sets close_when and watcher. The scenarios
# using it start without a setup log, so no earlier run's line can trigger it.
close_on() {
  close_when=$dir/close-$((runs + 1))
  rm -f "$close_when"
  (
    for ((i = 0; i < 3000; i++)); do
      [ -f "$logs/setup.log" ] && logged_first "$1" && exec touch "$close_when"
      sleep 0.1
    done
  ) &
  watcher=$!
}
# closed_by_user: after the setup run of close_on, the window was asked to close.
closed_by_user() {
  kill "$watcher" 2>/dev/null
  wait "$watcher" 2>/dev/null
  close_when=''
  grep -q '^closed' "$dir/setup-$runs.out"
}

# An exception thrown right after the new tree took the install's place (the test
# build's KV_TEST_FAULT hook), over a 10.0.58 install: the run's journal is undone in
# reverse, the failure is shown, and the previous install runs again.
scn_throw_after_swap() {
  check "a prefix" new_prefix
  check "a 10.0.58 install" lay_down_previous 10.0.58
  check "its service's recovery actions" arm_recovery_actions
  local before
  before=$(tree_sums)
  KV_TEST_FAULT=throw-after-swap setup
  check "exit code 1" [ "$rc" = 1 ]
  check "one message box" [ "$(box_count)" = 1 ]
  check "the rolled-back or the general failure message" box_is_one_of 1 12 0
  check "the previous install was parked" logged "[apply-update] rotating $install_dir_win → $install_dir_win.old"
  check "the fault came before the registration" not logged "[install] registering $service"
  check "the journal was undone in reverse, one line per step" undone_in_reverse
  previous_back "$before"
}

# The window closed while the new service is being registered over a 10.0.58 install:
# the cancel is logged, every change is taken back, Setup exits 1.
scn_close_during_registration() {
  check "a prefix" new_prefix
  check "a 10.0.58 install" lay_down_previous 10.0.58
  check "its service's recovery actions" arm_recovery_actions
  local before
  before=$(tree_sums)
  close_on "[install] registering $service"
  setup
  check "the window was closed during the run" closed_by_user
  check "exit code 1" [ "$rc" = 1 ]
  check "the cancel is logged" logged_first "[install] cancelled by the user"
  previous_back "$before"
}

# The same on a machine without Kestrova: nothing of ours is left.
scn_close_during_fresh_install() {
  check "a prefix" new_prefix
  close_on "[install] registering $service"
  setup
  check "the window was closed during the run" closed_by_user
  check "exit code 1" [ "$rc" = 1 ]
  check "the cancel is logged" logged_first "[install] cancelled by the user"
  check "no install directory" [ ! -e "$installed" ]
  check "nothing parked, staged or recorded is left: $(txn_leftovers)" no_txn_leftovers
  check "no service" [ -z "$(service_state)" ]
  check "no uninstall entry" [ -z "$(arp_version)" ]
  check "no Start menu shortcut" [ ! -e "$startmenu" ]
  check "no desktop shortcut" [ ! -e "$desktop" ]
}

# The window closed once the install was committed (the app being started, the closing
# pause): a finished install, exit 0.
scn_close_after_install() {
  check "a prefix" new_prefix
  close_on "[install] launching Kestrova de-elevated"
  setup
  check "the window was closed during the run" closed_by_user
  check_installed
  check "no cancel is logged" not logged "[install] cancelled by the user"
}

# ended_within SECS: the last Setup run ended by itself within SECS seconds.
ended_within() { [ "$rc" != 124 ] && [ "$secs" -le "$1" ]; }

# longest_silence_after TEXT: the longest time (s) between two lines of the setup log
# from the line that starts with TEXT on.
longest_silence_after() {
  awk -v a="$1" '
    function secs(t,  p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    index($0, a) == length($1) + 2 { on = 1 }
    on && $1 ~ /^[0-9][0-9]:[0-9][0-9]:[0-9.]+$/ {
      t = secs($1); if (prev != "" && t - prev > gap) gap = t - prev; prev = t }
    END { printf "%.1f", gap }' "$logs/setup.log"
}

# sc stop never returns (the stand-in's hang marker) during an upgrade from 10.0.58:
# Setup ends it at its deadline and ends within the deadlines of its tool runs, leaving a
# working install: the new one (the old service force-killed) or the previous one.
scn_hung_sc_stop() {
  check "a prefix" new_prefix
  check "a 10.0.58 install" lay_down_previous 10.0.58
  check "its service's recovery actions" arm_recovery_actions
  local before marker=$prefix/drive_c/windows/kv-standin-sc-hang-stop
  before=$(tree_sums)
  touch "$marker"
  check "the stand-in's sc stop hangs" not timeout 5 /usr/lib/wine/wine64 sc stop "$service"
  check "and stops nothing" [ "$(service_state)" = RUNNING ]
  setup
  rm -f "$marker"
  # A stop ended at its 60 s deadline, the 15 s wait for the stop, then the ordinary
  # upgrade (about 40 s here); a run twice the stop's deadline past that hung elsewhere.
  check "Setup ended within its deadlines (exit $rc after $secs s)" ended_within 220
  local gap
  gap=$(longest_silence_after "[apply-update] stopping service")
  check "the stop hung until its 60 s deadline (the longest silence: $gap s)" \
    awk -v g="$gap" 'BEGIN { exit !(g >= 55 && g <= 90) }'
  if [ "$rc" = 0 ]; then
    check_installed
    check "the old service was force-killed" logged "[apply-update] force-killed service \"$service\""
  else
    check "exit code 1" [ "$rc" = 1 ]
    check "the rolled-back message" box_is 1 12
    previous_back "$before"
  fi
  check "the stopped run is logged as timed out" grep -qi 'timed out' "$logs/setup.log"
}

# How deployment tools start Setup: a stray argument changes nothing (exit 2), -silent
# installs without window or box, and Windows-style "/uninstall /quiet" uninstalls. The
# setup log opens with what ran and ends with the exit code.
scn_deploy_switches() {
  check "a prefix" new_prefix
  setup /silent stray.msi
  check "a stray argument exits 2" [ "$rc" = 2 ]
  check "and names the argument" grep -qF 'unexpected argument "stray.msi"' "$dir/setup-$runs.err"
  check "with no message box" [ "$(box_count)" = 0 ]
  check "and nothing installed" nothing_installed
  setup /silent
  check_installed
  check "the log opens with what ran" grep -qE '^[0-9/]+ [0-9:]+ \[setup\] Kestrova Setup 10\.0\.64 \(Wine test build\) started [0-9-]+ [0-9:]+ [+-][0-9:]+ on Windows 10\.0\.[0-9]+; command line: ".*/silent"$' "$logs/setup.log"
  check "and ends with the exit code" [ "$(tail -n1 "$logs/setup.log" | cut -d' ' -f2-)" = "[setup] exit code 0 (success)" ]
  setup /uninstall /quiet
  check "/uninstall /quiet exits 0" [ "$rc" = 0 ]
  check "with no message box" [ "$(box_count)" = 0 ]
  check "the install directory is gone" [ ! -e "$installed" ]
  check "the service is gone" [ -z "$(service_state)" ]
}

# -silent where an interactive run would wait at a box: another install holds the apply
# lock (1618, try again later) and a newer version is installed (1638); no box either
# time, the outcome in the log.
scn_silent_codes() {
  check "a prefix" new_prefix
  local lock="$prefix/drive_c/Program Files/Kestrova.apply.lock" release=$dir/release
  wine "$build/tests/e2e/kv-e2e-helper.exe" hold "$(winpath "$lock")" "$(winpath "$release")" >"$dir/hold.out" 2>&1 &
  local holder=$! i
  for ((i = 0; i < 300; i++)); do
    [ -s "$dir/hold.out" ] && break
    sleep 0.1
  done
  check "the helper holds the apply lock" grep -q '^held' "$dir/hold.out"
  setup -silent
  touch "$release"
  wait "$holder"
  check "busy exits 1618" [ "$rc" = 1618 ]
  check "without a message box" [ "$(box_count)" = 0 ]
  check "the outcome is logged" logged "[install] unattended: failure of kind 15: "
  check "the log ends with the code" [ "$(tail -n1 "$logs/setup.log" | cut -d' ' -f2-)" = "[setup] exit code 1618 (another install is running; try again later)" ]
  check "nothing is installed" nothing_installed

  check "a 99.0.0 install" lay_down_previous 99.0.0
  setup -silent
  check "a newer version exits 1638" [ "$rc" = 1638 ]
  check "without a message box" [ "$(box_count)" = 0 ]
  check "the log ends with the code" [ "$(tail -n1 "$logs/setup.log" | cut -d' ' -f2-)" = "[setup] exit code 1638 (a newer version is installed; nothing was changed)" ]
  check "the uninstall entry still says 99.0.0" [ "$(arp_version)" = 99.0.0 ]
}

# ---- the kill switch on the stand-in filtering engine --------------------------------
# These prefixes get the stand-in fwpuclnt.dll (scripts/lib/wine-standins --fwp); every
# other scenario keeps Wine's, whose engine never opens. A watcher (kv-fwpstate watch)
# samples every 50 ms whether the service is RUNNING and how many block filters Setup's
# sublayer and the service's hold; the figures are read from its samples. With
# KV_KS_FIGURES=DIR each scenario also writes "CASE UNBLOCKED_MS STRANDED" to DIR/CASE
# (bench/killswitch.sh).
e2e_scenarios+=(ks-upgrade ks-rollback ks-regfail ks-setup-killed ks-uninstall ks-engine-fails ks-lift
  ks-rollback-armed)

ks_setup_sub=b3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b41
ks_daemon_sub=5f1a2b3c-4d5e-6f7a-8b9c-0d1e2f3a4b5c
ks_daemon_provider=2e8a3c1f-7b4d-4e6a-9f2c-1a5d8b3e7f0c

# ks_prefix [no-netfx]: new_prefix with the stand-in filtering engine.
ks_prefix() {
  new_prefix "$@" || return 1
  KV_WINDOWS_BUILD=$build scripts/lib/wine-standins --fwp "$prefix"
}
ks_show() { wine kv-fwpstate.exe show 2>/dev/null | tr -d '\r'; }
# ks_blocks SUBLAYER: the block filters in it now.
ks_blocks() { ks_show | grep -c "^filter .* sublayer=$1 .* action=block" || true; }
ks_has() { ks_show | grep -qF -- "$1"; }
ks_nothing_of_ours() { ! ks_show | grep -qE "$ks_setup_sub|$ks_daemon_sub|$ks_daemon_provider"; }
ks_intent() { [ -f "$prefix/drive_c/ProgramData/Kestrova/state/killswitch-intent.json" ]; }

# ks_always: the user's settings ask for the kill switch in the Always mode.
ks_always() {
  local d=$prefix/drive_c/users/root/AppData/Local/Kestrova
  mkdir -p "$d" && printf '{"KillSwitchEnabled":true,"KillSwitchActivation":"Always"}\n' >"$d/settings.json"
}

ks_watch_start() {
  rm -f "$dir/watch.stop" "$dir/watch.samples"
  wine kv-fwpstate.exe watch "$service" "$(winpath "$dir/watch.samples")" "$(winpath "$dir/watch.stop")" \
    >"$dir/watch.out" 2>&1 &
  ks_watcher=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [ -s "$dir/watch.samples" ] && return 0
    sleep 0.1
  done
  return 1
}
ks_watch_stop() {
  touch "$dir/watch.stop"
  wait "$ks_watcher"
}

# ks_unblocked_ms: milliseconds in which the service was registered but not RUNNING and no
# block filter (Setup's or the service's) was in force: each such sample counts until the
# next one.
ks_unblocked_ms() {
  awk 'NR > 1 && down { ms += $1 - t } { t = $1; down = ($2 == "DOWN" && $3 + $4 == 0) } END { print ms + 0 }' \
    "$dir/watch.samples"
}
# ks_stranded: block filters left once the run is over that nobody keeps: Setup's (its
# run has ended), and the service's when no service runs.
ks_stranded() {
  local n
  n=$(ks_blocks "$ks_setup_sub")
  [ "$(service_state)" = RUNNING ] || n=$((n + $(ks_blocks "$ks_daemon_sub")))
  echo "$n"
}
# ks_figures CASE: writes the figures down (for the benchmark) and checks both are 0.
ks_figures() {
  local unblocked stranded
  unblocked=$(ks_unblocked_ms)
  stranded=$(ks_stranded)
  [ -z "${KV_KS_FIGURES:-}" ] || echo "$1 $unblocked $stranded" >"$KV_KS_FIGURES/$1"
  check "no unblocked moment while no service runs ($unblocked ms)" [ "$unblocked" = 0 ]
  check "no stranded block after the run ($stranded)" [ "$stranded" = 0 ]
}
# ks_first STATE-TEST: the time of the first sample the awk test holds for ("" if none).
ks_first() { awk "$1 { print \$1; exit }" "$dir/watch.samples"; }
ks_last() { awk "$1 { t = \$1 } END { print t }" "$dir/watch.samples"; }
before() { [ -n "$1" ] && [ -n "$2" ] && [ "$1" -le "$2" ]; }

# The awk programs given to ks_first and ks_last are meant for awk, not the shell.
# shellcheck disable=SC2016

# 10.0.50 installed and armed (the Always mode): its filters end with its service, so
# Setup raises its own block before it stops the old service and keeps it until the new
# service is healthy and shows its own.
scn_ks_upgrade() {
  check "a prefix with the stand-in engine" ks_prefix
  check "the Always mode" ks_always
  check "a 10.0.50 install" lay_down_previous 10.0.50
  check "the old service armed its kill switch" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  check "the watcher runs" ks_watch_start
  setup
  ks_watch_stop
  check_installed
  check "Setup's block was added" logged "[upgrade-block] Setup's own block is in force"
  check "the Always intent was written" logged "[upgrade-block] wrote the Always intent for the new service"
  check "the block came before the old service went down" \
    before "$(ks_first '$3 > 0')" "$(ks_first '$2 != "RUNNING"')"
  check "the block stayed until the new service ran with its own filters" \
    before "$(ks_first '($2 != "RUNNING" && (down = 1) && 0) || (down && $2 == "RUNNING" && $4 > 0)')" "$(ks_last '$3 > 0')"
  check "it was released after the healthy verdict" \
    awk '/\[daemon-health\] healthy: pid/ { h = NR } /Setup.s own block is released/ { r = NR } END { exit !(h && r > h) }' \
    "$logs/setup.log"
  check "Setup's sublayer is gone" not ks_has "$ks_setup_sub"
  check "the new service keeps its kill switch" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  check "the intent stays for the new service" ks_intent
  ks_figures upgrade
}

# ks_rolled_back EXE CASE: 10.0.50 installed and armed; the new service of EXE fails, the
# previous install comes back and arms again; at no moment is no service running and
# nothing blocking.
ks_rolled_back() {
  check "a prefix with the stand-in engine" ks_prefix
  check "the Always mode" ks_always
  check "a 10.0.50 install" lay_down_previous 10.0.50
  check "the watcher runs" ks_watch_start
  setup_exe=$build/$1
  setup
  ks_watch_stop
  check "exit code 1" [ "$rc" = 1 ]
  check "the rolled-back message" box_is 1 12
  check "Setup's block was added" logged "[upgrade-block] Setup's own block is in force"
  check "the previous service is RUNNING" [ "$(service_state)" = RUNNING ]
  check "and says 10.0.50" [ "$(daemon_version)" = 10.0.50 ]
  check "and keeps its kill switch" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  check "Setup's sublayer is gone" not ks_has "$ks_setup_sub"
  check "the intent Setup wrote was withdrawn" not ks_intent
  ks_figures "$2"
}
scn_ks_rollback() { ks_rolled_back kestrova-setup-rollback.exe rollback; }

# The user armed the kill switch without the Always mode: Setup writes no intent, so the
# new service does not arm, and only Setup's block covers the time until the restored
# 10.0.50 service runs (and arms) again after the failed health check.
scn_ks_rollback_armed() {
  check "a prefix with the stand-in engine" ks_prefix
  mkdir -p "$installed" && cp -a "$build/product/." "$installed/"
  printf '{"versionOverride":"10.0.50","killSwitchArmed":true}\n' >"$installed/kestrovad.test.json"
  check "a 10.0.50 install" wine "$install_dir_win\\kestrovad.exe" install
  check "its uninstall entry" wine reg add "$arp_key" /v DisplayVersion /d 10.0.50 /f
  check "the old service armed its kill switch" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  check "the watcher runs" ks_watch_start
  setup_exe=$build/kestrova-setup-rollback.exe
  setup
  ks_watch_stop
  check "exit code 1" [ "$rc" = 1 ]
  check "the rolled-back message" box_is 1 12
  check "Setup's block was added" logged "[upgrade-block] Setup's own block is in force"
  check "the previous service is RUNNING" [ "$(service_state)" = RUNNING ]
  check "and keeps its kill switch" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  ks_figures rollback-armed
}
scn_ks_regfail() { ks_rolled_back kestrova-setup-regfail.exe regfail; }

# 10.0.58 installed and armed: its filters stay in force when its service stops. Setup
# is killed once the old service is down; the filters hold until a service runs again,
# and a second run of Setup finishes the upgrade.
scn_ks_setup_killed() {
  check "a prefix with the stand-in engine" ks_prefix
  check "the Always mode" ks_always
  check "a 10.0.58 install" lay_down_previous 10.0.58
  check "the old service armed its kill switch" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  check "the watcher runs" ks_watch_start
  # Not through a function: $! must be Setup's own process (SIGKILL to it is Wine's
  # TerminateProcess), not a subshell around it.
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d" \
    /usr/lib/wine/wine64 "$setup_exe" >"$dir/killed.out" 2>&1 </dev/null &
  local pid=$! i
  for ((i = 0; i < 600; i++)); do
    [ "$(tail -n1 "$dir/watch.samples" | awk '{print $2}')" = DOWN ] && break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  check "Setup was killed while the service was down" [ "$(service_state)" != RUNNING ]
  check "before it finished" not logged "[install] complete"
  sleep 1
  check "no block of Setup outlives it" [ "$(ks_blocks "$ks_setup_sub")" = 0 ]
  check "the service's own filters are kept" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  setup
  ks_watch_stop
  check_installed
  check "the new service keeps its kill switch" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  ks_figures setup-killed
}

# An armed install removed: no filter, no sublayer and no provider of ours stays.
scn_ks_uninstall() {
  check "a prefix with the stand-in engine" ks_prefix
  check "the Always mode" ks_always
  setup
  check "the install exits 0" [ "$rc" = 0 ]
  check "the service armed its kill switch" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  check "the watcher runs" ks_watch_start
  setup -uninstall
  ks_watch_stop
  check "-uninstall exits 0" [ "$rc" = 0 ]
  check "the clean-up is logged" logged "[uninstall] WFP cleanup: provider/sublayer removed, no kill-switch filter left"
  check "nothing of ours is left in the engine" ks_nothing_of_ours
  ks_figures uninstall
}

# An engine whose transaction fails midway: Setup's block (its fifth filter refused)
# leaves nothing, the upgrade goes on; at the uninstall a delete refused once aborts the
# first clean-up pass whole and the next removes everything.
scn_ks_engine_fails() {
  check "a prefix with the stand-in engine" ks_prefix
  check "the Always mode" ks_always
  check "a 10.0.50 install" lay_down_previous 10.0.50
  check "a failure planned" wine kv-fwpstate.exe fault FwpmFilterAdd0 kestrova-setup 4 1 80320009
  check "the watcher runs" ks_watch_start
  setup
  ks_watch_stop
  check_installed
  check "the failed add is logged" logged "[upgrade-block] WARNING: could not add Setup's own block (FwpmFilterAdd0("
  # shellcheck disable=SC2016  # an awk program
  check "no filter of Setup's was ever seen" [ -z "$(ks_first '$3 > 0')" ]
  check "Setup's sublayer is not there" not ks_has "$ks_setup_sub"
  check "a failure planned" wine kv-fwpstate.exe fault FwpmFilterDeleteById0 kestrova-setup 1 1 80320003
  setup -uninstall
  check "-uninstall exits 0" [ "$rc" = 0 ]
  check "the planned failure was met" not ks_has "fault "
  check "a later pass removed everything" logged "[uninstall] WFP cleanup: provider/sublayer removed, no kill-switch filter left"
  check "nothing of ours is left in the engine" ks_nothing_of_ours
}

# The fail-safe lift: 10.0.58 installed and armed (its filters outlive its service); the
# upgrade fails and the restored service does not come back (its start hangs), so Setup
# lifts the kill switch rather than leave the machine without internet: no filter, no
# sublayer and no provider of ours stays, and the user is told the kill switch is off.
scn_ks_lift() {
  check "a prefix with the stand-in engine" ks_prefix
  check "the Always mode" ks_always
  check "a 10.0.58 install" lay_down_previous 10.0.58
  check "the old service armed its kill switch" [ "$(ks_blocks "$ks_daemon_sub")" = 4 ]
  # Read at its next start: the restored service stays START_PENDING.
  printf '{"versionOverride":"10.0.58","startDelayMs":300000}\n' >"$installed/kestrovad.test.json"
  setup_exe=$build/kestrova-setup-regfail.exe
  setup
  check "exit code 1" [ "$rc" = 1 ]
  check "the kill switch is off message" box_is 1 11
  check "the lift is logged" logged "[failsafe] kill-switch lift: the block is lifted, no filter of ours is left"
  check "nothing of ours is left in the engine" ks_nothing_of_ours
}

# ---- the uninstall as users reach it -------------------------------------------------
# The uninstall entry's command lines (what Settings → Apps → Uninstall and a silent
# uninstall run), the product running while it goes, a service that will not stop and an
# install whose service program is gone.
e2e_scenarios+=(uninstall-entry-quiet uninstall-entry uninstall-running uninstall-stuck-service uninstall-broken)

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
program_data=C:\\ProgramData

app_running() { wine tasklist /FI "IMAGENAME eq Kestrova.exe" /FO CSV /NH 2>/dev/null | grep -qi '"Kestrova.exe"'; }
arp_string() { wine reg query "$arp_key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_SZ *//p"; }
run_value() { wine reg query "$run_key" /v Kestrova 2>/dev/null | tr -d '\r' | grep -c Kestrova; }

# run_entry VALUE: runs the uninstall entry's VALUE (UninstallString or
# QuietUninstallString) as the shell does, through the helper; rc and secs as setup sets them.
run_entry() {
  local line
  line=$(arp_string "$1")
  [ -n "$line" ] || { rc=none; return 1; }
  runs=$((runs + 1))
  boxes=$dir/boxes-$runs
  rm -rf "$boxes" && mkdir -p "$boxes"
  local t0=$SECONDS
  wine_env timeout 300 /usr/lib/wine/wine64 "$build/tests/e2e/kv-e2e-helper.exe" run-line "$(winpath "$boxes")" \
    "$line" >"$dir/setup-$runs.out" 2>"$dir/setup-$runs.err" </dev/null
  rc=$?
  secs=$((SECONDS - t0))
  [ ! -f "$logs/setup.log" ] || cp "$logs/setup.log" "$dir/setup-$runs.log"
}

# wait_for SECONDS COMMAND...: COMMAND succeeds within SECONDS.
wait_for() {
  local n=$(($1 * 5))
  shift
  while ! "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.2
  done
}

# An install with its autostart value, as the app sets it at sign-in.
install_for_uninstall() {
  check "a prefix" new_prefix
  setup
  check "the install exits 0" [ "$rc" = 0 ]
  check "an autostart value" wine reg add "$run_key" /v Kestrova /d "\"$install_dir_win\\app\\Kestrova.exe\" --tray" /f
  check "the entry runs uninstall.exe" [ "$(arp_string UninstallString)" = "\"$install_dir_win\\uninstall.exe\"" ]
  check "the quiet one with --quiet" \
    [ "$(arp_string QuietUninstallString)" = "\"$install_dir_win\\uninstall.exe\" --quiet" ]
  check "the service's state folder is there" [ -d "$prefix/drive_c/ProgramData/Kestrova/state" ]
}

# check_uninstalled: what an uninstall removes at once, and what it keeps.
check_uninstalled() {
  check "exit code 0" [ "$rc" = 0 ]
  check "no message box" [ "$(box_count)" = 0 ]
  check "the service is gone" [ -z "$(service_state)" ]
  check "the uninstall entry is gone" [ -z "$(arp_version)" ]
  check "the shortcuts are gone" [ ! -e "$startmenu" ] && [ ! -e "$desktop" ]
  check "the autostart value is gone" [ "$(run_value)" = 0 ]
  check "the apply lock file is gone" [ ! -e "$installed.apply.lock" ]
  check "no commit record is left" [ ! -e "$installed.transaction" ]
  check "the service's state folder is gone" [ ! -e "$prefix/drive_c/ProgramData/Kestrova/state" ]
  check "the logs folder stays" [ -d "$logs" ]
}

# check_left_for_restart: run from inside the folder, uninstall.exe removed everything
# but itself and was not ended. On Windows the rest is queued for the restart; Wine keeps
# no access lists, so the queue refuses the folder as user-writable ("[uninstall]
# reboot-delete NOT scheduled ... writable by a standard user") and the check stops at
# what is left.
only_uninstaller_left() { [ "$(cd "$installed" && find . -mindepth 1 | sort | tr '\n' ' ')" = "./uninstall.exe " ]; }
check_left_for_restart() {
  [ -e "$installed" ] || return 0
  check "only uninstall.exe is left of the install folder" only_uninstaller_left
}

scn_uninstall_entry_quiet() {
  install_for_uninstall
  run_entry QuietUninstallString
  check_uninstalled
  check "--quiet wrote no log" not grep -qF '[uninstall]' "$logs/setup.log"
  check_left_for_restart
}

scn_uninstall_entry() {
  install_for_uninstall
  run_entry UninstallString
  check_uninstalled
  check "the uninstall completed" logged "[uninstall] complete"
  check "uninstall.exe was not ended by its own uninstall" logged "it is this program or one that started it"
  check "no process of the uninstall was killed" not grep -q 'killing process .*uninstall\.exe' "$logs/setup.log"
  check "one removal attempt, then the reboot-delete" logged "uninstall.exe runs from inside $install_dir_win"
  check_left_for_restart
}

# The app and the service both running while the uninstall goes.
scn_uninstall_running() {
  install_for_uninstall
  wine "$install_dir_win\\app\\Kestrova.exe" >/dev/null 2>&1 &
  local app=$!
  check "the app runs" wait_for 20 app_running
  check "the service is RUNNING" [ "$(service_state)" = RUNNING ]
  setup -uninstall
  check_uninstalled
  check "the uninstall completed" logged "[uninstall] complete"
  check "the app was ended" logged "[uninstall] killing process "
  check "and is gone" wait_for 10 not kill -0 "$app"
  check "the install folder is gone" [ ! -e "$installed" ]
}

# The service takes a stop request and runs on, and its own uninstall verb fails: Setup
# stops it, ends its process and deletes the registration. (The verb itself is kept out:
# Wine ends a service's process when its registration is deleted, which would hide the
# service that will not stop.)
scn_uninstall_stuck_service() {
  check "a prefix" new_prefix
  mkdir -p "$installed" && cp -a "$build/product/." "$installed/"
  printf '{"ignoreStop":true,"uninstallExitCode":1}\n' >"$installed/kestrovad.test.json"
  check "its service registered and started" wine "$install_dir_win\\kestrovad.exe" install
  check "an uninstall entry" wine reg add "$arp_key" /v DisplayVersion /d 10.0.64 /f
  check "the service is RUNNING" wait_for 20 test "$(service_state)" = RUNNING
  check "a stop request is taken" wine sc stop "$service"
  sleep 2
  check "and it runs on" [ "$(service_state)" = RUNNING ]
  setup -uninstall
  check "exit code 0" [ "$rc" = 0 ]
  check "the verb's failure is logged" logged "[uninstall] warning: service uninstall: "
  check "the service was told to stop" logged "[uninstall] stopping service \"$service\" (up to 20s)"
  check "its process was ended" logged "[uninstall] service \"$service\" did not stop within 20s: ending its process"
  check "the service is gone" [ -z "$(service_state)" ]
  check "the uninstall entry is gone" [ -z "$(arp_version)" ]
  check "the uninstall completed" logged "[uninstall] complete"
  check "the install folder is gone" [ ! -e "$installed" ]
}

# The service program is missing: the registration goes through the service manager.
scn_uninstall_broken() {
  install_for_uninstall
  check "the service stops" wine sc stop "$service"
  check "and is STOPPED" wait_for 20 test "$(service_state)" = STOPPED
  rm -f "$installed/kestrovad.exe"
  setup -uninstall
  check_uninstalled
  check "the missing program is said" logged "[uninstall] kestrovad not found at "
  check "the service was deleted" logged "[uninstall] service \"$service\" removed through the service manager"
  check "the install folder is gone" [ ! -e "$installed" ]
}
