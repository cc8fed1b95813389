#!/usr/bin/env bash
# The checks of test-under-systemd.sh, which runs this in a private mount
# namespace: boots systemd in a container on an overlay of this machine's
# root, installs the package there and checks what an admin sees: the
# account, no enabling on install, `systemctl start` returning only once a
# signal is logged, the sandbox, failed starts that say why and stop, a
# restart after a stray signal, the installed README, removal and purge.
# Usage: checks-under-systemd.sh PACKAGE.deb SCRATCH_DIR MACHINE_NAME SOURCE_NAMES
#   SOURCE_NAMES: a file listing the source tree's files and directories, one a line
set -euo pipefail
deb=$1
scratch=$2
machine=$3
source_names=$4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { printf '== %s\n' "$*"; }

# --- The container -----------------------------------------------------------

# Mounts the overlay root at $scratch/root, boots it, and sets `leader` to
# the pid of its systemd; fails unless its boot ends running or degraded.
boot_container() {
  # First, and with -n: nspawn and mount(8) itself keep state under /run.
  mount -n -t tmpfs tmpfs /run
  mkdir -p "$scratch/layers" "$scratch/root"
  mount -t tmpfs tmpfs "$scratch/layers"
  mkdir "$scratch/layers/upper" "$scratch/layers/work"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$scratch/layers/upper,workdir=$scratch/layers/work" "$scratch/root"
  cp "$deb" "$scratch/root/root/siglog.deb"
  # An image made for containers may forbid maintainer scripts to start or
  # stop services (policy-rc.d); a real machine does not, and its removal is
  # one of the checks.
  rm -f "$scratch/root/usr/sbin/policy-rc.d"

  systemd-nspawn --boot --directory="$scratch/root" --machine="$machine" --register=no \
    --keep-unit --link-journal=no --private-network --console=passive \
    >"$scratch/console.log" 2>&1 </dev/null &
  nspawn=$!
  trap stop_container EXIT
  # Its init is the child of nspawn that runs systemd.
  leader=
  for _ in $(seq 300); do
    leader=$(pgrep -P "$nspawn" -x systemd || true)
    [[ -n $leader ]] && break
    sleep 0.1
  done
  [[ -n $leader ]] || { cat "$scratch/console.log"; fail "the container did not start"; }
  # Its manager answers once its private socket exists.
  for _ in $(seq 300); do
    inside test -S /run/systemd/private && break
    sleep 0.1
  done
  local state
  state=$(inside systemctl is-system-running --wait || true)
  [[ $state == running || $state == degraded ]] ||
    { tail -30 "$scratch/console.log"; fail "boot ended $state"; }
  echo "systemd $(inside systemctl --version | head -1 | cut -d' ' -f2) is $state"
}

# Ends the container: SIGTERM to nspawn, SIGKILL after 30 s.
stop_container() {
  kill -TERM "$nspawn" 2>/dev/null || return 0
  for _ in $(seq 300); do
    kill -0 "$nspawn" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$nspawn" 2>/dev/null || true
}

# Runs a command in the container, at most 60 s.
inside() { timeout 60 nsenter --target "$leader" --mount --uts --ipc --net --pid --root --wd -- "$@"; }

# --- What the checks read -----------------------------------------------------

