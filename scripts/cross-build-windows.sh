#!/usr/bin/env bash
# The library side for Windows: cross-builds the platform layer, the binding, the test fixture
# DLLs, the bundled simulator corvex.dll and their GoogleTest tests with Debian's mingw-w64, runs
# the tests under Wine, headless (no display is needed for them), and checks that the simulator
# gives the same answers there as the Linux build does.
#
#   scripts/cross-build-windows.sh            # install what is missing, build, test
#   CX_JOBS=2 scripts/cross-build-windows.sh  # fewer parallel jobs
#
# Installs what it needs from Debian when it is missing (as root, or through sudo): the
# cross compiler (posix thread model: its C++ library has std::thread), Wine (bookworm: 8.0)
# and GoogleTest's source, which it cross-builds once into a cache beside the build. The parts of
# SuiteSparse that corvex needs come from Debian's source package (apt-get source, from the
# deb-src entries of the system's sources), built once into CX_SUITESPARSE_CACHE (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/cx-windows/suitesparse) and reused from there.
# CX_WINDOWS_BUILD and CX_WINDOWS_CACHE move the build and the cache. The comparison with Linux
# uses the default build's benchmark circuits runner (CX_LINUX_BUILD, default build/default),
# built first when it is missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${CX_WINDOWS_BUILD:-$root/build/windows}
cache=${CX_WINDOWS_CACHE:-$root/build/windows-cache}
jobs=${CX_JOBS:-6}
suitesparse=${CX_SUITESPARSE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cx-windows/suitesparse}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
. "$root/scripts/windows-common.sh"

# ---- Packages -------------------------------------------------------------------------------
missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
[ -x "$wine" ] || missing+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v ninja >/dev/null || missing+=(ninja-build)
install_missing "${missing[@]}"

# ---- Wine -----------------------------------------------------------------------------------
unset DISPLAY WAYLAND_DISPLAY
make_wine_runner "$build"

# ---- GoogleTest -----------------------------------------------------------------------------
build_googletest "$cache" "$toolchain" "$jobs"

# ---- SuiteSparse ------------------------------------------------------------------------------
if [ ! -f "$suitesparse/lib/libklu.a" ]; then
  step "cross-building SuiteSparse's KLU into $suitesparse"
  work=$suitesparse-work
  rm -rf "$work"
  mkdir -p "$work"
  fetch_source suitesparse "$work"
  # Only the five parts corvex needs; Debian's patches change none of their sources.
  tar -xJf "$work"/suitesparse_*.orig.tar.xz -C "$work" --wildcards \
    '*/SuiteSparse_config/*' '*/AMD/*' '*/COLAMD/*' '*/BTF/*' '*/KLU/*'
  cmake -S "$root/cmake/suitesparse-klu" -B "$work/build" -G Ninja \
    -DSUITESPARSE_SOURCE="$(echo "$work"/SuiteSparse-*)" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$suitesparse" >/dev/null
  cmake --build "$work/build" -j "$jobs" >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
fi
klu=()
for lib in klu amd colamd btf suitesparseconfig; do
  klu+=("-DCORVEX_LIB_$lib=$suitesparse/lib/lib$lib.a")
done

# ---- Linux's answers ------------------------------------------------------------------------
# What the Windows build's simulator must answer on the bench's and the benchmark's circuits: the
# same, to the last bit, as the Linux build's (a test of the Windows build compares them).
linux=${CX_LINUX_BUILD:-$root/build/default}
step "Linux's answers from $linux"
[ -f "$linux/CMakeCache.txt" ] || (cd "$root" && cmake --preset default >/dev/null)
cmake --build "$linux" --target corvex_answers -j "$jobs" >/dev/null
mkdir -p "$build"
"$linux/bin/corvex_answers" --write "$build/linux-answers.bin"

# ---- The library side -----------------------------------------------------------------------
step "configuring $build"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCX_LIBRARY_SIDE_ONLY=ON -DCX_BUILD_CORVEX=ON -DCMAKE_PREFIX_PATH="$gtest" \
  -DKLU_INCLUDE_DIR="$suitesparse/include/suitesparse" "${klu[@]}" \
  -DCX_REFERENCE_ANSWERS="$build/linux-answers.bin" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$runner" >/dev/null
step "building"
start=$(date +%s)
cmake --build "$build" -j "$jobs"
built=$(date +%s)
# corvex.dll exports the eleven entry points of the interface header, and nothing else.
want=$(sed -nE 's/^  X\(([A-Za-z_]+),.*/\1/p' "$root/src/binding/corvex_interface.h" | sort)
have=$(x86_64-w64-mingw32-objdump -p "$build/bin/corvex.dll" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -nE 's/^\s*\[ *[0-9]+\] (.+)$/\1/p' |
  sort)
if [ "$want" != "$have" ] || [ "$(printf '%s\n' "$have" | wc -l)" -ne 11 ]; then
  printf 'corvex.dll exports, not the eleven entry points:\n%s\n' "$have" >&2
  exit 1
fi
step "corvex.dll exports the eleven entry points"

# The server up before the tests: several started at once by the first tests' runs wait on each
# other for half a minute.
"$runner" cmd /c exit >/dev/null 2>&1 || true
step "testing under $("$wine" --version)"
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" || status=$?
ended=$(date +%s)
step "build $((built - start)) s, tests $((ended - built)) s"
exit "$status"
