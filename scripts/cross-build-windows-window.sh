#!/usr/bin/env bash
# The whole bench for Windows: cross-builds Qt (qtbase) and QCustomPlot from Debian's sources once
# into a cache, then the project (the window, the program and their tests) with Debian's
# mingw-w64, runs the tests under Wine on Qt's offscreen platform, and packs cx_start.exe with the
# DLLs and plugins it needs into a zip.
#
#   scripts/cross-build-windows-window.sh             # all of it
#   CX_JOBS=2 scripts/cross-build-windows-window.sh   # fewer parallel jobs
#   scripts/cross-build-windows-window.sh -R window   # arguments go to ctest
#   CX_WINDOWS_TESTS=0 scripts/cross-build-windows-window.sh   # build and pack, no tests
#
# Qt is built once (about half an hour with six jobs) into CX_QT_CACHE, by default
# ${XDG_CACHE_HOME:-$HOME/.cache}/cx-windows, and reused while its install is there. The host's
# Qt tools (moc, rcc, uic of the same 6.4.2) do the code generation, so only the target's
# libraries are built. CX_WINDOWS_WINDOW_BUILD moves the project's build. Needs root or sudo
# for apt-get when something is missing (a deb-src entry for Debian's mirror is added when
# there is none). Not run by CI: CI builds only the library side for Windows.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${CX_QT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cx-windows}
build=${CX_WINDOWS_WINDOW_BUILD:-$root/build/windows-window}
library_build=${CX_WINDOWS_BUILD:-$root/build/windows}
jobs=${CX_JOBS:-6}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
. "$root/scripts/windows-common.sh"
triple=x86_64-w64-mingw32
qt=$cache/qt6
qcp=$cache/qcustomplot
qt_version=6.4.2

elapsed() { echo $(($(date +%s) - $1)); }

# ---- Packages -------------------------------------------------------------------------------
missing=()
command -v $triple-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
[ -x "$wine" ] || missing+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v dpkg-source >/dev/null || missing+=(dpkg-dev)
command -v zip >/dev/null || missing+=(zip)
command -v Xvfb >/dev/null || missing+=(xvfb)
command -v import >/dev/null || missing+=(imagemagick)
# The host's Qt tools of the version built here.
[ -x /usr/lib/qt6/libexec/moc ] || missing+=(qt6-base-dev-tools qt6-base-dev)
install_missing "${missing[@]}"
host_qt=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)
case "$host_qt" in
  "$qt_version"*) ;;
  *) echo "the host's Qt tools are $host_qt, not $qt_version: the cross-built Qt must match" >&2 ;;
esac

# ---- Sources --------------------------------------------------------------------------------
# Debian's own sources of qtbase and QCustomPlot; apt-get source needs a deb-src entry.
unpack_source() { # package directory
  [ -d "$2" ] && return 0
  step "fetching Debian's source of $1"
  fetch_source "$1" "$cache/src"
  dpkg-source -x "$(ls "$cache/src/$1"_*.dsc | head -n1)" "$2" >/dev/null
}

