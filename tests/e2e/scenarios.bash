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
  register-fails bad-payload)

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
runs=0
setup() {
  runs=$((runs + 1))
  boxes=$dir/boxes-$runs
  rm -rf "$boxes" && mkdir -p "$boxes"
  local t0=$SECONDS
  wine_env timeout 300 /usr/lib/wine/wine64 "$build/tests/e2e/kv-e2e-helper.exe" run "$(winpath "$boxes")" \
    "$(winpath "$setup_exe")" "$@" >"$dir/setup-$runs.out" 2>"$dir/setup-$runs.err" </dev/null
  rc=$?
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
