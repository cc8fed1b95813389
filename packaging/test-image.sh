#!/usr/bin/env bash
# Builds the container images (packaging/build-image: this machine's
# architecture and every other one built static) twice, each time into a
# podman store of its own, and checks that both builds give the same image
# IDs and a manifest of them all; then runs this machine's image through the
# image's checks (checks-in-podman.sh) under podman as root and rootless, as
# an unprivileged account made for it (rootless-account.sh).
# Needs root, podman, runc, uidmap and tini, and the static binaries
# (packaging/build-static); skipped without root or the tools. Nothing of the
# machine's podman configuration or storage is read or changed, and no image
# is downloaded.
# Usage: test-image.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=packaging/podman-private.sh
source "$here/podman-private.sh"
# shellcheck source=packaging/rootless-account.sh
source "$here/rootless-account.sh"
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: the image test makes an account for the rootless run, which needs root"
  exit 0
fi
for tool in podman runc newuidmap tini-static runuser; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (apt-get install podman runc uidmap tini)"
    exit 0
  fi
done
arch=$(dpkg --print-architecture)
scratch=$(mktemp -d /var/tmp/siglog-image-test.XXXXXX)
chmod 0755 "$scratch"

# live_processes: the pids of the rootless account's processes that have not
# ended; a zombie has, and waits only for the machine's init to reap it.
live_processes() {
  ps -o pid=,stat= -u "$rootless_account" 2>/dev/null | awk '$2 !~ /^Z/ {print $1}'
}

# processes_left: fails, naming and then ending them, when processes of the
# rootless account are still alive five seconds after its pause process was
# told to end.
processes_left() {
  local pids deadline=$((SECONDS + 5))
  while [[ -n $(live_processes) ]] && ((SECONDS < deadline)); do
    sleep 0.05
  done
  pids=$(live_processes)
  [[ -n $pids ]] || return 0
  echo "LEFT BEHIND: processes of $rootless_account:" >&2
  # shellcheck disable=SC2086 # one pid a word
  ps -o pid=,args= -p "$(echo $pids | tr ' ' ,)" >&2
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  return 1
}

# mounts_left: fails when something is still mounted below the scratch
# directory (the mount point is the fifth field of mountinfo).
mounts_left() {
  if awk -v dir="$scratch/" 'index($5, dir) == 1 {found = 1} END {exit !found}' \
    /proc/self/mountinfo; then
    echo "LEFT BEHIND: a mount below $scratch" >&2
    return 1
  fi
}

# The account (if this run made it) and the scratch directory go, however
# the run ends.
# shellcheck disable=SC2317 # run by the trap below
cleanup() {
  rootless_account_remove || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# build_into DIR: builds the images (this machine's architecture, and any
# other whose static binaries are built) into a fresh store in DIR; prints
# each architecture with its image ID, and fails unless the manifest lists
# each of them once. This machine's image is saved to image.tar.
build_into() (
  podman_private_setup "$1"
  trap podman_private_teardown EXIT
  "$here/build-image" >"$1/build.out" || { cat "$1/build.out" >&2; return 1; }
  local listed built
  listed=$(podman manifest inspect "localhost/siglog:$version" | awk -F'"' '
    /"architecture"/ {if (p != "") print p; p = $4}
    /"variant"/ {p = p "/" $4}
    END {if (p != "") print p}' | sort | tr '\n' ' ')
  grep -v '^manifest: ' "$1/build.out" >"$1/images"
  built=$(cut -d: -f1 "$1/images" | while read -r a; do
    platform_architecture "$a"
  done | sort | tr '\n' ' ')
  [[ $listed == "$built" ]] || {
    echo "FAIL: the manifest lists $listed, the images are for $built" >&2
    return 1
  }
  cut -d' ' -f1,3 "$1/images"
  rm -f "$scratch/image.tar"
  podman save --quiet --format docker-archive --output "$scratch/image.tar" \
    "localhost/siglog:$version-$arch"
)

# platform_architecture ARCH: the architecture (and variant) an OCI platform
# names for a dpkg architecture.
platform_architecture() {
  case $1 in
    armel) echo arm/v5 ;;
    armhf) echo arm/v7 ;;
    i386) echo 386 ;;
    mips64el) echo mips64le ;;
    mipsel) echo mipsle ;;
    ppc64el) echo ppc64le ;;
    *) echo "$1" ;;
  esac
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$here/../build/static/$arch/CMakeCache.txt")
line=$(grep -n 'STARTUP_CHECK(outfile != nullptr' "$here/../src/service.cpp" | cut -d: -f1)
report="siglog: src/service.cpp:$line: main: Assertion \`outfile != ((void *)0)' failed."

echo "-- two builds from clean stores give the same images"
first=$(build_into "$scratch/build-1")
second=$(build_into "$scratch/build-2")
if [[ $first != "$second" ]]; then
  printf 'FAIL: two builds gave other images:\n%s\nand\n%s\n' "$first" "$second" >&2
  exit 1
fi
printf '   %s\n' "${first//$'\n'/$'\n'   }"
image=$(sed -n "s/^$arch: //p" <<<"$first")
size=$(stat -c %s "$scratch/image.tar")
echo "   $arch: $((size / 1024)) KiB as an archive"

# The checks and the archive where the rootless account can read them.
mkdir -p "$scratch/bin"
cp "$here/checks-in-podman.sh" "$here/podman-private.sh" "$scratch/bin/"
chmod 0644 "$scratch/image.tar"

result=0
timeout 300 "$scratch/bin/checks-in-podman.sh" "$scratch/image.tar" "$image" "$scratch/root" \
  "$report" || result=$?
if ((result == 0)); then
  rootless_account_ensure
  install -d -o "$rootless_account" -g "$rootless_account" -m 0700 \
    "$scratch/rootless" "$scratch/rootless/home"
  timeout 300 runuser -u "$rootless_account" -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$scratch/rootless/home" "$scratch/bin/checks-in-podman.sh" "$scratch/image.tar" \
    "$image" "$scratch/rootless" "$report" || result=$?
fi
processes_left || result=1
mounts_left || result=1
if ((result == 0)); then echo "image test OK"; else echo "image test FAILED"; fi
exit $result
