#!/usr/bin/env bash
# Quit during a long background run ends the real program at once: the run is halted rather than
# waited for. The script mode drives the program offscreen with the bundled simulator beside it;
# the time from the Quit step to the end of the process is printed, and must stay far below the
# run's own length (it would take over ten seconds).
#
#   quit_during_run.sh <cx_start> <bundled library>
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/cx_start"
cp "$2" "$work/libcorvex.so"
cat >"$work/long.cir" <<'NETLIST'
Long diode clipper run
V1 in 0 SIN(0 5 1k)
R1 in out 1k
D1 out 0 dclip
D2 0 out dclip
.model dclip D(IS=1e-14 N=1.05 RS=2)
.tran 1u 20
.end
NETLIST
cat >"$work/quit.script" <<SCRIPT
attach $work/libcorvex.so
load $work/long.cir
bg_run
quit
SCRIPT

cd "$work"
mkfifo steps
env -u LD_LIBRARY_PATH ./cx_start --script quit.script >steps 2>&1 &
pid=$!
quit_at=
while IFS= read -r line; do
  echo "$line"
  if [ "$line" = "> quit" ]; then quit_at=$(date +%s%N); fi
done <steps
wait "$pid" || { echo "FAIL: the program ended with status $?"; exit 1; }
end_at=$(date +%s%N)
[ -n "$quit_at" ] || { echo "FAIL: the script never reached its quit step"; exit 1; }
elapsed_ms=$(((end_at - quit_at) / 1000000))
echo "the program ended ${elapsed_ms} ms after Quit"
[ "$elapsed_ms" -lt 5000 ] || { echo "FAIL: Quit waited for the run"; exit 1; }
