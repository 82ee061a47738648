#!/usr/bin/env bash
# The validation suite end to end: the bundled simulator passes every scenario, on the built-in
# circuit and on each example; the fixture library, armed with one fault at a time, fails the one
# scenario the fault is in, with the right result and cause, while the others pass; the JUnit and
# trace files are read back by independent parsers.
#
#   validate.sh <cx_start> <bundled library> <fixture library> <examples directory> <limit seconds>
set -uo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cx_start=$1 bundled=$2 fixture=$3 examples=$4 limit=$5
export XDG_CACHE_HOME="$work/cache"  # the results kept for --only-failed
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The fixture answers at once: its scenarios get a third of the time, which a hang waits out.
fixture_limit=$((limit / 3 > 5 ? limit / 3 : 5))

# validate <name> <wanted status> [arguments...]: leaves the table in $output.
output=
validate() {
  local name=$1 wanted=$2
  shift 2
  local this_limit=$limit
  [ "$1" = "$fixture" ] && this_limit=$fixture_limit
  output=$(env -u LD_LIBRARY_PATH "$cx_start" --validate "$@" --timeout "$this_limit" 2>&1)
  local status=$?
  [ "$status" = "$wanted" ] || fail "$name: exit status $status, wanted $wanted"$'\n'"$output"
}
row() { grep -E "^\| $1 +\|" <<<"$output"; }

# The bundled simulator passes every scenario.
validate bundled 0 "$bundled"
grep -qx "12 passed, 0 failed" <<<"$output" || fail "bundled: not every scenario passed"$'\n'"$output"
# The JUnit and trace files of a whole run are read back (a run on the fixture, whose logs are
# short: the bundled simulator's logs hold 300,001 points a run).
CX_FIXTURE_MODE=sound validate files 0 "$fixture" --junit "$work/junit.xml" --trace "$work/trace.json"
python3 - "$work/junit.xml" "$work/trace.json" <<'PYTHON' || fail "the JUnit or trace file does not read back"
import json, sys, xml.etree.ElementTree as tree
suites = tree.parse(sys.argv[1]).getroot()
assert suites.tag == "testsuites", suites.tag
suite = suites.find("testsuite")
cases = suite.findall("testcase")
assert int(suite.get("tests")) == len(cases) == 12, (suite.get("tests"), len(cases))
assert int(suite.get("failures")) == 0 and int(suite.get("errors")) == 0
for case in cases:
    assert case.get("name") and case.get("classname") and float(case.get("time")) >= 0
    assert case.find("failure") is None and case.find("error") is None
events = json.load(open(sys.argv[2]))["traceEvents"]
assert events, "no events"
for event in events:
    for field in ("ph", "pid"):
        assert field in event, event
    if event["ph"] != "M":
        assert "ts" in event and "tid" in event, event
    if event["ph"] in ("B", "X", "i"):
        assert "name" in event, event
begins = sum(1 for e in events if e["ph"] == "B")
ends = sum(1 for e in events if e["ph"] == "E")
assert begins == ends and begins > 0, (begins, ends)
names = {e.get("name", "") for e in events}
assert "Corvex_Init" in names and any(n.startswith("callbacks x") for n in names), sorted(names)[:20]
processes = {e["args"]["name"] for e in events if e.get("name") == "process_name"}
assert len(processes) == 12, processes
PYTHON

for netlist in "$examples"/*.cir; do
  validate "$(basename "$netlist")" 0 "$bundled" "$netlist" --vector "v(out)"
  grep -qx "12 passed, 0 failed" <<<"$output" ||
    fail "$(basename "$netlist"): not every scenario passed"$'\n'"$output"
done

# One fault at a time: the scenario it is in, its result and cause; the rest pass.
#   mode | scenario | result | text of the cause
while IFS='|' read -r mode scenario result cause; do
  CX_FIXTURE_MODE=$mode validate "$mode" 1 "$fixture" --junit "$work/$mode.xml"
  line=$(row "$scenario")
  grep -qF "| $result " <<<"$line" || fail "$mode: $scenario is not $result"$'\n'"$output"
  grep -qF -- "$cause" <<<"$line" || fail "$mode: the cause lacks '$cause'"$'\n'"$line"
  grep -qx "11 passed, 1 failed" <<<"$output" || fail "$mode: not the rest passed"$'\n'"$output"
  python3 - "$work/$mode.xml" "$scenario" "$result" <<'PYTHON' || fail "$mode: the JUnit file"
import sys, xml.etree.ElementTree as tree
suite = tree.parse(sys.argv[1]).getroot().find("testsuite")
for case in suite.findall("testcase"):
    element = case.find("failure") if sys.argv[3] == "failed" else case.find("error")
    if case.get("name") == sys.argv[2]:
        assert element is not None and element.get("message"), case
    else:
        assert case.find("failure") is None and case.find("error") is None, case.get("name")
PYTHON
done <<'CASES'
crash-in-call|breakpoint|crashed|SIGABRT: in Corvex_SetBkpt on the window's thread
crash-on-thread|halt-resume|crashed|SIGABRT: last in DataCallback on another thread
hang-in-call|hostile-commands|hung|in Corvex_Command("") on the window's thread
breakpoint-never-ends|breakpoint|failed|the background run was still on after
exit-from-worker|loader-threads|failed|the bench answered "DError: corvex.dll detached"
resume-renumbers|halt-resume|failed|contract rule point-index broken by DataCallback
short-vectors|browse|failed|tran1.v(2) has the length 299 where 300 points were handed over
CASES

# Filters choose; --only-failed runs what did not pass last time.
CX_FIXTURE_MODE=sound validate filters 0 "$fixture" --include 'b*,attach-*' --exclude browse
[ "$(grep -cE '^\| [a-z-]+ +\| passed' <<<"$output")" = 3 ] ||
  fail "filters: not attach-detach, background and breakpoint"$'\n'"$output"
CX_FIXTURE_MODE=short-vectors validate last-run 1 "$fixture"
CX_FIXTURE_MODE=sound validate only-failed 0 "$fixture" --only-failed
grep -qx "1 passed, 0 failed" <<<"$output" && row browse >/dev/null ||
  fail "only-failed: not the one scenario that failed"$'\n'"$output"
# In this process, one after another.
CX_FIXTURE_MODE=sound validate in-process 0 "$fixture" --in-process --include 'attach-detach,background'
grep -qx "2 passed, 0 failed" <<<"$output" || fail "in-process"$'\n'"$output"
validate no-library 2 "$work/no-such-library.so"

if [ "$failures" != 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "the suite behaved"
