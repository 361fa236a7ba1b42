#!/usr/bin/env bash
# Runs the randomised decoder and parser tests of the sanitizer build: each
# binary split into JOBS gtest shards, JOBS processes at a time, so that the
# largest binary does not run alone on one core. Each shard's output prints
# after it ends.
#   usage: scripts/run-fuzz.sh ASAN_DIR [JOBS]
set -uo pipefail
dir=$1 jobs=${2:-1}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

shard() {
  local bin=$1 index=$2 name
  name="$(basename "$bin").$index"
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$index \
    "$bin" --gtest_brief=1 --gtest_filter="*Fuzz*:*Random*:-$executor_differentials" > "$out/$name.log" 2>&1
  echo $? > "$out/$name.rc"
  cat "$out/$name.log"
}

# The executors' differential tests run many whole queries against a
# reference per case: test-cpp runs them; here they would be a third of the
# stage's CPU for no decoder or parser reached.
executor_differentials='ExecutorRandom.*:SemiJoinExpandRandom.*:AggregateExpandRandom.*:EdgeRowsRandom.*:AggregateStreamTest.Random*'

found=0
for bin in "$dir"/tests/cpp/korvel_*_tests; do
  [ -x "$bin" ] || continue
  found=1
  for ((index = 0; index < jobs; index++)); do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    shard "$bin" "$index" &
  done
done
wait
[ $found -eq 1 ] || { echo "run-fuzz: no test binary in $dir/tests/cpp" >&2; exit 1; }
status=0
for rc in "$out"/*.rc; do
  [ "$(cat "$rc")" = 0 ] || { echo "run-fuzz: $(basename "$rc" .rc) failed" >&2; status=1; }
done
exit $status
