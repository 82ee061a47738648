#!/usr/bin/env bash
# Runs clang-tidy, with the repository's .clang-tidy, over every C and C++ source of the build's
# compile_commands.json that lies in src/, corvex/, tests/ or bench/ (not the generated sources
# under build/), and over the repository's headers they include. Fails on any finding, and when
# clang-tidy is missing: the test purpose of scripts/install-deps.sh installs it.
#
#   check_tidy.sh <repository root> <build directory> [jobs]
# jobs: clang-tidy processes at once; $CX_TIDY_JOBS, else one per processor.
set -euo pipefail
root=${1:?usage: check_tidy.sh <repository root> <build directory> [jobs]}
build=${2:?usage: check_tidy.sh <repository root> <build directory> [jobs]}
jobs=${3:-${CX_TIDY_JOBS:-$(nproc)}}
for tool in clang-tidy run-clang-tidy; do
  command -v "$tool" >/dev/null || {
    echo "$tool is not installed (scripts/install-deps.sh test installs it)"
    exit 1
  }
done
[ -f "$build/compile_commands.json" ] || {
  echo "no $build/compile_commands.json (CMAKE_EXPORT_COMPILE_COMMANDS is off?)"
  exit 1
}
root=$(cd "$root" && pwd)
# An ERE over absolute paths: the repository's own folders, never its build trees.
sources="^$root/(src|corvex|tests|bench)/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# clang does not know some of gcc's options: the bundled library's -fno-gnu-unique.
sed -e 's/ -fno-gnu-unique//g' "$build/compile_commands.json" >"$work/compile_commands.json"
log=$work/log
status=0
run-clang-tidy -quiet -p "$work" -j "$jobs" -header-filter="$sources" "$sources" 2>&1 |
  sed -e 's/\x1b\[[0-9;]*m//g' >"$log" || status=$?
# Keep the findings and what explains them; drop the counts of what was suppressed in the system's
# headers and the commands run-clang-tidy echoes.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Running clang-tidy|^clang-tidy(-[0-9]+)? ' \
  "$log" || true
findings=$(grep -c -E '^/.*: (warning|error): ' "$log" || true)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  echo "clang-tidy: $findings findings (status $status); fix them, or say why in a NOLINT comment"
  exit 1
fi
echo "clang-tidy: no findings"
