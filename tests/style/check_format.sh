#!/usr/bin/env bash
# Fails when a C or C++ source of the repository is not as clang-format (with the repository's
# .clang-format) writes it, and names the files; run clang-format -i on them. Exits 77 (skipped)
# when clang-format is not installed.
#
#   check_format.sh <repository root>
set -euo pipefail
root=${1:?usage: check_format.sh <repository root>}
command -v clang-format >/dev/null || { echo "clang-format is not installed"; exit 77; }
cd "$root"
mapfile -d '' files < <(find src corvex tests bench \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) \
  -print0 | sort -z)
unformatted=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted (clang-format -i them):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "${#files[@]} files formatted"
