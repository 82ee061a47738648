#!/usr/bin/env bash
# Starts the real program in a virtual X server: its window must appear with its caption at its
# place and size. Attach/Init opens the real library dialog in the program's directory with the
# file name "corvex"; accepting it as it stands gives ".../corvex.so", which does not exist, so
# the library beside the program must be found by its bare name (through the program's run path
# alone). Quit must then write the path tried first to the settings and end the program cleanly.
#
#   window_smoke.sh <cx_start> <library to place beside it as libcorvex.so>
#
# Exits 77 (skipped) when xvfb-run is not installed.
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  work=$2
  cd "$work"
  # Nothing but the run path may lead the program to its library.
  env -u LD_LIBRARY_PATH ./cx_start >output.log 2>&1 &
  pid=$!

  fail() {
    echo "FAIL: $*" >&2
    xwininfo -root -tree >&2 || true
    kill "$pid" 2>/dev/null || true
    cat output.log >&2
    exit 1
  }
  # Waits (boundedly: the second argument in tenths of a second, 300 unless given) for a window with
  # exactly this name and prints its id; gives up at once when the program has ended.
  window_named() {
    local id
    for _ in $(seq "${2:-300}"); do
      kill -0 "$pid" 2>/dev/null || {
        echo "the program ended before a window titled \"$1\" appeared" >&2
        return 1
      }
      id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true)
      if [ -n "$id" ] && xwininfo -id "$id" | grep -q "IsViewable"; then
        echo "$id"
        return 0
      fi
      sleep 0.1
    done
    return 1
  }

  main=$(window_named "corvex.dll start") || fail "no window titled \"corvex.dll start\""
  info=$(xwininfo -id "$main")
  for expected in "Absolute upper-left X:  419" "Absolute upper-left Y:  244" "Width: 801" \
    "Height: 630"; do
    grep -qF "$expected" <<<"$info" || fail "window geometry: expected \"$expected\" in: $info"
  done

  # Attach/Init (16, 8; 75 by 25), then accept the library dialog as it opens.
  # A click that arrives while the freshly shown window is still settling can be lost on a
  # loaded machine: click again until the dialog opens.
  dialog=""
  for _ in $(seq 6); do
    xdotool mousemove --window "$main" 53 20 click 1
    dialog=$(window_named "Search for corvex library" 100) && break
  done
  [ -n "$dialog" ] || fail "the library dialog did not open"
  xdotool windowfocus --sync "$dialog" key Return
  for _ in $(seq 300); do
    xdotool search --name "^Search for corvex library\$" >/dev/null 2>&1 || break
    sleep 0.1
  done
  if xdotool search --name "^Error\$" >/dev/null 2>&1; then
    fail "the bare name libcorvex.so was not found beside the program"
  fi

  # Quit (718, 16; 75 by 25).
  for _ in $(seq 6); do
    xdotool mousemove --window "$main" 755 28 click 1 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  kill -0 "$pid" 2>/dev/null && fail "the program did not end after Quit"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
  expected=$'[corvex.dll]\nPath='"$work/corvex.so"
  [ "$(cat cx_start64.ini)" = "$expected" ] ||
    fail "settings after Quit: $(cat -A cx_start64.ini)"
  echo "window shown, library attached by its bare name, settings written, clean exit"
  exit 0
fi

bench=$1
library=$2
command -v xvfb-run >/dev/null 2>&1 || {
  echo "xvfb-run is not installed: skipped"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$bench" "$work/cx_start"
cp "$library" "$work/libcorvex.so"
# -noreset: by default the server resets whenever its last client leaves, and a connection made
# during the reset is dropped. Each probe below is such a client: one leaving while the program
# still starts would make the program fail to connect.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" --inside "$work"
