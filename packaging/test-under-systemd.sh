#!/usr/bin/env bash
# Installs a built siglog .deb under a real systemd and checks what an admin
# sees: the account, no enabling on install, `systemctl start` returning only
# once a signal is logged, the sandbox, a failed start, removal and purge.
#
# systemd runs in a container (systemd-nspawn --boot) on a throwaway
# copy-on-write overlay of this machine's own root; the overlay's upper layer
# and /run are tmpfs in a private mount namespace, so nothing is written to
# the machine and no image is downloaded. Every step is bounded in time.
# Needs root and systemd-nspawn (systemd-container); skipped otherwise.
# Usage: test-under-systemd.sh PACKAGE.deb
set -euo pipefail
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

# After the namespace is gone: nothing of the test may be left.
run_before=$(find /run -xdev 2>/dev/null | sort)
leftovers() {
  local found=0
  if [[ $(find /run -xdev 2>/dev/null | sort) != "$run_before" ]]; then
    echo "LEFT BEHIND: a change in the machine's /run" >&2
    found=1
  fi
  if pgrep -f -- "--machine=$machine" >/dev/null; then
    echo "LEFT BEHIND: a process of the container" >&2
    found=1
  fi
  if grep -qF "$scratch" /proc/self/mountinfo; then
    echo "LEFT BEHIND: a mount below $scratch" >&2
    found=1
  fi
  return $found
}
cleanup() {
  pkill -KILL -f -- "--machine=$machine" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Everything below runs in a private mount namespace; its mounts end with it.
export deb scratch machine
status=0
timeout 600 unshare --mount --propagation private bash -euo pipefail -c '
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf "== %s\n" "$*"; }

# First, and with -n: nspawn and mount(8) itself keep state under /run.
mount -n -t tmpfs tmpfs /run
mkdir -p "$scratch/layers" "$scratch/root"
mount -t tmpfs tmpfs "$scratch/layers"
mkdir "$scratch/layers/upper" "$scratch/layers/work"
mount -t overlay overlay \
  -o "lowerdir=/,upperdir=$scratch/layers/upper,workdir=$scratch/layers/work" "$scratch/root"
cp "$deb" "$scratch/root/root/siglog.deb"
# An image made for containers may forbid maintainer scripts to start or stop
# services (policy-rc.d); a real machine does not, and its removal is the test.
rm -f "$scratch/root/usr/sbin/policy-rc.d"

step "boot systemd in a container"
systemd-nspawn --boot --directory="$scratch/root" --machine="$machine" --register=no \
  --keep-unit --link-journal=no --private-network --console=passive \
  >"$scratch/console.log" 2>&1 </dev/null &
nspawn=$!
# Its init is the child of nspawn that runs systemd.
stop_container() {
  kill -TERM "$nspawn" 2>/dev/null || return 0
  for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$nspawn" 2>/dev/null || true
}
trap stop_container EXIT
leader=
for _ in $(seq 300); do
  leader=$(pgrep -P "$nspawn" -x systemd || true)
  [[ -n $leader ]] && break
  sleep 0.1
done
[[ -n $leader ]] || { cat "$scratch/console.log"; fail "the container did not start"; }
inside() { timeout 60 nsenter --target "$leader" --mount --uts --ipc --net --pid --root --wd -- "$@"; }
# Its manager answers once its private socket exists.
for _ in $(seq 300); do
  inside test -S /run/systemd/private && break
  sleep 0.1
done
state=$(inside systemctl is-system-running --wait || true)
[[ $state == running || $state == degraded ]] || { tail -30 "$scratch/console.log"; fail "boot ended $state"; }
echo "systemd $(inside systemctl --version | head -1 | cut -d" " -f2) is $state"

log() { inside cat /tmp/mylog.txt 2>/dev/null || true; }
wait_log() {  # wait_log TEXT: until the log is exactly TEXT, at most 5 s
  for _ in $(seq 100); do [[ $(log) == "$1" ]] && return 0; sleep 0.05; done
  return 1
}
prop() { inside systemctl show -p "$1" --value siglog.service; }

step "install: the account exists, the unit is neither enabled nor running"
inside env DEBIAN_FRONTEND=noninteractive dpkg -i /root/siglog.deb >/dev/null
inside getent passwd siglog >/dev/null || fail "no account siglog"
[[ $(inside systemctl is-enabled siglog.service || true) == disabled ]] || fail "enabled on install"
[[ $(inside systemctl is-active siglog.service || true) == inactive ]] || fail "running on install"

