#!/usr/bin/env bash
# The kill switch across upgrades, measured on the stand-in filtering engine of the Wine
# test prefixes: the kill-switch scenarios of scripts/e2e (an armed upgrade, an upgrade
# rolled back after a failed health check and after a failed registration, an upgrade
# whose Setup is killed while the service is down and then run again, an uninstall),
# the same rollback after a failed health check when the user armed the kill switch
# without the Always mode (the new service then never arms), each watched every 50 ms. Prints, per case and as the worst over all cases:
#   killswitch_unblocked_ms_while_service_down[_CASE]: milliseconds in which the service
#       was registered but not RUNNING and no block filter (Setup's or the service's)
#       was in force (goal 0)
#   killswitch_stranded_blocks_after_run[_CASE]: block filters left after the run that
#       nothing keeps: Setup's, and the service's when no service runs (goal 0)
# Exits 1 when a case gave no figures or a figure is not 0.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cases=(upgrade rollback rollback-armed regfail setup-killed uninstall)
figures=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-ks.XXXXXX")
trap 'rm -rf "$figures"' EXIT

scenarios=()
for c in "${cases[@]}"; do scenarios+=("ks-$c"); done
KV_KS_FIGURES=$figures "$root/scripts/e2e" "${scenarios[@]}" >"$figures/e2e.out" 2>&1
sed 's/^/  | /' "$figures/e2e.out" | grep -v ': ok$' >&2

status=0 worst_unblocked=0 worst_stranded=0
for c in "${cases[@]}"; do
  if [ ! -s "$figures/$c" ]; then
    echo "killswitch: the $c case gave no figures" >&2
    status=1
    continue
  fi
  read -r _ unblocked stranded <"$figures/$c"
  echo "killswitch_unblocked_ms_while_service_down_${c//-/_}: $unblocked"
  echo "killswitch_stranded_blocks_after_run_${c//-/_}: $stranded"
  [ "$unblocked" -le "$worst_unblocked" ] || worst_unblocked=$unblocked
  [ "$stranded" -le "$worst_stranded" ] || worst_stranded=$stranded
done
echo "killswitch_unblocked_ms_while_service_down: $worst_unblocked"
echo "killswitch_stranded_blocks_after_run: $worst_stranded"
[ "$worst_unblocked" = 0 ] && [ "$worst_stranded" = 0 ] || status=1
exit $status
