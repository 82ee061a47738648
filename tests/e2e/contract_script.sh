#!/usr/bin/env bash
# The script mode end to end: the real program, offscreen, carries out scripts against the
# fixture library's modes (each must end with status 1 and name its rule in the summary) and
# against the bundled simulator over the examples and the built-in circuit (none may break a
# rule). The program and the bundled library are copied to a directory of their own, so that no
# settings file of another run leads the program elsewhere. Every background run is waited for
# until it ends, for at most the given number of seconds: the built-in circuit's run, each of its
# points checked and logged, takes long in a sanitizer build on a loaded machine.
#
#   contract_script.sh <cx_start> <bundled library> <fixture library> <examples directory> \
#     <longest wait in seconds>
set -uo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/cx_start"
cp "$2" "$work/libcorvex.so"
fixture=$3
examples=$4
longest_wait=$5
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run <name> <wanted status> <text the output must hold> [options...] < script
# leaves the program's output in $output.
output=
run() {
  local name=$1 wanted=$2 text=$3
  shift 3
  cat >"$work/$name.script"
  local status
  output=$(cd "$work" && env -u LD_LIBRARY_PATH ./cx_start "$@" --script "$name.script" 2>&1)
  status=$?
  if [ "$status" != "$wanted" ]; then
    fail "$name: exit status $status, wanted $wanted"$'\n'"$output"
  elif ! grep -qF -- "$text" <<<"$output"; then
    fail "$name: the output lacks '$text'"$'\n'"$output"
  fi
}

# Each mode of the fixture breaks its rule, and only it.
for rule in plot-described value-count value-names one-scale point-index background-order \
  background-thread stream-prefix valid-text text-length callback-id after-unload-now \
  plot-record step-record; do
  run "$rule" 1 "contract: 1 rule broken" --check <<SCRIPT
attach $fixture
command fixture_mode $rule
bg_run
wait $longest_wait
detach
SCRIPT
  grep -qF "  $rule: " <<<"$output" || fail "$rule: the summary does not name the rule"
done
run after-release 1 "  after-release: 1 time" --check <<SCRIPT
attach $fixture
command fixture_mode after-release
detach
SCRIPT
run string-list 1 "  string-list: 1 time" --check <<SCRIPT
attach $fixture
command fixture_mode string-list
plots
detach
SCRIPT
run vector-length 1 "  vector-length: 1 time" --check <<SCRIPT
attach $fixture
command fixture_mode vector-length
plots
vecs
getvec
detach
SCRIPT
run fixture-sound 0 "contract: no rule broken" --check <<SCRIPT
attach $fixture
command fixture_mode sound
bg_run
wait $longest_wait
plots
vecs
getvec
detach
SCRIPT

