#!/usr/bin/env bash
# Installs what is missing, builds the bench with its bundled simulator library, and starts it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec ./build/default/bin/cx_start "$@"
