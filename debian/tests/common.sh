# shellcheck shell=bash
# Sourced by the package's as-installed tests: they run as root on the
# testbed, where systemd is PID 1, in the source tree. Every wait is bounded.
set -euo pipefail

# shellcheck source=shell/common.sh
source shell/common.sh
# shellcheck source=packaging/checks/unit-checks.sh
source packaging/checks/unit-checks.sh

log() { cat /tmp/mylog.txt 2>/dev/null || true; }
prop() { systemctl show -p "$1" --value siglog.service; }
log_is() { [[ $(log) == "$1" ]]; }
# Until the log is exactly TEXT, at most 20 s.
wait_log() { wait_until 20 log_is "$1" || fail "the log holds \"$(log)\", not \"$1\""; }

# Leaves the testbed as the package's installation left it, for the next
# test: neither enabled nor running, its rotation's timer stopped, no log
# and no rotation of it, no failed state.
restore_testbed() {
  systemctl disable --now siglog.service 2>/dev/null || true
  systemctl stop siglog-rotate.timer 2>/dev/null || true
  systemctl reset-failed siglog.service 2>/dev/null || true
  rm -rf /tmp/mylog.txt /var/log/siglog/mylog.txt.*
}
