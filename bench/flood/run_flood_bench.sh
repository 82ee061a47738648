#!/usr/bin/env bash
# Runs the output-flood benchmark offscreen and under Xvfb and compares the flood through the
# callbacks, with the contract checks off and on, with appending the same lines directly, all
# measured in the same run.
#   run_flood_bench.sh BIN_DIR [LINES]
set -euo pipefail
bin=${1:?usage: run_flood_bench.sh BIN_DIR [LINES]}
lines=${2:-1000000}
fixture="$bin/libcxfixture.so"

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

compare() {
  local where=$1; shift
  local base flood checked
  base=$("$@" "$bin/flood_bench" baseline "$lines")
  flood=$("$@" "$bin/flood_bench" flood "$fixture" "$lines")
  checked=$("$@" "$bin/flood_bench" checked "$fixture" "$lines")
  echo "[$where] $base"
  echo "[$where] $flood"
  echo "[$where] $checked"
  for run in "$flood" "$checked"; do
    awk -v w="$where ${run%% *}" -v bl="$(field lines_per_second "$base")" -v fl="$(field lines_per_second "$run")" \
        -v bm="$(field peak_mib "$base")" -v fm="$(field peak_mib "$run")" \
        -v gap="$(field longest_gap_ms "$run")" -v ok="$(field complete "$run")" 'BEGIN {
      printf "[%s] throughput ratio %.2f (target >= 0.8), longest timer gap %.1f ms (target <= 50), ", w, fl / bl, gap
      printf "peak memory ratio %.2f (target <= 1.2), every line once and in order: %s\n", fm / bm, ok
    }'
  done
  awk -v w="$where" -v fl="$(field lines_per_second "$flood")" -v cl="$(field lines_per_second "$checked")" 'BEGIN {
    printf "[%s] checks on against off: throughput ratio %.2f\n", w, cl / fl
  }'
}

QT_QPA_PLATFORM=offscreen compare offscreen env
if command -v xvfb-run >/dev/null; then
  compare xvfb env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x1024x24"
fi
