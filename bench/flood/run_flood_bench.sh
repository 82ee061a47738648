#!/usr/bin/env bash
# Runs the output-flood benchmark and compares the flood through the callbacks, with the contract
# checks off and on, with a plain pane appending the same lines, measured in the same run: offscreen, then under Xvfb with an
# accessibility bus, once with the accessibility bridge off and once with it on and a stand-in
# screen reader listening for every event.
#   run_flood_bench.sh BIN_DIR [LINES]
set -euo pipefail
inside_x_server=no
if [ "${1:-}" = --inside-x ]; then inside_x_server=yes; shift; fi
bin=$(cd "${1:?usage: run_flood_bench.sh BIN_DIR [LINES]}" && pwd)
lines=${2:-1000000}
fixture="$bin/libcxfixture.so"
here=$(cd "$(dirname "$0")" && pwd)
# The accessibility bus and the virtual X server are the benchmark's own needs.
[ "$inside_x_server" = yes ] || "$here/../../scripts/install-deps.sh" bench

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

# One row: the plain pane, the bench and the bench with its contract checks on, each in a process
# of its own.
compare() {
  local where=$1 bridge=$2; shift 2
  local plain bench checked
  plain=$("$@" "$bin/flood_bench" baseline "$lines")
  bench=$("$@" "$bin/flood_bench" flood "$fixture" "$lines")
  checked=$("$@" "$bin/flood_bench" checked "$fixture" "$lines")
  echo "[$where, bridge $bridge] plain pane: $plain" >&2
  echo "[$where, bridge $bridge] bench:      $bench" >&2
  echo "[$where, bridge $bridge] checked:    $checked" >&2
  for run in "$plain" "$bench" "$checked"; do
    if [ "$(field accessibility "$run")" != "$bridge" ]; then
      echo "[$where] the accessibility bridge is $(field accessibility "$run"), not $bridge" >&2
      exit 1
    fi
  done
  awk -v w="$where" -v b="$bridge" \
      -v pl="$(field lines_per_second "$plain")" -v bl="$(field lines_per_second "$bench")" \
      -v pp="$(field longest_ping_ms "$plain")" -v bp="$(field longest_ping_ms "$bench")" \
      -v pg="$(field longest_gap_ms "$plain")" -v bg="$(field longest_gap_ms "$bench")" \
      -v pm="$(field peak_mib "$plain")" -v bm="$(field peak_mib "$bench")" \
      -v pc="$(field complete "$plain")" -v bc="$(field complete "$bench")" \
      -v cl="$(field lines_per_second "$checked")" -v cc="$(field complete "$checked")" 'BEGIN {
    printf "| %s | %s | %.0fk | %.0fk (%.2f) | %s / %s | %s / %s | %.0f / %.0f (%.2f) | %s / %s | %.0fk (%.2f), %s |\n",
      w, b, pl / 1000, bl / 1000, bl / pl, pp, bp, pg, bg, pm, bm, bm / pm, pc, bc, cl / 1000, cl / bl, cc
  }'
}

header() {
  echo "lines: $lines, each pane holding at most its line limit; targets: bench/plain throughput"
  echo ">= 1.00, longest ping answer <= 50 ms, bench peak memory <= 400 MB and <= the plain pane's;"
  echo "complete: the bench's Save output holds every line once and in order, the plain pane its"
  echo "last lines"
  echo
  echo "| display | bridge | plain pane lines/s | bench lines/s (ratio) | longest ping answer ms, plain / bench | longest timer gap ms, plain / bench | peak MiB, plain / bench (ratio) | complete, plain / bench | bench with contract checks lines/s (ratio to bench), complete |"
  echo "|---|---|---|---|---|---|---|---|---|"
}

# Under the X server: a session bus with an accessibility bus on it, as a desktop has.
launcher= reader=
stop_buses() {
  if [ -n "$reader" ]; then kill "$reader" 2>/dev/null || true; fi
  if [ -n "$launcher" ]; then kill "$launcher" 2>/dev/null || true; fi
  if [ -n "${DBUS_SESSION_BUS_PID:-}" ]; then kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true; fi
}

inside_x() {
  local ready
  trap stop_buses EXIT
  eval "$(dbus-launch --sh-syntax)"
  # Its own output stays out of ours, so that nothing it leaves behind holds our pipe open.
  /usr/libexec/at-spi-bus-launcher --launch-immediately </dev/null >/dev/null 2>&1 &
  launcher=$!
  for _ in $(seq 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true; then
      break
    fi
    sleep 0.1
  done

  compare xvfb off env -u QT_LINUX_ACCESSIBILITY_ALWAYS_ON

  ready=$(mktemp)
  "$bin/reader_stand_in" </dev/null 2>"$ready" >"$ready.events" &
  reader=$!
  for _ in $(seq 200); do
    grep -q listening "$ready" && break
    kill -0 "$reader" 2>/dev/null || { cat "$ready" >&2; exit 1; }
    sleep 0.1
  done
  compare xvfb on env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  kill "$reader"
  wait "$reader" || true
  reader=
  echo "[xvfb, bridge on] stand-in screen reader: $(cat "$ready.events")" >&2
  rm -f "$ready" "$ready.events"
}

if [ "$inside_x_server" = yes ]; then
  inside_x
  exit
fi

header
QT_QPA_PLATFORM=offscreen compare offscreen off env -u QT_LINUX_ACCESSIBILITY_ALWAYS_ON
if command -v xvfb-run >/dev/null; then
  # -noreset: the server would otherwise reset whenever its last client leaves, dropping a
  # connection made meanwhile (the processes here come and go one after the other).
  env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    "$here/run_flood_bench.sh" --inside-x "$bin" "$lines"
fi
