#!/usr/bin/env bash
# The checks of test-under-systemd.sh, which runs this in a private mount
# namespace: boots systemd in a container on an overlay of this machine's
# root (or of ROOT), installs the package there and checks what an admin sees: the
# account, no enabling on install, `systemctl start` returning only once a
# signal is logged, the sandbox, failed starts that say why and stop (a
# FIFO for a log too), stray signals and restarts while user signals keep
# coming, rotation by the packaged logrotate example, the installed README,
# removal and purge.
# Usage: checks-under-systemd.sh PACKAGE.deb SCRATCH_DIR MACHINE_NAME SOURCE_NAMES [ROOT]
#   SOURCE_NAMES: a file listing the source tree's files and directories, one a line
#   ROOT: the tree the container's overlay lies on (default /, this machine's)
set -euo pipefail
deb=$1
scratch=$2
machine=$3
source_names=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lower=${5:-/}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { printf '== %s\n' "$*"; }
# shellcheck source=packaging/unit-checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/unit-checks.sh"

# --- The container -----------------------------------------------------------

# The container's cgroups as the booted systemd's release has them: from 256
# on (Debian 13's 257), systemd deprecates the legacy hierarchies, and on
# this machine's hybrid layout 257 now and then fails to spawn a unit's
# process ("Failed to spawn executor: No such file or directory"); so it gets
# the unified hierarchy alone, as Debian 13 boots with. An older systemd
# gets this machine's layout.
choose_cgroup_layout() {
  local shared version
  shared=$(find "$lower/usr/lib" -maxdepth 3 -path '*/systemd/libsystemd-shared-*.so' -print -quit)
  version=${shared##*-}
  version=${version%%[!0-9]*}
  if [[ -n $version ]] && ((version >= 256)); then
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
  fi
}

# Mounts the overlay root at $scratch/root, boots it, and sets `leader` to
# the pid of its systemd; fails unless its boot ends running or degraded.
boot_container() {
  # First, and with -n: nspawn and mount(8) itself keep state under /run.
  mount -n -t tmpfs tmpfs /run
  mkdir -p "$scratch/layers" "$scratch/root"
  mount -t tmpfs tmpfs "$scratch/layers"
  mkdir "$scratch/layers/upper" "$scratch/layers/work"
  mount -t overlay overlay \
    -o "lowerdir=$lower,upperdir=$scratch/layers/upper,workdir=$scratch/layers/work" "$scratch/root"
  cp "$deb" "$scratch/root/root/siglog.deb"
  # An image made for containers may forbid maintainer scripts to start or
  # stop services (policy-rc.d); a real machine does not, and its removal is
  # one of the checks.
  rm -f "$scratch/root/usr/sbin/policy-rc.d"

  choose_cgroup_layout
  systemd-nspawn --boot --directory="$scratch/root" --machine="$machine" --register=no \
    --keep-unit --link-journal=no --private-network --console=passive \
    >"$scratch/console.log" 2>&1 </dev/null &
  nspawn=$!
  # For test-under-systemd.sh, which ends it by this pid if the checks cannot.
  echo "$nspawn" >"$scratch/nspawn.pid"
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
# Until the log has N lines, at most 5 s.
wait_lines() {
  for _ in $(seq 100); do
    (($(log | wc -l) == $1)) && return 0
    sleep 0.05
  done
  return 1
}
prop() { inside systemctl show -p "$1" --value siglog.service; }
# Until COMMAND... succeeds, at most 20 s (LIMIT_S seconds when set).
until_true() {
  for _ in $(seq $((${LIMIT_S:-20} * 20))); do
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
  step "20 times: systemctl start, then at once systemctl kill --kill-who=main -s SIGUSR1"
  local i
  for i in $(seq 20); do
    fresh_start "try $i"
    inside systemctl kill --kill-who=main -s SIGUSR1 siglog.service
    wait_log "Received signal 10" || fail "try $i: the log holds \"$(log)\""
    [[ $(prop NRestarts) == 0 ]] || fail "try $i: the service was restarted"
    if ((i < 20)); then inside systemctl stop siglog.service; fi
  done
  echo "20 of 20 logged, no restart"
}

check_running_process() {
  step "SIGUSR2, then the running process"
  inside systemctl kill --kill-who=main -s SIGUSR2 siglog.service
  wait_log "Received signal 10
Received signal 12" || fail "no line for SIGUSR2: \"$(log)\""
  check_sandbox "$(inside cat "/proc/$(prop MainPID)/status")"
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

# Age-based cleaning of /tmp passes the running service's log by: with every
# file of /tmp aged after a second (a shadowing /etc/tmpfiles.d/tmp.conf; the
# age counts from the latest of the access, change and modification times,
# so back-dating with touch ages nothing), a clean that removes a file
# touched after the log leaves the log, and the service's descriptor still
# names it. Without the package's entry, the same clean removes the log.
check_aging() {
  local pid probe=/tmp/siglog-aging-probe
  log_descriptor() { inside find "/proc/$pid/fd" -lname '/tmp/mylog.txt*' -printf '%l\n'; }
  cleaned() {
    inside systemd-tmpfiles --clean
    ! inside test -e "$probe"
  }
  step "systemd-tmpfiles --clean with a 1 s age: the log stays, and the service's descriptor names it"
  # A service still running would keep the removed log of fresh_start open.
  inside systemctl stop siglog.service
  fresh_start "aging"
  pid=$(prop MainPID)
  inside systemctl kill --kill-who=main -s SIGUSR1 siglog.service
  wait_log "Received signal 10" || fail "aging: the log holds \"$(log)\""
  inside sh -c "echo 'q /tmp 1777 root root 1s' >/etc/tmpfiles.d/tmp.conf && : >$probe"
  until_true cleaned || fail "aging: $probe is still there after 20 s of cleaning"
  inside test -f /tmp/mylog.txt || fail "aging: the clean removed the log"
  [[ $(log_descriptor) == /tmp/mylog.txt ]] || fail "aging: the service's log is \"$(log_descriptor)\""
  inside systemctl kill --kill-who=main -s SIGUSR2 siglog.service
  wait_log "Received signal 10
Received signal 12" || fail "aging: after the clean the log holds \"$(log)\""
  echo "the probe aged away, the log stayed, $(log_descriptor) open in pid $pid"

  step "the same clean without the package's tmpfiles.d entry removes the log"
  inside mv /usr/lib/tmpfiles.d/siglog.conf /root/siglog-tmpfiles.conf
  inside touch "$probe"
  until_true cleaned || fail "aging: $probe is still there after 20 s of cleaning"
  if inside test -e /tmp/mylog.txt; then fail "aging: the log stayed without the entry"; fi
  [[ $(log_descriptor) == "/tmp/mylog.txt (deleted)" ]] ||
    fail "aging: without the entry the service's log is \"$(log_descriptor)\""
  echo "removed; the service writes into $(log_descriptor)"
  inside mv /root/siglog-tmpfiles.conf /usr/lib/tmpfiles.d/siglog.conf
  inside rm /etc/tmpfiles.d/tmp.conf
  inside systemctl stop siglog.service
}

# SIGTERM from kill(1) ends the service: it is restarted, with a new process
# that logs. A stray SIGHUP does nothing: the unit starts it ignored.
# `systemctl stop` still stops it for good.
check_stray_signals() {
  local old new started elapsed
  running_again() {
    new=$(prop MainPID)
    [[ $new != 0 && $new != "$old" && $(prop ActiveState) == active ]]
  }
  step "kill -TERM of the MainPID: running again with a new process, and logging"
  fresh_start SIGTERM
  old=$(prop MainPID)
  started=$(date +%s%N)
  inside kill -TERM "$old"
  until_true running_again ||
    fail "SIGTERM: not running again within 20 s (pid $old, now $new, $(prop ActiveState))"
  elapsed=$((($(date +%s%N) - started) / 1000000))
  [[ $(prop NRestarts) == 1 ]] || fail "SIGTERM: $(prop NRestarts) restarts, not 1"
  inside systemctl kill --kill-who=main -s SIGUSR1 siglog.service
  wait_log "Received signal 10" || fail "SIGTERM: the new process logged \"$(log)\""
  echo "pid $old ended by SIGTERM, pid $new ready and logging; seen running again after $elapsed ms"

  step "systemctl kill --kill-who=main -s SIGHUP: the same process goes on logging"
  inside systemctl kill --kill-who=main -s SIGHUP siglog.service
  inside systemctl kill --kill-who=main -s SIGUSR1 siglog.service
  wait_log "Received signal 10
Received signal 10" || fail "SIGHUP: the log holds \"$(log)\""
  [[ $(prop MainPID) == "$new" && $(prop NRestarts) == 1 ]] ||
    fail "SIGHUP: pid $new is now $(prop MainPID), $(prop NRestarts) restarts"
  echo "pid $new still running and logging"

  step "systemctl stop ends it with result success, and for good"
  inside systemctl stop siglog.service
  [[ $(prop Result) == success && $(prop ActiveState) == inactive ]] ||
    fail "after stop: $(prop Result), $(prop ActiveState)"
}

# Runs traffic-under-systemd.sh in the container: prints how many user
# signals the sender took.
traffic() { inside /root/traffic-under-systemd.sh "$@"; }

# While a sender sends SIGUSR1 every INTERVAL, a restart cause after a
# second: afterwards the unit is active (it never gave up), a user signal is
# logged, no line is there twice, and a stray SIGHUP cost nothing. Prints
# what the cause cost.
traffic_case() {
  local sender=$1 cause=$2 interval=$3 what="$1 sender, $2, every $3 s"
  local pid cursor taken logged journal killed
  inside systemctl stop siglog.service
  fresh_start "$what"
  pid=$(prop MainPID)
  cursor=$(journal_cursor)
  taken=$(traffic "$sender" "$cause" "$interval" 3)
  active() { [[ $(prop ActiveState) == active ]]; }
  if ! until_true active; then
    journal_since "$cursor" | grep -v 'Sent signal SIGUSR1 to main process' | tail -30
    fail "$what: $(prop ActiveState) 20 s after the traffic ended"
  fi
  logged=$(log | wc -l)
  journal=$(journal_since "$cursor")
  if grep -q 'start-limit-hit' <<<"$journal"; then
    echo "$journal" | tail -20
    fail "$what: the unit gave up on the way"
  fi
  ((logged <= taken)) || fail "$what: $logged lines for $taken user signals"
  if [[ $cause == hup ]]; then
    ((logged == taken)) || fail "$what: $logged lines for $taken user signals"
    [[ $(prop MainPID) == "$pid" ]] || fail "$what: pid $pid is now $(prop MainPID)"
  fi
  inside systemctl kill --kill-who=main -s SIGUSR1 siglog.service
  wait_lines $((logged + 1)) || fail "$what: the signal after the traffic was not logged"
  killed=$(grep -c 'code=killed, status=[0-9]*/USR' <<<"$journal" || true)
  printf '%-5s %-8s %5s s  %4d sent  %4d logged  %4d lost  %3d starts ended by a user signal\n' \
    "$sender" "$cause" "$interval" "$taken" "$logged" $((taken - logged)) "$killed"
}

# The table of senders and restart causes while user signals keep coming,
# every 50 ms and every 10 ms.
check_traffic() {
  step "restart causes while a sender sends SIGUSR1 every 50 ms and every 10 ms"
  cp "$here/traffic-under-systemd.sh" "$scratch/root/root/"
  local interval sender cause
  for interval in 0.05 0.01; do
    for sender in all main pid; do
      for cause in hup restart term; do
        traffic_case "$sender" "$cause" "$interval"
      done
    done
  done
  inside systemctl stop siglog.service
}

# The journal helper after each stop can itself be ended by a user signal
# sent to every process of the unit, before its signals are ignored; its
# second run must then keep the start off the start limit. Here a drop-in
# makes every start one that a user signal ends before any handler (the
# service's command replaced by a shell that sends itself SIGUSR1), and the
# helper's first run end the same way: more starts than the limit allows
# must go by without the unit giving up.
check_first_helper_killed() {
  step "starts ended by a user signal, the journal helper too: its second run keeps the limit"
  local dropin=/run/systemd/system/siglog.service.d second burst cursor killer
  second=$(inside grep -h '^ExecStopPost=.*--forgive-only' "$(prop FragmentPath)") ||
    fail "the unit has no second run of the journal helper"
  killer="/bin/sh -c 'echo \$\$0 ran; kill -USR1 \$\$\$\$'"
  inside mkdir -p "$dropin"
  printf '[Service]\nExecStart=\nExecStart=%s\nExecStartPost=\nExecStopPost=\nExecStopPost=-%s\n%s\n' \
    "$killer start" "$killer first-helper" "$second" | inside tee "$dropin/killed-by-usr1.conf" >/dev/null
  inside systemctl daemon-reload
  burst=$(prop StartLimitBurst)
  inside systemctl reset-failed siglog.service 2>/dev/null || true
  cursor=$(journal_cursor)
  inside systemctl start --no-block siglog.service
  # Both ended by SIGUSR1, start after start, or the unit gave up.
  ended() { journal_since "$cursor" | grep -c "$1 exited, code=killed, status=10/USR1" || true; }
  settled() { (($(ended 'Main process') >= burst + 2)) || [[ $(prop ActiveState) == failed ]]; }
  until_true settled || fail "no $((burst + 2)) starts within 20 s: $(prop ActiveState)"
  [[ $(prop ActiveState) != failed ]] ||
    fail "the unit gave up ($(prop Result)) after $(ended 'Main process') starts ended by SIGUSR1"
  (($(journal_since "$cursor" | grep -c '^first-helper ran$') >= burst)) ||
    fail "the drop-in's first helper did not run"
  inside systemctl stop siglog.service
  inside rm -r "$dropin"
  inside systemctl daemon-reload
  echo "$(ended 'Main process') starts ended by SIGUSR1, the first helper each time: the limit of $burst never hit"
}

# A log the service's account cannot append to: `systemctl start` fails, the
# journal has the report and one line naming the file, its type, owner and
# mode, the unit gives up after its start limit and stays failed, and once
# the file is removed it starts.
check_failed_starts() {
  local case make type mode cursor journal tries burst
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
    abort_explained "$journal" "$type" "$mode" ||
      { echo "$journal"; fail "no report of the failed open and line that names the file, its owner and the fix"; }
    tries=$(grep -c 'Assertion' <<<"$journal")
    ((tries == burst)) || fail "$tries tries, not the start limit's $burst"
    echo "ended $(prop ActiveState) after $tries tries"

    inside rm -rf /tmp/mylog.txt
    inside systemctl reset-failed siglog.service
    inside systemctl start siglog.service || fail "no start after the $type was removed"
    inside systemctl kill --kill-who=main -s SIGUSR1 siglog.service
    wait_log "Received signal 10" || fail "after the $type was removed, the log holds \"$(log)\""
    inside systemctl stop siglog.service
  done
}

# A FIFO for a log: each start hangs in the open until the readiness check
# gives up after five seconds. The unit still gives up within its start
# limit, and the journal names the FIFO.
check_fifo_log() {
  local cursor started elapsed journal explained burst
  burst=$(prop StartLimitBurst)
  step "a log that is a FIFO: each start waits out the readiness check, and the unit gives up"
  inside rm -f /tmp/mylog.txt
  inside systemctl reset-failed siglog.service 2>/dev/null || true
  inside mkfifo -m 0666 /tmp/mylog.txt
  cursor=$(journal_cursor)
  started=$(date +%s)
  if inside systemctl start siglog.service 2>/dev/null; then
    fail "start succeeded with a FIFO for a log"
  fi
  failed() { [[ $(prop ActiveState) == failed ]]; }
  LIMIT_S=60 until_true failed || fail "not failed after 60 s: $(prop ActiveState)"
  elapsed=$(($(date +%s) - started))
  journal=$(journal_since "$cursor")
  explained=$(grep -c '/tmp/mylog.txt is a fifo owned by root (uid 0), mode 0666' <<<"$journal" || true)
  # On a busy machine systemd 252 may fail to move a helper into the unit's
  # cgroup (status 219/CGROUP), and that try then goes without its line.
  ((explained >= 1)) || { echo "$journal" | tail -20; fail "no explanation names the FIFO"; }
  echo "failed after $elapsed s and $burst tries, $explained of them explained:"
  grep -m1 'is a fifo' <<<"$journal"
  inside rm -f /tmp/mylog.txt
  inside systemctl reset-failed siglog.service
}

# The packaged logrotate example, as the manual gives it: `logrotate -f`
# four times while user signals keep coming loses no line and adds none, and
# the service is the same process throughout.
check_logrotate() {
  local example=/usr/share/doc/siglog/examples/siglog.logrotate pid taken rotated logged
  step "the logrotate example, as the manual gives it, run 4 times while SIGUSR1 comes every 50 ms"
  [[ $(inside sed -n '/^\/tmp\/mylog.txt {$/,/^}$/p' "$example") == \
     "$(inside zcat /usr/share/man/man8/siglog.8.gz | sed -n '/^\/tmp\/mylog.txt {$/,/^}$/p')" ]] ||
    fail "the manual's stanza is not the packaged example's"
  inside cp "$example" /etc/logrotate.d/siglog
  fresh_start "before logrotate"
  pid=$(prop MainPID)
  cp "$here/traffic-under-systemd.sh" "$scratch/root/root/"
  traffic all none 0.05 5 >"$scratch/taken" &
  local sending=$!
  for _ in 1 2 3 4; do
    sleep 1
    inside logrotate -f /etc/logrotate.d/siglog || fail "logrotate failed"
  done
  wait "$sending"
  taken=$(cat "$scratch/taken")
  wait_lines_total() {
    logged=$(inside sh -c 'zcat -f /tmp/mylog.txt /tmp/mylog.txt.*' | grep -c '^Received signal 10$')
    ((logged == taken))
  }
  until_true wait_lines_total || fail "$logged lines in the log and its rotations for $taken user signals"
  rotated=$(inside sh -c 'ls /tmp/mylog.txt.* | wc -l')
  ((rotated == 4)) || fail "$rotated rotated files, not 4"
  [[ $(prop MainPID) == "$pid" && $(prop NRestarts) == 0 ]] ||
    fail "pid $pid is now $(prop MainPID), $(prop NRestarts) restarts"
  echo "$taken sent, $logged lines in the log and its 4 rotations, pid $pid throughout"
  inside systemctl stop siglog.service
  inside sh -c 'rm -f /etc/logrotate.d/siglog /tmp/mylog.txt.*'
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
check_aging
check_stray_signals
check_traffic
check_first_helper_killed
check_failed_starts
check_fifo_log
check_logrotate
check_readme
check_remove
check_purge
step "shut the container down"
stop_container
trap - EXIT