# The bundled simulator breaks none: every example, and the built-in circuit halted and resumed.
# A netlist that runs itself in its .control section is refused by "Load file": the library
# reads it itself ("source"), and may ask to be unloaded at its end.
for netlist in "$examples"/*.cir; do
  if grep -qi '^\.control' "$netlist"; then
    run "$(basename "$netlist")" 0 "contract: no rule broken" --check <<SCRIPT
attach
command source $netlist
wait $longest_wait
SCRIPT
    continue
  fi
  run "$(basename "$netlist")" 0 "contract: no rule broken" --check <<SCRIPT
attach
load $netlist
bg_run
wait $longest_wait
plots
vecs
getvec
command display
detach
SCRIPT
done
run internal 0 "contract: no rule broken" --check --check-log "$work/internal.jsonl" <<SCRIPT
# the built-in circuit, halted and resumed on its way
attach
vector v(2)
internal
bg_run
bg_halt
bg_resume
wait $longest_wait
command print v(2)
detach
SCRIPT
grep -q '"callback":"DataCallback"' "$work/internal.jsonl" || fail "internal: no point in the log"

# Without --check nothing is checked; the log names every breach.
run unchecked 0 "> detach" <<SCRIPT
attach $fixture
command fixture_mode stream-prefix
bg_run
wait $longest_wait
detach
SCRIPT
run logged 1 "stream-prefix: 1 time" --check-log "$work/logged.jsonl" <"$work/stream-prefix.script"
grep -q '"breach":"stream-prefix"' "$work/logged.jsonl" || fail "logged: no breach in the log"

# A script that cannot be carried out ends with status 2 and says where.
run unknown-step 2 "line 2: unknown step 'press'" --check <<SCRIPT
attach
press Button1
SCRIPT
# A library without Corvex_running cannot be asked whether its run has ended: the wait fails at
# once and says why, rather than waiting out its time.
run wait-unaskable 2 "script: line 2: wait $longest_wait: the library lacks Corvex_running" --check <<SCRIPT
attach $(dirname "$fixture")/libcxfixture_init_only.so
wait $longest_wait
SCRIPT
# A run that never ends, even when halted, keeps the window's close waiting at the script's end
# for a bounded time only; the program then ends, leaving the library loaded, and says so.
run never-ends 2 "script: the window's close still waited" --check <<SCRIPT
attach $fixture
command fixture_mode never-ends
bg_run
SCRIPT
# A library path that cannot be loaded fails the attach and says why: the bench's fallback on the
# bare name would otherwise test the bundled simulator in its place.
run unloadable-path 2 "cannot load $work/no-such-library.so: " --check <<SCRIPT
attach $work/no-such-library.so
SCRIPT
run missing-netlist 2 "script: line 2:" --check <<SCRIPT
attach
load $work/no-such-file.cir
SCRIPT

# ---- A script tells the truth: what a step asked for failed, the step fails -----------------

cat >"$work/rejected.cir" <<'NETLIST'
* a run of far too many points, which the bundled simulator refuses
V1 1 0 1
R1 1 2 1
C1 2 0 1
.tran 0.2u 60 59.9 uic
.end
NETLIST
printf '* runs itself\nV1 1 0 1\nR1 1 0 1\n.control\nrun\n.endc\n.end\n' >"$work/controlled.cir"
run load-rejected 2 'load rejected.cir: Corvex_Circ returned 1; the library'"'"'s last standard-error line: "Error: line 5: ' <<SCRIPT
attach
load rejected.cir
SCRIPT
run command-fails 2 'line 2: command frobnicate: Corvex_Command("frobnicate") returned 1' <<SCRIPT
attach
command frobnicate
SCRIPT
run not-attached 2 'line 1: internal: the bench answered "DError: corvex not attached"' <<SCRIPT
internal
SCRIPT
run load-ignored 2 'the bench answered "DError: Load File ignored!"' <<SCRIPT
attach
load controlled.cir
SCRIPT
run failure-expected 0 "  failed as expected: Corvex_Command(\"frobnicate\") returned 1" <<SCRIPT
attach
! command frobnicate
SCRIPT
run failure-expected-but-none 2 "line 2: ! vector v(2): was to fail, and did not" <<SCRIPT
attach
! vector v(2)
SCRIPT
run unread-step-text 2 "unknown step 'pre\\x01ss'" <<<$'attach\npre\x01ss'
# The library's output, as it arrives: the stdout pane's on standard output, the stderr pane's on
# standard error; checks on the values of the run.
run checks-hold 0 "v(2) = 9.502129e-01" --check <<SCRIPT
attach
vector v(2)
internal
bg_run
wait $longest_wait
expect-value v(2) 1 0.632 1e-3
expect-value tran1.v(2) 0.5 0.3935 1e-3
expect-length time 300001
expect-line stdout ^tran1: 300001 points
expect-no-line stderr Error
command print v(2)
! command frobnicate
expect-line stderr ^Error: unknown command 'frobnicate'$
SCRIPT
grep -qF "Error: unknown command 'frobnicate'" <<<"$output" || fail "checks-hold: no stderr line"
run checks-fail 2 "line 5: expect-value v(2) 1 0.7 1e-3: tran1.v(2) at time = 1: expected 0.7 within 0.001, found 0.632120559" <<SCRIPT
attach
internal
command run
command echo done
expect-value v(2) 1 0.7 1e-3
SCRIPT
run check-no-line 2 "line 3: expect-no-line stdout ^done$: line " <<SCRIPT
attach
command echo done
expect-no-line stdout ^done$
SCRIPT
run check-length 2 "tran1.time: expected length 5, found 300001" <<SCRIPT
attach
internal
command run
expect-length tran1.time 5
SCRIPT
run quiet 0 "> command echo quietly" --quiet <<SCRIPT
attach
command echo quietly
SCRIPT
grep -qxF "quietly" <<<"$output" && fail "quiet: the pane's line was written"
# A flood arrives whole and in order.
run flood 0 "> wait" <<SCRIPT
attach $fixture
command fixture_flood 100000
wait $longest_wait
SCRIPT
awk '/^flood /{ if ($2 + 0 != n) { print "out of order at " $2; exit 1 } n++ }
     END { if (n != 100000) { print n " flood lines"; exit 1 } }' <<<"$output" ||
  fail "flood: lines lost or out of order"

# The wait waits for the run that bg_run started, however late the library reports it; a run that
# never begins fails it.
run late-start 0 "contract: no rule broken" --check <<SCRIPT
attach $fixture
command fixture_mode late-start
bg_run
wait $longest_wait
expect-line stdout ^300 points$
SCRIPT
run never-starts 2 "line 3: wait 1: the background run started on line 2 did not begin within 1 s" <<SCRIPT
attach $fixture
bg_run
wait 1
SCRIPT

# What a library keeping the interface may do breaks no rule.
for mode in scale-255 no-scale zeroed-unread; do
  run "$mode" 0 "contract: no rule broken" --check <<SCRIPT
attach $fixture
command fixture_mode $mode
vector v(2)
bg_run
wait $longest_wait
plots
vecs
getvec
SCRIPT
done

# The log: written through, so a crash inside a call keeps every record before it; a write that
# fails ends the run with status 2 and the reason; UTF-8 kept as it is.
output=$(cd "$work" && env -u LD_LIBRARY_PATH ./cx_start --check-log crash.jsonl --script \
  /dev/stdin 2>&1 <<SCRIPT
attach $fixture
command fixture_crash
SCRIPT
)
status=$?
[ "$status" != 0 ] || fail "crash: exit status 0"
grep -qF '"call":"Corvex_Command","argument":"fixture_crash"' "$work/crash.jsonl" ||
  fail "crash: the call that crashed is not in the log"$'\n'"$(tail -3 "$work/crash.jsonl")"
run log-full 2 "script: line 1: attach: cannot write the log /dev/full: No space left on device" \
  --check-log /dev/full <<SCRIPT
attach
SCRIPT
run log-utf8 0 "1 kΩ" --check-log "$work/utf8.jsonl" <<SCRIPT
attach
command echo 1 kΩ
SCRIPT
grep -qF '"argument":"echo 1 kΩ"' "$work/utf8.jsonl" || fail "log-utf8: the text was not kept"

if [ "$failures" != 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all scripts behaved"
