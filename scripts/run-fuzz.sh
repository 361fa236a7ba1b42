#!/usr/bin/env bash
# Runs the randomised decoder and parser tests of the sanitizer build.
set -euo pipefail
dir=$1
status=0
for bin in "$dir"/tests/cpp/korvel_*_tests; do
  [ -x "$bin" ] || continue
  "$bin" --gtest_brief=1 --gtest_filter='*Fuzz*:*Random*' || status=1
done
exit $status
