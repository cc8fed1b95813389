#!/usr/bin/env bash
# Runs a siglog built for another architecture under the user-mode emulator
# (qemu-user-static), in a private /tmp, and checks what differs between
# platforms: the two installation texts in the binary carry the platform's
# numbers for SIGUSR1 and SIGUSR2 and never another platform's; each signal
# gives its line with that number; with the log a directory, the exact
# start-up report and death by SIGABRT. Where the kernel runs the binary
# itself (i386 on x86-64), also on a log of 2 GiB less 10 bytes and on one of
# 2 GiB and 100 bytes, past 32-bit offsets: it starts and each line lands
# whole.
#
# A .deb is unpacked and its service run against the architecture's own
# libc6, installed through multiarch (the emulator's -L /), not against a
# cross toolchain's sysroot.
#
# The emulator catches every signal itself, so the caught-signal mask in
# /proc says nothing about the guest: readiness is read from the emulator's
# trace of the guest's system calls (QEMU_STRACE), where the installation
# of the second handler shows as returned. Every wait is bounded.
# Needs root or unprivileged user namespaces.
# Usage: test-under-emulator.sh ARCH (BINARY | PACKAGE.deb)   (ARCH as dpkg names it)
set -euo pipefail
fail() { echo "FAIL ($arch): $*" >&2; exit 1; }

# until_true TRIES COMMAND...: runs COMMAND every 10 ms until it succeeds, at
# most TRIES times; fails if it never does.
until_true() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.01
  done
  return 1
}
fresh_tmp() { mount -n -t tmpfs tmpfs /tmp; }
# The binary stays open on descriptor 3 across the mounts (it may lie below
# /tmp); -0 gives the guest the name siglog as its argv[0]. It takes the
# place of the shell it runs in, so that a signal sent to that pid reaches the
# emulator.
emulate() { exec "$emulator" -L / -0 siglog /proc/self/fd/3; }
# Fails the test at once if the emulated service $pid has ended.
alive() {
  kill -0 "$pid" 2>/dev/null || fail "the service ended early; its last words: $(tail -n 3 /tmp/trace)"
}
installed() { grep -qs 'rt_sigaction(SIGUSR2,0x[0-9a-f]*,NULL) = 0' /tmp/trace || { alive && false; }; }
lines() { [[ $(grep -c '' /tmp/mylog.txt) == "$1" ]] || { alive && false; }; }

# Starts the emulated service in the background as $pid, and waits until
# both handlers are installed.
start_emulated() {
  QEMU_STRACE=1 emulate 2>/tmp/trace &
  pid=$!
  trap 'kill -KILL "$pid" 2>/dev/null || true' EXIT
  until_true 3000 installed || fail "the second handler was not installed within 30 s"
}
# Ends it by SIGTERM, which must be what ends it.
end_by_sigterm() {
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  trap - EXIT
  ((status == 128 + 15)) || fail "SIGTERM should have ended it (status $status)"
}

# Both signals, each sent once the line before is in the log; then SIGTERM.
case_both_lines() {
  echo "== $arch: SIGUSR1, then SIGUSR2, then SIGTERM"
  fresh_tmp
  start_emulated
  kill -USR1 "$pid"
  until_true 3000 lines 1 || fail "no line for SIGUSR1 within 30 s"
  kill -USR2 "$pid"
  until_true 3000 lines 2 || fail "no line for SIGUSR2 within 30 s"
  end_by_sigterm
  cat /tmp/mylog.txt
  [[ $(cat /tmp/mylog.txt) == "Received signal $usr1"$'\n'"Received signal $usr2" ]] ||
    fail "expected the lines for $usr1 and $usr2"
  umount /tmp
}

