#!/usr/bin/env bash
# Installs a built siglog .deb under a real systemd and checks what an admin
# sees (the checks themselves are in checks-under-systemd.sh).
#
# systemd runs in a container (systemd-nspawn --boot) on a throwaway
# copy-on-write overlay of this machine's own root, or of the Debian tree
# given with --root (one made by mmdebstrap, with systemd, systemd-sysv and
# dbus: its own systemd boots then, another release's); the overlay's upper layer
# and /run are tmpfs in a private mount namespace, so nothing is written to
# the machine and no image is downloaded. Every step is bounded in time.
# Needs root and systemd-nspawn (systemd-container); skipped otherwise.
# Usage: test-under-systemd.sh [--root TREE] PACKAGE.deb
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lower=/
if [[ ${1:-} == --root ]]; then
  lower=$(realpath "$2")
  shift 2
  [[ -x $lower/lib/systemd/systemd ]] || { echo "no systemd to boot in $lower" >&2; exit 1; }
fi
deb=$(realpath "$1")
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: booting systemd in a container needs root"
  exit 0
fi
for tool in systemd-nspawn unshare nsenter; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (systemd-nspawn comes with systemd-container)"
    exit 0
  fi
done
scratch=$(mktemp -d /var/tmp/siglog-systemd-test.XXXXXX)
machine=siglog-test-$$

# Prints the pid of this run's systemd-nspawn while it runs: the checks write
# it down when they start it, and the process must still be the nspawn of this
# machine (a pid may have been reused), so that only a process this run
# started is ever signalled, never one found by its name.
nspawn_running() {
  local pid
  pid=$(cat "$scratch/nspawn.pid" 2>/dev/null) || return 1
  [[ $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null) == *"--machine=$machine "* ]] || return 1
  echo "$pid"
}

# After the namespace is gone: nothing of the test may be left. The machine's
# /run is hidden from the container by a tmpfs of the namespace's own, so what
# could leak there is named after this machine; anything else that changes in
# /run meanwhile (another container, a login) is none of this test's doing.
leftovers() {
  local found=0
  if [[ -n $(find /run -xdev -name "*$machine*" -print -quit 2>/dev/null) ]]; then
    echo "LEFT BEHIND: an entry of $machine in the machine's /run" >&2
    found=1
  fi
  if nspawn_running >/dev/null; then
    echo "LEFT BEHIND: the container's systemd-nspawn" >&2
    found=1
  fi
  if grep -qF "$scratch" /proc/self/mountinfo; then
    echo "LEFT BEHIND: a mount below $scratch" >&2
    found=1
  fi
  return $found
}
# shellcheck disable=SC2317 # run by the trap below
cleanup() {
  local pid
  if pid=$(nspawn_running); then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# What the installed README must not name: the source tree's files and
# directories by path, and the files by any name with a dot or a dash in it.
tree=$(cd "$here/.." && find . -mindepth 1 \( -path ./build -o -path ./.git \) -prune -o -printf '%P\n')
{ echo "$tree"; awk -F/ '$NF ~ /[.-]/ {print $NF}' <<<"$tree"; } | sort -u >"$scratch/source-names"

# The checks run in a private mount namespace; its mounts end with it.
result=0
timeout 600 unshare --mount --propagation private \
  "$here/checks-under-systemd.sh" "$deb" "$scratch" "$machine" "$scratch/source-names" "$lower" ||
  result=$?
leftovers || result=1
if ((result == 0)); then echo "systemd test OK"; else echo "systemd test FAILED"; fi
exit $result
