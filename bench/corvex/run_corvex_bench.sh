#!/usr/bin/env bash
# Runs the simulator benchmark (the bundled simulator beside gnucap), installing gnucap first when
# it is missing.
#   run_corvex_bench.sh BIN_DIR [corvex_bench options...]
set -euo pipefail
bin=$(cd "${1:?usage: run_corvex_bench.sh BIN_DIR [options...]}" && pwd)
shift
"$(dirname "$0")/../../scripts/install-deps.sh" bench
exec "$bin/corvex_bench" "$@"
