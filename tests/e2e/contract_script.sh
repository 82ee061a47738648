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
for netlist in "$examples"/*.cir; do
  run "$(basename "$netlist")" 0 "contract: no rule broken" --check <<SCRIPT
attach
vector v(2)
load $netlist
bg_run
wait $longest_wait
plots
vecs
getvec
command display
command print v(2)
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
run wait-unaskable 2 "script: line 2: the library lacks Corvex_running" --check <<SCRIPT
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
run unloadable-path 2 "script: line 1: cannot load $work/no-such-library.so: " --check <<SCRIPT
attach $work/no-such-library.so
SCRIPT
run missing-netlist 2 "script: line 2:" --check <<SCRIPT
attach
load $work/no-such-file.cir
SCRIPT

if [ "$failures" != 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all scripts behaved"