step "20 times: systemctl start, then at once systemctl kill -s SIGUSR1"
for i in $(seq 20); do
  inside rm -f /tmp/mylog.txt
  inside systemctl start siglog.service ||
    { inside journalctl -u siglog.service --no-pager | tail -20; fail "start $i failed"; }
  inside systemctl kill -s SIGUSR1 siglog.service
  wait_log "Received signal 10" || fail "try $i: the log holds \"$(log)\""
  [[ $(prop NRestarts) == 0 ]] || fail "try $i: the service was restarted"
  if ((i < 20)); then inside systemctl stop siglog.service; fi
done
echo "20 of 20 logged, no restart"

step "SIGUSR2, then the running process"
inside systemctl kill -s SIGUSR2 siglog.service
wait_log "Received signal 10
Received signal 12" || fail "no line for SIGUSR2: \"$(log)\""
pid=$(prop MainPID)
status=$(inside cat "/proc/$pid/status")
field() { awk -v k="$1:" "\$1 == k {print \$2}" <<<"$status"; }
[[ $(field Uid) != 0 ]] || fail "runs as root"
[[ $(field CapEff) == 0000000000000000 && $(field CapBnd) == 0000000000000000 ]] ||
  fail "has capabilities: CapEff $(field CapEff), CapBnd $(field CapBnd)"
[[ $(field NoNewPrivs) == 1 ]] || fail "NoNewPrivs is $(field NoNewPrivs)"
[[ $(field Seccomp) == 2 ]] || fail "no seccomp filter (Seccomp $(field Seccomp))"
echo "uid $(field Uid), no capabilities, NoNewPrivs 1, seccomp filter"
[[ $(inside stat -c %a /tmp/mylog.txt) == 644 ]] || fail "the log is not readable by others"

step "systemd-analyze security"
exposure=$(inside systemd-analyze security siglog.service --no-pager | sed -n "s/^→ Overall exposure level for siglog.service: \([0-9.]*\).*/\1/p")
echo "exposure $exposure"
[[ -n $exposure ]] && awk -v e="$exposure" "BEGIN {exit !(e <= 1.0)}" || fail "exposure $exposure is above 1.0"

step "systemctl stop ends it with result success"
inside systemctl stop siglog.service
[[ $(prop Result) == success && $(prop ActiveState) == inactive ]] ||
  fail "after stop: $(prop Result), $(prop ActiveState)"

step "a start that cannot succeed fails systemctl start, with the report in the journal"
inside rm -f /tmp/mylog.txt
inside mkdir /tmp/mylog.txt
if inside systemctl start siglog.service 2>/dev/null; then fail "start succeeded with the log a directory"; fi
report=$(inside journalctl -u siglog.service --no-pager -o cat | grep -m1 "Assertion" || true)
[[ $report =~ ^siglog:\ src/service\.cpp:[0-9]+:\ main:\ Assertion\ \`outfile\ !=\ \(\(void\ \*\)0\)\'"'"'\ failed\.$ ]] ||
  fail "journal report: \"$report\""
echo "journal: $report"
inside systemctl stop siglog.service
inside systemctl reset-failed siglog.service 2>/dev/null || true  # gone already once stopped
inside rmdir /tmp/mylog.txt

step "dpkg -r stops the running service"
inside systemctl start siglog.service
inside env DEBIAN_FRONTEND=noninteractive dpkg -r siglog >/dev/null
[[ $(inside systemctl is-active siglog.service || true) == inactive ]] || fail "still active after dpkg -r"
if inside pgrep -x siglog >/dev/null; then fail "a siglog process runs after dpkg -r"; fi

step "dpkg -P after systemctl enable leaves no link"
inside env DEBIAN_FRONTEND=noninteractive dpkg -i /root/siglog.deb >/dev/null
inside systemctl enable siglog.service 2>/dev/null
inside test -L /etc/systemd/system/multi-user.target.wants/siglog.service || fail "enable made no link"
inside env DEBIAN_FRONTEND=noninteractive dpkg -P siglog >/dev/null
if inside test -e /etc/systemd/system/multi-user.target.wants/siglog.service ||
   inside test -L /etc/systemd/system/multi-user.target.wants/siglog.service; then
  fail "a link is left after purge"
fi

step "shut the container down"
stop_container
trap - EXIT
' || status=$?
leftovers || status=1
if ((status == 0)); then echo "systemd test OK"; else echo "systemd test FAILED"; fi
exit $status
