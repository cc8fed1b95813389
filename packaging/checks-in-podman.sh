#!/usr/bin/env bash
# The container image's checks under podman, as whoever runs this: root, or
# the unprivileged account of a rootless podman. The image comes from an
# archive (podman save) and goes into a podman store of this run's own below
# DIR, which is emptied again at the end, however the checks end.
# Usage: checks-in-podman.sh ARCHIVE IMAGE DIR REPORT
#   IMAGE   the archive's image ID, which the loaded image must have
#   REPORT  the exact line a failed start writes, with its source line
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=packaging/podman-private.sh
source "$here/podman-private.sh"
archive=$1 image=$2 dir=$3 report=$4
# Who runs the checks, for the messages.
who=$( ((EUID == 0)) && echo root || echo rootless)
# podman's own messages (such as that no systemd runs the healthcheck's
# timer), shown only when a check fails.
podman_log=$dir/podman.log
# The named volume the log lives on, and the one the failed start uses.
volume=siglog-log bad_volume=siglog-foreign-log

podman_private_setup "$dir"
trap podman_private_teardown EXIT

step() { echo "-- $who: $*"; }
fail() {
  echo "FAIL ($who): $*" >&2
  echo "podman's messages:" >&2
  cat "$podman_log" >&2 || true
  exit 1
}
pm() { podman "$@" 2>>"$podman_log"; }

# log_lines: the log on the named volume, as the host sees it.
log_lines() {
  local mountpoint
  mountpoint=$(pm volume inspect --format '{{.Mountpoint}}' "$volume")
  cat "$mountpoint/mylog.txt" 2>/dev/null || true
}

# wait_healthy CONTAINER: runs the image's healthcheck until it passes; fails
# at once when the container has ended, and after ten seconds.
wait_healthy() {
  local deadline=$((SECONDS + 10))
  until pm healthcheck run "$1" >/dev/null; do
    if [[ $(pm inspect --format '{{.State.Running}}' "$1") != true ]]; then
      fail "$1 ended before it was healthy; its output: $(pm logs "$1" 2>&1)"
    fi
    ((SECONDS < deadline)) || fail "$1 is still not healthy after 10 s"
    sleep 0.05
  done
}

# send CONTAINER SIGNAL LINE: sends SIGNAL through podman kill, then waits
# (ten seconds at most) until LINE is the log's new last line.
send() {
  local before deadline=$((SECONDS + 10))
  before=$(log_lines)
  pm kill --signal "$2" "$1" >/dev/null
  until [[ $(log_lines) != "$before" ]]; do
    ((SECONDS < deadline)) || fail "no line in the log 10 s after $2 to $1"
    sleep 0.02
  done
  [[ $(log_lines) == "${before:+$before$'\n'}$3" ]] ||
    fail "after $2 the log is not what it was and \"$3\": $(log_lines)"
}

# stop_timed CONTAINER: podman stop, which must end it by SIGTERM (143)
# within 2 s, without falling back to SIGKILL.
stop_timed() {
  local start ms status
  start=$(date +%s%N)
  podman stop "$1" >/dev/null 2>"$dir/stop.err" || fail "podman stop $1: $(cat "$dir/stop.err")"
  ms=$((($(date +%s%N) - start) / 1000000))
  status=$(pm inspect --format '{{.State.ExitCode}}' "$1")
  echo "   stopped in $ms ms, status $status"
  ! grep -q SIGKILL "$dir/stop.err" || fail "podman stop fell back to SIGKILL: $(cat "$dir/stop.err")"
  ((status == 143)) || fail "exit status $status after podman stop, not 143 (SIGTERM)"
  ((ms < 2000)) || fail "podman stop took $ms ms"
}

step "the image loads with the ID it was built with"
pm load --quiet --input "$archive" >/dev/null
[[ $(pm image inspect --format '{{.Id}}' "$image") == "$image" ]] ||
  fail "no image $image in $archive"

step "nothing in the image but the two programs, the init and the licences (no shell)"
pm create --name contents "$image" >/dev/null
pm export contents | tar -tvf - --numeric-owner | awk '{print $1, $2, $6}' >"$dir/contents"
pm rm contents >/dev/null
diff -u - "$dir/contents" <<'LIST' || fail "the image holds other files, or other owners or modes"
drwxrwxrwt 65534/65534 tmp/
drwxr-xr-x 0/0 usr/
drwxr-xr-x 0/0 usr/bin/
-rwxr-xr-x 0/0 usr/bin/tini
drwxr-xr-x 0/0 usr/libexec/
drwxr-xr-x 0/0 usr/libexec/siglog/
-rwxr-xr-x 0/0 usr/libexec/siglog/siglog-ready
drwxr-xr-x 0/0 usr/sbin/
-rwxr-xr-x 0/0 usr/sbin/siglog
drwxr-xr-x 0/0 usr/share/
drwxr-xr-x 0/0 usr/share/doc/
drwxr-xr-x 0/0 usr/share/doc/libc6/
-rw-r--r-- 0/0 usr/share/doc/libc6/copyright
drwxr-xr-x 0/0 usr/share/doc/siglog/
-rw-r--r-- 0/0 usr/share/doc/siglog/copyright
drwxr-xr-x 0/0 usr/share/doc/tini/
-rw-r--r-- 0/0 usr/share/doc/tini/copyright
LIST

step "on a fresh named volume, as the default account: ready by the healthcheck, both lines in order"
pm run --detach --name main --volume "$volume:/tmp" "$image" >/dev/null
wait_healthy main
send main USR1 "Received signal 10"
send main USR2 "Received signal 12"

step "podman stop ends it by SIGTERM at once"
stop_timed main

step "started again, it appends to the same log"
pm start main >/dev/null
wait_healthy main
send main USR1 "Received signal 10"
stop_timed main

step "read-only, no capabilities, uid 65534, no new privileges, the log on the volume"
pm run --detach --name hardened --read-only --cap-drop=all --user 65534 \
  --security-opt no-new-privileges --volume "$volume:/tmp" "$image" >/dev/null
wait_healthy hardened
send hardened USR2 "Received signal 12"
stop_timed hardened

step "a log it may not open (root's, on the volume): the report in podman logs, SIGABRT's status"
pm run --detach --name by-root --user 0 --volume "$bad_volume:/tmp" "$image" >/dev/null
wait_healthy by-root
stop_timed by-root
status=0
pm run --name foreign --volume "$bad_volume:/tmp" "$image" >/dev/null 2>&1 || status=$?
((status == 134)) || fail "exit status $status with root's log, not 134 (SIGABRT)"
logs=$(podman logs foreign 2>&1)
[[ $logs == "$report" ]] || fail "podman logs shows \"$logs\", not \"$report\""

echo "-- $who: all checks passed"
