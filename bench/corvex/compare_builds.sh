#!/bin/bash
# Compares every stored vector of two builds of the simulator, byte for byte, on the example and
# bench circuits and on the benchmark's own (an RC and 1,000- and 10,000-section ladders), each
# with a quiet host and with a hostile one (steps shortened, lengthened and zeroed by Sync,
# EXTERNAL values that follow the time, breakpoints). A change meant to leave the answers alone
# must show SAME everywhere.
#
#   bench/corvex/compare_builds.sh OLD_BIN_DIR NEW_BIN_DIR
# Each directory holds a corvex_bench and the libcorvex.so beside it (build/<preset>/bin). Exit
# status 0 when every vector is the same.
set -u
old=${1:?usage: compare_builds.sh OLD_BIN_DIR NEW_BIN_DIR}
new=${2:?usage: compare_builds.sh OLD_BIN_DIR NEW_BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
for dir in "$old" "$new"; do
  if [ ! -x "$dir/corvex_bench" ] || [ ! -f "$dir/libcorvex.so" ]; then
    echo "$dir holds no corvex_bench and libcorvex.so (a build/<preset>/bin of the default preset)" >&2
    exit 2
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ladder() {  # sections step stop
  awk -v n="$1" -v step="$2" -v stop="$3" 'BEGIN {
    print "RC ladder " n; print "V1 1 0 1"
    for (k = 1; k <= n; ++k) { print "R" k " " k " " k + 1 " 1"; print "C" k " " k + 1 " 0 1u ic=0" }
    print ".tran " step " " stop " uic"; print ".end" }'
}
ladder 1000 1e-06 0.01 > "$work/ladder_1000.cir"
ladder 10000 1e-06 0.001 > "$work/ladder_10000.cir"
printf 'RC\nV1 1 0 1\nR1 1 2 1\nC1 2 0 1 ic=0\nV2 11 0 EXTERNAL 2\n.tran 1e-05 3 uic\n.end\n' \
  > "$work/rc.cir"

status=0
for circuit in "$here"/../../examples/rc_lowpass.cir "$here"/circuits/*.cir "$work"/*.cir; do
  for host in quiet hostile; do
    for build in old new; do
      dir=$old
      [ "$build" = new ] && dir=$new
      if ! "$dir/corvex_bench" --dump "$dir/libcorvex.so" "$circuit" "$work/$build.bin" "$host"; then
        echo "$(basename "$circuit") $host: the $build build failed"
        status=1
        continue 2
      fi
    done
    if cmp -s "$work/old.bin" "$work/new.bin"; then
      echo "$(basename "$circuit") $host: SAME"
    else
      echo "$(basename "$circuit") $host: DIFFERENT"
      status=1
    fi
  done
done
exit $status