# ---- Qt -------------------------------------------------------------------------------------
qt_start=$(date +%s)
if [ ! -f "$qt/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ]; then
  unpack_source qt6-base "$cache/src/qt6-base"
  step "cross-building qtbase into $qt (long)"
  # Only what the bench uses: Core, Gui, Widgets, PrintSupport (the plot prints), Test, and
  # the windows and offscreen platform plugins. The third-party libraries are Qt's bundled
  # copies, so nothing but mingw's own libraries is needed. OpenGL stays (the bench draws with
  # the raster engine, but the windows plugin of 6.4.2 does not build without it). No tablet
  # events: Debian's source leaves out the tablet header that the windows plugin needs for them.
  cmake -S "$cache/src/qt6-base" -B "$cache/qt6-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$qt" -DBUILD_SHARED_LIBS=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/$(gcc -dumpmachine)/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_md4c=OFF -DFEATURE_tabletevent=OFF \
    >"$cache/qt6-configure.log" 2>&1 ||
    {
      tail -n 40 "$cache/qt6-configure.log" >&2
      exit 1
    }
  cmake --build "$cache/qt6-build" -j "$jobs" >"$cache/qt6-build.log" 2>&1 ||
    {
      tail -n 40 "$cache/qt6-build.log" >&2
      exit 1
    }
  cmake --install "$cache/qt6-build" >/dev/null
  step "qtbase built in $(elapsed "$qt_start") s"
fi

# ---- QCustomPlot ----------------------------------------------------------------------------
# One source file; built as QCustomPlotQt6.dll with a package of the name and target that
# Debian's Linux package has, so that the window's CMake finds it the same way.
if [ ! -f "$qcp/lib/cmake/QCustomPlotQt6/QCustomPlotQt6Config.cmake" ]; then
  unpack_source qcustomplot "$cache/src/qcustomplot"
  step "cross-building QCustomPlot into $qcp"
  mkdir -p "$cache/qcustomplot-project"
  cat >"$cache/qcustomplot-project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(qcustomplot LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(Qt6 REQUIRED COMPONENTS Widgets PrintSupport)
add_library(QCustomPlotQt6 SHARED ${QCP_SOURCE}/qcustomplot.cpp ${QCP_SOURCE}/qcustomplot.h)
set_target_properties(QCustomPlotQt6 PROPERTIES AUTOMOC ON)
target_compile_definitions(QCustomPlotQt6 PRIVATE QCUSTOMPLOT_COMPILE_LIBRARY)
target_include_directories(QCustomPlotQt6 PUBLIC
  $<BUILD_INTERFACE:${QCP_SOURCE}> $<INSTALL_INTERFACE:include>)
target_link_libraries(QCustomPlotQt6 PUBLIC Qt6::Widgets Qt6::PrintSupport)
install(TARGETS QCustomPlotQt6 EXPORT QCustomPlotQt6Targets
  RUNTIME DESTINATION bin LIBRARY DESTINATION lib ARCHIVE DESTINATION lib)
install(FILES ${QCP_SOURCE}/qcustomplot.h DESTINATION include)
install(EXPORT QCustomPlotQt6Targets NAMESPACE QCustomPlotQt6::
  DESTINATION lib/cmake/QCustomPlotQt6)
file(WRITE ${CMAKE_BINARY_DIR}/QCustomPlotQt6Config.cmake
  "include(CMakeFindDependencyMacro)\nfind_dependency(Qt6 COMPONENTS Widgets PrintSupport)\n"
  "include(\${CMAKE_CURRENT_LIST_DIR}/QCustomPlotQt6Targets.cmake)\n")
install(FILES ${CMAKE_BINARY_DIR}/QCustomPlotQt6Config.cmake DESTINATION lib/cmake/QCustomPlotQt6)
CMAKE
  cmake -S "$cache/qcustomplot-project" -B "$cache/qcustomplot-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$qcp" -DCMAKE_PREFIX_PATH="$qt" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/$(gcc -dumpmachine)/cmake \
    -DQCP_SOURCE="$cache/src/qcustomplot" >/dev/null
  cmake --build "$cache/qcustomplot-build" -j "$jobs" >/dev/null
  cmake --install "$cache/qcustomplot-build" >/dev/null
fi

# ---- Wine -----------------------------------------------------------------------------------
# The tests need no display: Qt runs them on its offscreen platform, and finds its DLLs and
# plugins through WINEPATH and QT_PLUGIN_PATH while they run from the build tree.
make_wine_runner "$build" "export WINEPATH=\"$qt/bin;$qcp/bin\${WINEPATH:+;\$WINEPATH}\"
export QT_PLUGIN_PATH=\"$qt/plugins\" QT_QPA_PLATFORM=offscreen"

# ---- GoogleTest -----------------------------------------------------------------------------
build_googletest "$cache" "$toolchain" "$jobs"

# ---- The project ----------------------------------------------------------------------------
# The bundled simulator needs SuiteSparse's KLU for the target: the one that
# scripts/cross-build-windows.sh builds into its cache, or CX_SUITESPARSE_PREFIX. Without it the
# simulator, and the tests that run it, are left out here.
prefixes="$qt;$qcp;$gtest"
suitesparse=${CX_SUITESPARSE_PREFIX:-$cache/suitesparse}
corvex=(-DCX_BUILD_CORVEX=OFF)
if [ -f "$suitesparse/lib/libklu.a" ]; then
  corvex=(-DCX_BUILD_CORVEX=ON -DKLU_INCLUDE_DIR="$suitesparse/include/suitesparse")
  for lib in klu amd colamd btf suitesparseconfig; do
    corvex+=("-DCORVEX_LIB_$lib=$suitesparse/lib/lib$lib.a")
  done
else
  step "no KLU for Windows in $suitesparse (scripts/cross-build-windows.sh makes one): no corvex.dll"
fi
step "configuring $build"
project_start=$(date +%s)
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefixes" -DCMAKE_FIND_ROOT_PATH="/usr/$triple;$qt;$qcp;$gtest" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/$(gcc -dumpmachine)/cmake \
  -DCX_BUILD_BENCH=OFF "${corvex[@]}" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$runner" >"$build/configure.log" 2>&1 ||
  {
    tail -n 40 "$build/configure.log" >&2
    exit 1
  }
step "building"
cmake --build "$build" -j "$jobs"
step "project built in $(elapsed "$project_start") s"

# ---- Tests under Wine -----------------------------------------------------------------------
# One Wine session for the whole run, booted with its output nowhere: the system processes that
# a first program would start keep that program's output pipe open, and ctest would wait for it.
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
"$wine" wineboot </dev/null >/dev/null 2>&1 || true
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
status=0
if [ "${CX_WINDOWS_TESTS:-1}" != 0 ]; then
  step "testing under $("$wine" --version), offscreen"
  tests_start=$(date +%s)
  ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" || status=$?
  step "tests took $(elapsed "$tests_start") s"
fi

# ---- The package ----------------------------------------------------------------------------
# cx_start.exe with the Qt DLLs it loads and the two platform plugins (windows for a desktop,
# offscreen for runs without one), the style plugin, and the bundled simulator when it was
# built. The compiler's run time is linked into every file, so nothing else is needed.
package=$build/package/cx_start
rm -rf "$build/package"
mkdir -p "$package/platforms" "$package/styles"
cp "$build/bin/cx_start.exe" "$package/"
for dll in Qt6Core Qt6Gui Qt6Widgets Qt6PrintSupport; do cp "$qt/bin/$dll.dll" "$package/"; done
cp "$qcp/bin/"*.dll "$package/"
cp "$qt/plugins/platforms/qwindows.dll" "$qt/plugins/platforms/qoffscreen.dll" \
  "$package/platforms/"
cp "$qt/plugins/styles/"*.dll "$package/styles/" 2>/dev/null || true
corvex_dll=""
for candidate in "$build/bin/corvex.dll" "$library_build/bin/corvex.dll"; do
  if [ -f "$candidate" ]; then
    corvex_dll=$candidate
    break
  fi
done
if [ -n "$corvex_dll" ]; then
  cp "$corvex_dll" "$package/"
else
  step "no corvex.dll built (neither here nor in $library_build): the package has none"
fi
# Every DLL a file of the package names is the system's (Wine's stand in for them) or in the
# package; names compared regardless of case, as Windows does.
known=$( (ls "$package"; ls "$WINEPREFIX/drive_c/windows/system32") | tr '[:upper:]' '[:lower:]')
for file in "$package"/*.exe "$package"/*.dll "$package"/*/*.dll; do
  for needed in $($triple-objdump -p "$file" | sed -n 's/^\tDLL Name: //p'); do
    lower=$(printf '%s' "$needed" | tr '[:upper:]' '[:lower:]')
    if ! grep -qxF "$lower" <<<"$known" && ! [[ "$lower" =~ ^(api-ms-win-|ext-ms-win-) ]]; then
      echo "$(basename "$file") needs $needed, which is not in the package" >&2
      status=1
    fi
  done
done
# Without the build's debugging information: a third of the size.
find "$package" -name '*.exe' -o -name '*.dll' | xargs $triple-strip --strip-debug
zipfile=$build/cx_start-windows-x86_64.zip
rm -f "$zipfile"
(cd "$build/package" && zip -qr "$zipfile" cx_start)
step "package $zipfile ($(du -k "$zipfile" | cut -f1) KiB)"
exit "$status"
