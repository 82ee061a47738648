#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, those missing only; uses sudo when not run as
# root.
#   install-deps.sh [build] [test] [bench] [fuzz]
#     build   building and running the bench and its simulator (the default)
#     test    ... and the tests (the benchmarks' smoke tests among them)
#     bench   what the benchmarks need to run beside that: gnucap, an accessibility bus
#     fuzz    the fuzz targets' compiler
set -euo pipefail

build=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl1-mesa-dev
  libsuitesparse-dev
  libqcustomplot-dev libqcustomplot2.1-qt6
  fonts-dejavu-core fonts-liberation2 fonts-wine
)
test=(
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev libxcb1-dev qt6-charts-dev libqt6opengl6-dev
  clang-format clang-tidy
  locales
  xvfb xauth x11-utils xdotool
  python3
)
bench=(
  gnucap gnucap-default-plugins0
  xvfb xauth dbus-daemon dbus-bin dbus-x11 at-spi2-core
)
fuzz=(clang libclang-rt-14-dev)

purposes=("$@")
[ ${#purposes[@]} -eq 0 ] && purposes=(build)
packages=("${build[@]}")
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    build) ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${test[@]}" "${bench[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    *)
      echo "install-deps.sh: unknown purpose $purpose (build, test, bench, fuzz)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
