#!/usr/bin/env bash
# Runs siglog-ready, the container image's readiness check, against copies of
# /proc made for each case: a process directory per entry, each with a status
# file of the fields the check reads. The bits of SIGUSR1 and SIGUSR2 are
# this machine's (bash's kill -l), as the check is built for it.
# Usage: check_ready.sh SIGLOG_READY
set -uo pipefail
ready=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
usr1=$((1 << ($(kill -l USR1) - 1)))
usr2=$((1 << ($(kill -l USR2) - 1)))
# Other bits besides, as a real mask has them (SIGINT, SIGCHLD, bit 63).
others=$(((1 << 1) | (1 << 16) | (1 << 63)))

# process DIR PID NAME STATE MASK: DIR/PID/status for one process; MASK
# "none" leaves the SigCgt line out.
process() {
  mkdir -p "$1/$2"
  {
    printf 'Name:\t%s\nUmask:\t0022\nState:\t%s\nPid:\t%s\n' "$3" "$4" "$2"
    printf 'SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n'
    [[ $5 == none ]] || printf 'SigCgt:\t%016x\n' "$5"
    printf 'Cpus_allowed:\tffff\n'
  } >"$1/$2/status"
}

# One case a line: name | the processes (PID:NAME:STATE:MASK, by spaces) |
# the exit status expected.
cases="
ready                     | 1:tini:S:$others 2:siglog:S:$((usr1 | usr2 | others))   | 0
ready while running       | 2:siglog:R:$((usr1 | usr2))                             | 0
no handler yet            | 1:tini:S:$others 2:siglog:S:0                            | 1
only SIGUSR1 caught       | 2:siglog:S:$((usr1 | others))                           | 1
only SIGUSR2 caught       | 2:siglog:S:$((usr2 | others))                           | 1
no SigCgt line            | 2:siglog:S:none                                          | 1
ended, not yet reaped     | 1:tini:S:$others 2:siglog:Z:$((usr1 | usr2))            | 1
no siglog at all          | 1:tini:S:$((usr1 | usr2))                                | 1
a name siglog begins      | 3:siglog-ready:R:$((usr1 | usr2))                        | 1
a second siglog is ready  | 2:siglog:S:0 7:siglog:S:$((usr1 | usr2))                | 0
not a process directory   | self:siglog:S:$((usr1 | usr2))                           | 1
"

failed=0
n=0
while IFS='|' read -r name processes expected; do
  [[ -n $name ]] || continue
  read -r name <<<"$name"  # without the padding around it
  read -r expected <<<"$expected"
  n=$((n + 1))
  proc=$scratch/$n
  mkdir -p "$proc"
  for entry in $processes; do
    IFS=: read -r pid pname state mask <<<"$entry"
    process "$proc" "$pid" "$pname" "$state" "$mask"
  done
  status=0
  "$ready" "$proc" >"$scratch/out" 2>"$scratch/err" || status=$?
  if ((status != expected)); then
    echo "FAIL: $name: exit status $status, not $expected ($(cat "$scratch/err"))"
    failed=1
  elif [[ -s $scratch/out ]] || { ((status == 0)) && [[ -s $scratch/err ]]; } ||
    { ((status != 0)) && [[ ! -s $scratch/err ]]; }; then
    echo "FAIL: $name: wrote to stdout, or to stderr when ready, or said nothing when not"
    failed=1
  fi
done <<<"$cases"

status=0
"$ready" "$scratch/missing" 2>"$scratch/err" || status=$?
if ((status != 1)) || ! grep -q 'No such file or directory' "$scratch/err"; then
  echo "FAIL: no /proc to read: exit status $status, $(cat "$scratch/err")"
  failed=1
fi
((failed)) || echo "siglog-ready: all cases passed"
exit $failed
