#!/usr/bin/env bash
# The library side for Windows: cross-builds the platform layer, the binding, the test fixture
# DLLs and their GoogleTest tests with Debian's mingw-w64, and runs the tests under Wine,
# headless (no display is needed for them).
#
#   scripts/cross-build-windows.sh            # install what is missing, build, test
#   CX_JOBS=2 scripts/cross-build-windows.sh  # fewer parallel jobs
#
# Installs what it needs from Debian when it is missing (as root, or through sudo): the
# cross compiler (posix thread model: its C++ library has std::thread), Wine (bookworm: 8.0)
# and GoogleTest's source, which it cross-builds once into a cache beside the build.
# CX_WINDOWS_BUILD and CX_WINDOWS_CACHE move the build and the cache.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${CX_WINDOWS_BUILD:-$root/build/windows}
cache=${CX_WINDOWS_CACHE:-$root/build/windows-cache}
jobs=${CX_JOBS:-8}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
wine=/usr/lib/wine/wine64

step() { printf '== %s\n' "$*"; }

# ---- Packages -------------------------------------------------------------------------------
missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
[ -x "$wine" ] || missing+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v ninja >/dev/null || missing+=(ninja-build)
if [ ${#missing[@]} -gt 0 ]; then
  step "installing ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# ---- Wine -----------------------------------------------------------------------------------
# A prefix of the build's own, made once; no Mono or Gecko prompts, no display, no debug noise.
mkdir -p "$build"
export WINEPREFIX=$build/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Every run of a test program goes through this, also when ctest is run by hand later.
runner=$build/wine-run
# The server is started apart, its output nowhere: one started by a test's own run would keep
# that test's output pipe open after the test has ended, and ctest would wait for it.
cat >"$runner" <<RUNNER
#!/bin/sh
export WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
/usr/lib/wine/wineserver -p30 </dev/null >/dev/null 2>&1
exec "$wine" "\$@"
RUNNER
chmod +x "$runner"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "making the Wine prefix"
  "$runner" wineboot --init >/dev/null 2>&1 || true
fi

# ---- GoogleTest -----------------------------------------------------------------------------
gtest=$cache/googletest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  step "cross-building GoogleTest into $gtest"
  cmake -S /usr/src/googletest -B "$cache/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest" -DBUILD_GMOCK=OFF -Dgtest_force_shared_crt=ON >/dev/null
  cmake --build "$cache/googletest-build" -j "$jobs" >/dev/null
  cmake --install "$cache/googletest-build" >/dev/null
fi

# ---- The library side -----------------------------------------------------------------------
step "configuring $build"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCX_LIBRARY_SIDE_ONLY=ON -DCMAKE_PREFIX_PATH="$gtest" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$runner" >/dev/null
step "building"
start=$(date +%s)
cmake --build "$build" -j "$jobs"
built=$(date +%s)
step "testing under $("$wine" --version)"
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" || status=$?
ended=$(date +%s)
step "build $((built - start)) s, tests $((ended - built)) s"
exit "$status"
