#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal build, then the
# AddressSanitizer and ThreadSanitizer builds. Exits non-zero on any failure.
# CX_TEST_PRESETS="default" limits the run to the listed builds.
# The ThreadSanitizer preset runs with ignore_noninstrumented_modules: Qt is not built with the
# sanitizer, which would otherwise see none of Qt's own locking and report races inside Qt.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh test
presets=${CX_TEST_PRESETS:-"default asan tsan"}
for preset in $presets; do
  echo "=== $preset build ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(nproc)"
done
