# What the Windows cross builds share: installing what is missing, Debian's source packages, a
# Wine prefix with the runner the tests go through, and GoogleTest built for the target.
# Sourced by scripts/cross-build-windows.sh and scripts/cross-build-windows-window.sh.

step() { printf '== %s\n' "$*"; }
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
wine=/usr/lib/wine/wine64

# Installs the Debian packages named, when any are given.
install_missing() {
  [ $# -gt 0 ] || return 0
  step "installing $*"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

# Downloads Debian's source package into a directory; adds a deb-src entry for Debian's mirror
# when the system has none, and fetches the lists when they were never fetched.
fetch_source() { # package directory
  local package=$1 dir=$2
  mkdir -p "$dir"
  (cd "$dir" && apt-get source --download-only -qq "$package" >/dev/null 2>&1) && return 0
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    step "adding a deb-src entry for Debian's mirror"
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    "${sudo[@]}" tee /etc/apt/sources.list.d/cx-debian-src.sources >/dev/null <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  fi
  "${sudo[@]}" apt-get update -qq
  (cd "$dir" && apt-get source --download-only -qq "$package" >/dev/null)
}

# A Wine prefix of the build's own in $1, made once, with no Mono or Gecko prompts and no debug
# noise, and the runner every test program goes through (also when ctest is run by hand later);
# lines in $2 are added to the runner's environment. Sets `runner`.
make_wine_runner() { # build extra-environment
  local build=$1 extra=${2:-}
  mkdir -p "$build"
  export WINEPREFIX=$build/wine-prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  runner=$build/wine-run
  # The server is started apart, its output nowhere: one started by a test's own run would keep
  # that test's output pipe open after the test has ended, and ctest would wait for it.
  cat >"$runner" <<RUNNER
#!/bin/sh
export WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
$extra
/usr/lib/wine/wineserver -p30 </dev/null >/dev/null 2>&1
exec "$wine" "\$@"
RUNNER
  chmod +x "$runner"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    step "making the Wine prefix"
    "$runner" wineboot --init >/dev/null 2>&1 || true
    # A program that crashes ends at once instead of waiting for Wine's debugger to attach: the
    # tests crash the fixture library on purpose.
    "$runner" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
      /v Debugger /d '' /f >/dev/null 2>&1 || true
  fi
}

# GoogleTest for the target, built once into $1/googletest. Sets `gtest`.
build_googletest() { # cache toolchain jobs
  local cache=$1 toolchain=$2 jobs=$3
  gtest=$cache/googletest
  [ -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  step "cross-building GoogleTest into $gtest"
  cmake -S /usr/src/googletest -B "$cache/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest" -DBUILD_GMOCK=OFF -Dgtest_force_shared_crt=ON >/dev/null
  cmake --build "$cache/googletest-build" -j "$jobs" >/dev/null
  cmake --install "$cache/googletest-build" >/dev/null
}
