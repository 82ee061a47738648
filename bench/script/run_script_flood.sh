#!/usr/bin/env bash
# A flood of output lines through the script mode: the fixture library's background thread prints
# LINES numbered lines of 60 characters while a script waits for the run's end. Each round runs
# the program twice, in turns, each in a process of its own: once writing the panes' lines to
# standard output (into a file), once with --quiet. Prints the median wall time and lines per
# second of each and their ratio, and whether the written lines arrived once each and in order.
#   run_script_flood.sh BIN_DIR [LINES] [ROUNDS]
set -euo pipefail
bin=$(cd "${1:?usage: run_script_flood.sh BIN_DIR [LINES] [ROUNDS]}" && pwd)
lines=${2:-1000000}
rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$bin/cx_start" "$work/"
cat >"$work/flood.script" <<SCRIPT
attach $bin/libcxfixture.so
command fixture_flood $lines
wait 600
SCRIPT

# Seconds of one run, its output in $work/out.txt.
timed() {
  local start end
  start=$(date +%s.%N)
  (cd "$work" && env -u LD_LIBRARY_PATH ./cx_start "$@" --script flood.script >out.txt 2>err.txt)
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echoed=() quiet=() complete=yes
for ((round = 0; round < rounds; ++round)); do
  echoed+=("$(timed)")
  awk -v want="$lines" '/^flood /{ if ($2 + 0 != n) exit 1; n++ } END { exit n != want }' \
    "$work/out.txt" || complete=no
  quiet+=("$(timed --quiet)")
done
e=$(printf '%s\n' "${echoed[@]}" | median)
q=$(printf '%s\n' "${quiet[@]}" | median)
echo "lines: $lines, rounds: $rounds (medians of runs taken in turns)"
echo
echo "| echo | wall s | lines/s | against quiet |"
echo "|---|---|---|---|"
awk -v e="$e" -v q="$q" -v n="$lines" 'BEGIN {
  printf "| on | %.2f | %.0fk | %.2f |\n", e, n / e / 1000, q / e
  printf "| off (--quiet) | %.2f | %.0fk | 1.00 |\n", q, n / q / 1000
}'
echo
echo "every echoed line once and in order: $complete"
[ "$complete" = yes ]
