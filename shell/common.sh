# shellcheck shell=bash
# What the project's scripts share, sourced by them (packaging/builders,
# packaging/checks, .ci, debian/tests, tests): one way to fail, one bounded
# wait, one private mount namespace, one copy of the source tree, the table
# of architecture facts, the headings of a log, and apt-get as CI runs it.
# Sourcing it defines names only (the table's path among them): it sets no
# shell option and runs nothing else.

# fail MESSAGE...: prints "FAIL: MESSAGE" on stderr ("FAIL (CONTEXT): ..."
# when the caller has set fail_context, such as the architecture under
# test), then whatever the caller's function fail_details prints, if it has
# one (the output of what it started, say), and exits 1. Never returns; in a
# $(...) it ends only that subshell.
fail() {
  echo "FAIL${fail_context:+ ($fail_context)}: $*" >&2
  if declare -F fail_details >/dev/null; then fail_details >&2 || true; fi
  exit 1
}

# wait_until SECONDS COMMAND...: runs COMMAND until it succeeds, every 20 ms;
# returns 0 as soon as it does, 1 once SECONDS have passed without. The
# limit is kept by the clock, not by counting rounds: on a loaded machine a
# round takes longer than its sleep. COMMAND runs at least once, and may
# call fail to end the wait at once when what it waits on can no longer
# come (the process it watches has ended).
wait_until() {
  local limit=$1 deadline
  shift
  # Microseconds: EPOCHREALTIME without its decimal point, which the
  # locale may spell as a comma.
  deadline=$((${EPOCHREALTIME//[!0-9]/} + limit * 1000000))
  until "$@"; do
    ((${EPOCHREALTIME//[!0-9]/} < deadline)) || return 1
    sleep 0.02
  done
}

# private_mounts COMMAND...: runs COMMAND in a mount namespace of its own,
# entered as root, or else as root of a user namespace of its own; what it
# mounts there (a fresh /tmp, say) ends with it and never reaches the
# machine. unshare makes the namespace's propagation private.
private_mounts() {
  if ((EUID == 0)); then
    unshare --mount "$@"
  else
    unshare --map-root-user --mount "$@"
  fi
}

# copy_source_tree FROM TO: every file of the source tree FROM into the
# directory TO but the build directory (what .gitignore ignores) and git's
# own: from a clone, a copy or an unpacked tarball alike, with or without git.
copy_source_tree() {
  (cd "$1" && find . -mindepth 1 -maxdepth 1 ! -name build ! -name .git -print0 |
    xargs -0 cp -R --no-dereference -t "$2")
}

# The table of architecture facts (shell/architectures, beside this file),
# by its full path, so that a script may change directory after sourcing.
architecture_table=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)/architectures

# debian_release: this system's Debian release, as its major number (12, 13),
# which the table's release columns name.
debian_release() {
  local release
  # In a subshell: os-release sets a dozen variables.
  release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")
  [[ $release =~ ^[0-9]+$ ]] || {
    echo "debian_release: /etc/os-release names no Debian release by number" >&2
    return 1
  }
  echo "$release"
}

# architecture_fact ARCH COLUMN: one fact of ARCH (as dpkg names it) from the
# table, its column found by the name the table's header line gives it
# ("# arch releases ..."), not by position; fails, naming the table, when ARCH
# has no row or the table no such column.
architecture_fact() {
  local line names=() fields=() i
  while read -r line; do
    if [[ $line == '# arch '* ]]; then
      read -ra names <<<"${line#\# }"
    elif [[ -n $line && $line != '#'* ]]; then
      read -ra fields <<<"$line"
      [[ ${fields[0]} == "$1" ]] || continue
      for i in "${!names[@]}"; do
        if [[ ${names[i]} == "$2" ]]; then
          echo "${fields[i]}"
          return 0
        fi
      done
      echo "architecture_fact: $architecture_table has no column $2" >&2
      return 1
    fi
  done <"$architecture_table"
  echo "$1: no row in $architecture_table (the table of architecture facts)" >&2
  return 1
}

# architecture_has ARCH COLUMN RELEASE: whether RELEASE is among the releases
# that ARCH's COLUMN lists (12 in "12,13"); fails as architecture_fact does.
architecture_has() {
  local releases
  releases=$(architecture_fact "$1" "$2") || return 2
  [[ ,$releases, == *,"$3",* ]]
}

# architecture_emulator ARCH: the command of ARCH's user-mode emulator here:
# qemu-NAME-static (qemu-user-static), or else Debian 13's qemu-NAME
# (qemu-user) where only that is installed; NAME is the table's qemu column.
architecture_emulator() {
  local name
  name=qemu-$(architecture_fact "$1" qemu) || return 1
  if ! command -v "$name-static" >/dev/null && command -v "$name" >/dev/null; then
    echo "$name"
  else
    echo "$name-static"
  fi
}

# architectures [RELEASE | all]: the architectures of RELEASE (by default
# this system's), or every one in the table, in its order, one a line.
# shellcheck disable=SC2120 # most callers mean this system's release
architectures() {
  local release=${1:-} line arch
  [[ $release ]] || release=$(debian_release) || return 1
  while read -r line; do
    [[ -n $line && $line != '#'* ]] || continue
    arch=${line%%[[:space:]]*}
    if [[ $release == all ]] || architecture_has "$arch" releases "$release"; then
      echo "$arch"
    fi
  done <"$architecture_table"
}

# banner TEXT...: a heading of CI's log, one a stage.
banner() { printf '\n==== %s\n' "$*"; }
# step TEXT...: a heading of one script's own steps.
step() { printf '== %s\n' "$*"; }

# apt_get ARGUMENT...: apt-get without questions, waiting for a lock that
# another apt holds (a machine's unattended upgrades, another job) for up to
# apt_lock_wait_s seconds rather than failing at once. DPkg::Lock::Timeout
# makes apt wait for dpkg's lock; `apt-get update` takes the lock of the
# package lists as well, and fails at once when that is held, so such a
# failure is tried again every apt_lock_retry_s seconds until the same
# limit. Any other failure is apt-get's status at once. apt-get's stderr is
# shown after each try.
apt_lock_wait_s=900
apt_lock_retry_s=5
apt_get() {
  local deadline=$((${EPOCHREALTIME//[!0-9]/} + apt_lock_wait_s * 1000000)) status errors
  errors=$(mktemp)
  while :; do
    status=0
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$apt_lock_wait_s" "$@" \
      2>"$errors" || status=$?
    cat "$errors" >&2
    if ((status == 0 || ${EPOCHREALTIME//[!0-9]/} >= deadline)) ||
      ! grep -q '^E: Could not get lock' "$errors"; then
      rm -f "$errors"
      return "$status"
    fi
    echo "apt_get: another apt holds a lock; trying again in $apt_lock_retry_s s" >&2
    sleep "$apt_lock_retry_s"
  done
}