# The binary run by the kernel itself, in the place of the shell it runs in.
native() { exec -a siglog /proc/self/fd/3; }
# Whether the kernel runs it itself (the machine's own architecture, or i386
# on an x86-64 kernel with 32-bit support) and no emulator registered with
# binfmt_misc does so instead: with the log a directory it must then end by
# SIGABRT rather than fail to execute.
runs_natively() {
  [[ ! -e /proc/sys/fs/binfmt_misc/${emulator%-static} ]] || return 1
  fresh_tmp
  mkdir /tmp/mylog.txt
  local status=0
  { (native) 2>/dev/null; } 2>/dev/null || status=$?
  umount /tmp
  ((status == 128 + 6))
}
# Both user signals caught, as /proc shows it for a process the kernel runs,
# once it is the service (the shell it forks from may catch them too, for
# its EXIT trap).
caught() {
  local mask want=$(((1 << (usr1 - 1)) | (1 << (usr2 - 1))))
  if [[ $(readlink "/proc/$pid/exe") == "$binary" ]] &&
    mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status"); then
    (((16#$mask & want) == want)) && return 0
  fi
  alive && false
}
grown_to() { [[ $(stat -c %s /tmp/mylog.txt) == "$1" ]] || { alive && false; }; }

# A log near or past 2 GiB, where 32-bit file offsets end: a sparse file of
# SIZE bytes, its last one a newline. The service must start, and each line
# land whole after the old end. Natively only: the emulator makes the host's
# 64-bit calls for a 32-bit guest, and the limit never shows there.
case_large_log() {
  local size=$1 line=$((${#usr1} + 17))
  echo "== $arch: natively, a log of $size bytes, SIGUSR1, then SIGUSR2"
  fresh_tmp
  truncate -s $((size - 1)) /tmp/mylog.txt
  echo >>/tmp/mylog.txt
  native 2>/tmp/stderr &
  pid=$!
  trap 'kill -KILL "$pid" 2>/dev/null || true' EXIT
  until_true 3000 caught || fail "both signals were not caught within 30 s: $(cat /tmp/stderr)"
  kill -USR1 "$pid"
  until_true 3000 grown_to $((size + line)) || fail "no whole line for SIGUSR1 within 30 s"
  kill -USR2 "$pid"
  until_true 3000 grown_to $((size + 2 * line)) || fail "no whole line for SIGUSR2 within 30 s"
  end_by_sigterm
  local added
  added=$(tail -c $((2 * line + 1)) /tmp/mylog.txt)
  [[ $added == $'\n'"Received signal $usr1"$'\n'"Received signal $usr2" ]] ||
    fail "expected the lines for $usr1 and $usr2 after the old end, not: $added"
  umount /tmp
}

# The log a directory: the report alone, then SIGABRT.
case_log_is_a_directory() {
  echo "== $arch: the log is a directory"
  fresh_tmp
  mkdir /tmp/mylog.txt
  local status=0
  # (The braces keep bash's own note of the abort out of the output.)
  { (emulate) 2>/tmp/stderr; } 2>/dev/null || status=$?
  cat /tmp/stderr
  # The emulator adds a line of its own when the guest dies by a signal.
  local said
  mapfile -t said < <(grep -v '^qemu: uncaught target signal' /tmp/stderr)
  if ((${#said[@]} != 1)) || [[ ${said[0]} != "$report" ]]; then
    fail "expected exactly: $report"
  fi
  ((status == 128 + 6)) || fail "expected death by SIGABRT (status $status)"
  umount /tmp
}

if [[ ${1:-} == --private ]]; then
  arch=$2 binary=$3 emulator=$4 usr1=$5 usr2=$6 report=$7
  exec 3<"$binary"
  mount --make-rprivate /
  ulimit -c 0  # the emulator would write a guest's core into the working directory
  cd /
  case_both_lines
  if runs_natively; then
    case_large_log $((2 ** 31 - 10))
    case_large_log $((2 ** 31 + 100))
  elif [[ $arch == i386 && $(uname -m) == x86_64 ]]; then
    fail "this x86-64 kernel does not run i386 binaries itself (no 32-bit support?)"
  else
    echo "== $arch: no large logs: this kernel does not run $arch binaries itself"
  fi
  case_log_is_a_directory
  exit 0
fi

arch=$1
target=$(realpath "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The platform's own numbers: mips numbers the user signals 16 and 17.
case $arch in
  mips64el | mipsel) usr1=16 usr2=17 ;;
  *) usr1=10 usr2=12 ;;
esac
cpu=$(dpkg-architecture -A "$arch" -qDEB_TARGET_GNU_CPU)
case $cpu in
  i686) cpu=i386 ;;
  powerpc64le) cpu=ppc64le ;;
esac
emulator=qemu-$cpu-static
command -v "$emulator" >/dev/null || fail "$emulator is not installed (qemu-user-static)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [[ $target == *.deb ]]; then
  dpkg-deb -x "$target" "$scratch"
  binary=$scratch/usr/sbin/siglog
else
  binary=$target
fi

echo "== $arch: the installation texts in $(basename "$target")"
installs() { strings -a "$binary" | grep -oE '\(sigaction\([0-9]+,&sig,\(\(void \*\)0\)\)\) == 0' | sort -u; }
expected=$(printf '(sigaction(%s,&sig,((void *)0))) == 0\n' "$usr1" "$usr2" | sort -u)
found=$(installs)
echo "$found"
[[ $found == "$expected" ]] || fail "the installation texts should name $usr1 and $usr2 only"

# The report names the line of the check in this tree's source.
line=$(grep -n 'STARTUP_CHECK(outfile' "$here/src/service.cpp" | cut -d: -f1)
report="siglog: src/service.cpp:$line: main: Assertion \`outfile != ((void *)0)' failed."

# The cases, in a private mount namespace whose /tmp is a fresh tmpfs each
# time; this script runs itself again in there, as `--private`.
private() {
  if [[ $(id -u) == 0 ]]; then unshare -m "$@"; else unshare -rm "$@"; fi
}
private "$0" --private "$arch" "$binary" "$emulator" "$usr1" "$usr2" "$report"
echo "emulated $arch OK"
