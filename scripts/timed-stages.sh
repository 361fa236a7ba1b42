#!/usr/bin/env bash
# Runs make targets one after another, stops at the first failure, and ends
# with the wall time of each stage.
#   usage: MAKE=make scripts/timed-stages.sh TARGET...
set -uo pipefail
make_cmd=${MAKE:-make}
names=() secs=() marks=()
status=0
report() {
  echo
  echo "== stage times (wall)"
  local total=0
  for i in "${!names[@]}"; do
    printf '   %-12s %5ds  %s\n' "${names[$i]}" "${secs[$i]}" "${marks[$i]}"
    total=$((total + secs[i]))
  done
  printf '   %-12s %5ds\n' total "$total"
}
trap report EXIT
for target in "$@"; do
  start=$(date +%s)
  $make_cmd --no-print-directory "$target"
  rc=$?
  names+=("$target") secs+=($(( $(date +%s) - start )))
  if [ $rc -ne 0 ]; then
    marks+=("FAILED")
    status=$rc
    break
  fi
  marks+=("")
done
exit $status
