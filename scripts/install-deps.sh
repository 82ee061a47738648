#!/usr/bin/env bash
# Installs the Debian packages the bench, its bundled simulator and its tests need.
# Only missing packages are installed; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl1-mesa-dev
  libsuitesparse-dev
  libqcustomplot-dev libqcustomplot2.1-qt6
  qt6-charts-dev libqt6opengl6-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  clang libclang-rt-14-dev
  xvfb xauth x11-utils imagemagick
  python3
  xdotool
  libxcb1-dev dbus-daemon dbus-bin dbus-x11 at-spi2-core
  fonts-dejavu-core fonts-liberation2 fonts-wine
  gnucap gnucap-default-plugins0
)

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
