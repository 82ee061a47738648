#!/usr/bin/env bash
# Installs what is missing, builds the bench with its bundled simulator library, and starts it
# with the arguments given. With --build-only it stops after the build (where there is no
# display, for instance).
set -euo pipefail
cd "$(dirname "$0")"
build_only=false
if [ "${1:-}" = "--build-only" ]; then
  build_only=true
  shift
fi
./scripts/install-deps.sh build
cmake --preset default >/dev/null
cmake --build --preset default
if $build_only; then exit 0; fi
exec ./build/default/bin/cx_start "$@"
