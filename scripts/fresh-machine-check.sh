#!/usr/bin/env bash
# Checks that a new user's two commands pass on a fresh Debian 12 machine. Builds a clean
# Debian 12 root (mmdebstrap, variant apt: the essential packages and apt, nothing else), copies a
# clean clone of this repository's HEAD into it, and runs there, as root:
#
#   ./run.sh --build-only    the build of ./run.sh (there is no display to start the bench on)
#   ./test.sh                every build and its tests
#
# Both install what they need themselves, from the same package registry as this machine. Not
# part of ./test.sh: it downloads a few hundred megabytes and takes half an hour or more.
#
#   scripts/fresh-machine-check.sh [--keep]
#
# Needs root (through sudo otherwise). CX_FRESH_CPUS (default 4) caps the processors the check
# uses, as the builds and tests take every one they see. The root is removed afterwards unless
# --keep is given; the whole log stays in /var/tmp/cx-fresh-machine.*.log. Exits non-zero when
# either command fails; the log names the failing step.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
keep=false
if [ "${1:-}" = "--keep" ]; then keep=true; shift; fi
if [ $# -gt 0 ]; then
  echo "usage: $0 [--keep]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then exec sudo CX_FRESH_CPUS="${CX_FRESH_CPUS:-}" "$0" "$@"; fi

if ! command -v mmdebstrap >/dev/null; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap
fi

work=$(mktemp -d /var/tmp/cx-fresh-machine.XXXXXX)
root=$work/root
log=$work.log  # beside the root, so that it stays when the root goes
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
  if $keep; then
    echo "root kept in $root"
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

step() { echo "=== $(date -u +%H:%M:%S) $*" | tee -a "$log"; }

step "building a clean Debian 12 root in $root"
mmdebstrap --variant=apt bookworm "$root" >>"$log" 2>&1

step "copying a clean clone of $(git -C "$repo" rev-parse --short HEAD)"
git clone -q --no-hardlinks "$repo" "$root/root/corvex-bench"
git -C "$root/root/corvex-bench" checkout -q "$(git -C "$repo" rev-parse HEAD)"
rm -rf "$root/root/corvex-bench/.git"

# What a booted machine has: processes, devices, shared memory, name resolution.
cp /etc/resolv.conf "$root/etc/resolv.conf"
for fs in proc sys dev dev/pts dev/shm; do
  case $fs in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    dev) mount --bind /dev "$root/dev" ;;
    dev/pts) mount -t devpts devpts "$root/dev/pts" ;;
    dev/shm) mount -t tmpfs shm "$root/dev/shm" ;;
  esac
  mounted+=("$root/$fs")
done

cpus=${CX_FRESH_CPUS:-4}
last=$(($(nproc --all) - 1))
inside() {
  taskset -c "0-$((cpus - 1 < last ? cpus - 1 : last))" \
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    bash -c "cd /root/corvex-bench && $1" >>"$log" 2>&1
}

status=0
step "./run.sh --build-only"
if inside "./run.sh --build-only"; then
  step "./test.sh"
  inside "./test.sh" || status=$?
else
  status=$?
fi
tail -n 30 "$log"
if [ "$status" -eq 0 ]; then
  step "PASSED: ./run.sh --build-only and ./test.sh on a clean Debian 12 root"
else
  step "FAILED (exit $status); the whole log is $log"
  keep=true
fi
exit "$status"
