#!/usr/bin/env bash
# Runs make targets one after another, stops at the first failure, and ends
# with the wall time and the CPU time (user + system, of every process the
# stage ran) of each stage.
#   usage: MAKE=make scripts/timed-stages.sh TARGET...
set -uo pipefail
make_cmd=${MAKE:-make}
names=() secs=() cpus=() marks=()
# This shell's waited-for children, in CPU seconds: cutime and cstime of
# /proc/self/stat (the fields after the parenthesised command name).
children_cpu() {
  local stat rest
  stat=$(</proc/$$/stat)
  rest=${stat##*) }
  read -r -a f <<<"$rest"
  echo $(( (f[13] + f[14]) / $(getconf CLK_TCK) ))
}
status=0
report() {
  echo
  echo "== stage times (wall, CPU)"
  local total=0 total_cpu=0
  for i in "${!names[@]}"; do
    printf '   %-12s %5ds %6d CPU-s  %s\n' "${names[$i]}" "${secs[$i]}" "${cpus[$i]}" "${marks[$i]}"
    total=$((total + secs[i]))
    total_cpu=$((total_cpu + cpus[i]))
  done
  printf '   %-12s %5ds %6d CPU-s\n' total "$total" "$total_cpu"
}
trap report EXIT
for target in "$@"; do
  start=$(date +%s)
  cpu_start=$(children_cpu)
  $make_cmd --no-print-directory "$target"
  rc=$?
  names+=("$target") secs+=($(( $(date +%s) - start ))) cpus+=($(( $(children_cpu) - cpu_start )))
  if [ $rc -ne 0 ]; then
    marks+=("FAILED")
    status=$rc
    break
  fi
  marks+=("")
done
exit $status