log() { inside cat /tmp/mylog.txt 2>/dev/null || true; }
# Until the log is exactly TEXT, at most 5 s.
wait_log() {
  for _ in $(seq 100); do
    [[ $(log) == "$1" ]] && return 0
    sleep 0.05
  done
  return 1
}
prop() { inside systemctl show -p "$1" --value siglog.service; }
# Until COMMAND... succeeds, at most 20 s.
until_true() {
  for _ in $(seq 400); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
dpkg_in() { inside env DEBIAN_FRONTEND=noninteractive dpkg "$@" >/dev/null; }
# The journal's position now; `journal_since CURSOR` prints the unit's
# messages after it.
journal_cursor() { inside journalctl -n 1 -o export | sed -n 's/^__CURSOR=//p'; }
journal_since() { inside journalctl -u siglog.service --no-pager -o cat --after-cursor="$1"; }
# Starts the unit afresh: no log, no failed state, no start counted.
fresh_start() {
  inside rm -f /tmp/mylog.txt
  inside systemctl reset-failed siglog.service 2>/dev/null || true
  inside systemctl start siglog.service ||
    { inside journalctl -u siglog.service --no-pager | tail -20; fail "$1: the start failed"; }
}

# --- The checks ---------------------------------------------------------------

check_install() {
  step "install: the account exists, the unit is neither enabled nor running"
  dpkg_in -i /root/siglog.deb
  inside getent passwd siglog >/dev/null || fail "no account siglog"
  [[ $(inside systemctl is-enabled siglog.service || true) == disabled ]] || fail "enabled on install"
  [[ $(inside systemctl is-active siglog.service || true) == inactive ]] || fail "running on install"
}

check_start_then_signal() {
  step "20 times: systemctl start, then at once systemctl kill -s SIGUSR1"
  local i
  for i in $(seq 20); do
    fresh_start "try $i"
    inside systemctl kill -s SIGUSR1 siglog.service
    wait_log "Received signal 10" || fail "try $i: the log holds \"$(log)\""
    [[ $(prop NRestarts) == 0 ]] || fail "try $i: the service was restarted"
    if ((i < 20)); then inside systemctl stop siglog.service; fi
  done
  echo "20 of 20 logged, no restart"
}

check_running_process() {
  step "SIGUSR2, then the running process"
  inside systemctl kill -s SIGUSR2 siglog.service
  wait_log "Received signal 10
Received signal 12" || fail "no line for SIGUSR2: \"$(log)\""
  local proc_status
  proc_status=$(inside cat "/proc/$(prop MainPID)/status")
  field() { awk -v k="$1:" '$1 == k {print $2}' <<<"$proc_status"; }
  [[ $(field Uid) != 0 ]] || fail "runs as root"
  [[ $(field CapEff) == 0000000000000000 && $(field CapBnd) == 0000000000000000 ]] ||
    fail "has capabilities: CapEff $(field CapEff), CapBnd $(field CapBnd)"
  [[ $(field NoNewPrivs) == 1 ]] || fail "NoNewPrivs is $(field NoNewPrivs)"
  [[ $(field Seccomp) == 2 ]] || fail "no seccomp filter (Seccomp $(field Seccomp))"
  echo "uid $(field Uid), no capabilities, NoNewPrivs 1, seccomp filter"
  [[ $(inside stat -c %a /tmp/mylog.txt) == 644 ]] || fail "the log is not readable by others"
}

check_exposure() {
  step "systemd-analyze security"
  local exposure
  exposure=$(inside systemd-analyze security siglog.service --no-pager |
    sed -n 's/^→ Overall exposure level for siglog.service: \([0-9.]*\).*/\1/p')
  echo "exposure $exposure"
  if [[ -z $exposure ]] || ! awk -v e="$exposure" 'BEGIN {exit !(e <= 1.0)}'; then
    fail "exposure $exposure is above 1.0"
  fi
}

# A death by a signal that `systemctl stop` did not send restarts it, with a
# new process that logs; `systemctl stop` still stops it for good.
check_stray_signals() {
  local signal old new started elapsed
  running_again() {
    new=$(prop MainPID)
    [[ $new != 0 && $new != "$old" && $(prop ActiveState) == active ]]
  }
  for signal in SIGHUP SIGTERM; do
    step "systemctl kill -s $signal: running again with a new process, and logging"
    fresh_start "$signal"
    old=$(prop MainPID)
    started=$(date +%s%N)
    inside systemctl kill -s "$signal" siglog.service
    until_true running_again ||
      fail "$signal: not running again within 20 s (pid $old, now $new, $(prop ActiveState))"
    elapsed=$((($(date +%s%N) - started) / 1000000))
    [[ $(prop NRestarts) == 1 ]] || fail "$signal: $(prop NRestarts) restarts, not 1"
    inside systemctl kill -s SIGUSR1 siglog.service
    wait_log "Received signal 10" || fail "$signal: the new process logged \"$(log)\""
    echo "pid $old ended by $signal, pid $new ready and logging; seen running again after $elapsed ms"
  done

  step "systemctl stop ends it with result success, and for good"
  inside systemctl stop siglog.service
  [[ $(prop Result) == success && $(prop ActiveState) == inactive ]] ||
    fail "after stop: $(prop Result), $(prop ActiveState)"
}

# A log the service's account cannot append to: `systemctl start` fails, the
# journal has the report and one line naming the file, its type, owner and
# mode, the unit gives up after its start limit and stays failed, and once
# the file is removed it starts.
check_failed_starts() {
  local case make type mode cursor journal report explained tries burst
  burst=$(prop StartLimitBurst)
  # Failed, and no restart left: systemd counts the one its limit refused.
  gave_up() { [[ $(prop ActiveState) == failed && $(prop NRestarts) == "$burst" ]]; }
  # The journal may lag behind the unit's state: wait for each try's last line.
  journal_has_tries() {
    journal=$(journal_since "$cursor")
    (($(grep -c 'siglog-explain-abort' <<<"$journal") >= burst))
  }
  for case in "directory:mkdir -m 0755 /tmp/mylog.txt" \
              "regular file:install -m 0644 /dev/null /tmp/mylog.txt"; do
    type=${case%%:*}
    make=${case#*:}
    step "a log that is a root-owned $type: the start fails, says why, and stops"
    inside rm -rf /tmp/mylog.txt
    inside systemctl reset-failed siglog.service 2>/dev/null || true
    # shellcheck disable=SC2086 # $make is a command and its arguments
    inside $make
    mode=$(inside stat -c %04a /tmp/mylog.txt)
    cursor=$(journal_cursor)
    if inside systemctl start siglog.service 2>/dev/null; then
      fail "start succeeded with the log a root-owned $type"
    fi
    until_true gave_up ||
      fail "the unit did not give up: $(prop ActiveState) after $(prop NRestarts) restarts"
    until_true journal_has_tries || fail "fewer than $burst explanations in the journal: $journal"
    report=$(grep -m1 'Assertion' <<<"$journal" || true)
    [[ $report =~ ^siglog:\ src/service\.cpp:[0-9]+:\ main:\ Assertion\ \`outfile\ !=\ \(\(void\ \*\)0\)\'\ failed\.$ ]] ||
      fail "journal report: \"$report\""
    explained=$(grep -m1 'siglog-explain-abort' <<<"$journal" || true)
    [[ $explained == *"/tmp/mylog.txt is a $type owned by root (uid 0), mode $mode"*"remove it"*"systemctl reset-failed siglog.service"* ]] ||
      { echo "$journal"; fail "no journal line that names the file, its owner and the fix"; }
    echo "journal: $report"
    echo "journal: $explained"
    tries=$(grep -c 'Assertion' <<<"$journal")
    ((tries == burst)) || fail "$tries tries, not the start limit's $burst"
    echo "ended $(prop ActiveState) after $tries tries"

    inside rm -rf /tmp/mylog.txt
    inside systemctl reset-failed siglog.service
    inside systemctl start siglog.service || fail "no start after the $type was removed"
    inside systemctl kill -s SIGUSR1 siglog.service
    wait_log "Received signal 10" || fail "after the $type was removed, the log holds \"$(log)\""
    inside systemctl stop siglog.service
  done
}

# The installed README names nothing the package lacks: no file or directory
# of the source tree but what a user runs to build (and the maintainer's
# guide, which it says is in the source tree), and every siglog path it
# names is installed.
check_readme() {
  step "the installed README names nothing the package lacks"
  local readme shipped token missing=()
  readme=$(inside zcat /usr/share/doc/siglog/README.md.gz)
  shipped=$(inside dpkg -L siglog)
  while read -r token; do
    token=${token%.}
    case $token in
      build/* | docs/HACKING.md | packaging/build-deb | packaging/build-static | packaging/build-image | \
        src/service.cpp) continue ;;
      /*siglog*)
        inside test -e "$token" || missing+=("$token")
        continue ;;
    esac
    if grep -qxF -- "${token%/}" "$source_names" && ! grep -q -- "/${token%/}\$" <<<"$shipped"; then
      missing+=("$token")
    fi
  done < <(grep -oE '[A-Za-z0-9_.~/-]*[A-Za-z0-9_~/-]' <<<"$readme" | grep '[./-]' | sort -u)
  ((${#missing[@]} == 0)) || fail "the README names what the package lacks: ${missing[*]}"
  echo "every file it names is installed or built by the user"
}

check_remove() {
  step "dpkg -r stops the running service"
  fresh_start "before dpkg -r"
  dpkg_in -r siglog
  [[ $(inside systemctl is-active siglog.service || true) == inactive ]] || fail "still active after dpkg -r"
  if inside pgrep -x siglog >/dev/null; then fail "a siglog process runs after dpkg -r"; fi
}

check_purge() {
  step "dpkg -P after systemctl enable leaves no link"
  local link=/etc/systemd/system/multi-user.target.wants/siglog.service
  dpkg_in -i /root/siglog.deb
  inside systemctl enable siglog.service 2>/dev/null
  inside test -L "$link" || fail "enable made no link"
  dpkg_in -P siglog
  if inside test -e "$link" || inside test -L "$link"; then fail "a link is left after purge"; fi
}

step "boot systemd in a container"
boot_container
check_install
check_start_then_signal
check_running_process
check_exposure
check_stray_signals
check_failed_starts
check_readme
check_remove
check_purge
step "shut the container down"
stop_container
trap - EXIT
