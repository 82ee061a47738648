#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer) and runs each for SECONDS (default 60), one after the other:
#
#   ./fuzz.sh [SECONDS]
#
# Each target starts from its seeds in tests/fuzz/corpus/<target>/ and from what earlier runs
# found, kept in build/fuzz/corpus/<target>/ (never in the repository). A crash, a sanitizer
# report, a leak, an input that runs for more than 20 s or takes more than 2.5 GB fails the
# script once every target has run; the input is left in build/fuzz/crashes/<target>/ and
# replays with  build/fuzz/bin/<target>_fuzz <file>. The closing table gives each target's time,
# runs, executions per second and edges covered.
set -euo pipefail
cd "$(dirname "$0")"
seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]   (a whole number of seconds for each target)" >&2
  exit 2
fi

./scripts/install-deps.sh build fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

root=$PWD/build/fuzz
summary=()
failed=()
for binary in "$root"/bin/*_fuzz; do
  target=$(basename "$binary" _fuzz)
  corpus=$root/corpus/$target
  crashes=$root/crashes/$target
  log=$root/logs/$target.log
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  echo "=== $target: $seconds s"
  # Absolute paths throughout: a target may work in a directory of its own.
  status=0
  "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" "$PWD/tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  summary+=("$(printf '%-16s %6s %10s %8s %7s  %s' "$target" "${elapsed:--}" "${runs:--}" \
    "${rate:--}" "${edges:--}" "$([ "$status" -eq 0 ] && echo ok || echo FAILED)")")
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    grep -E 'ERROR|SUMMARY|runtime error|^    #[0-9]+ ' "$log" | head -40 >&2 || true
    echo "$target failed (exit $status): log $log, input in $crashes/" >&2
  fi
done

echo
printf '%-16s %6s %10s %8s %7s  %s\n' target seconds runs 'exec/s' edges result
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
