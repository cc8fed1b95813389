# shellcheck shell=bash
# What the installed unit must show, shared by the container checks
# (checks-under-systemd) and the package's as-installed tests
# (debian/tests/). Sourced; the caller defines fail MESSAGE, which must not
# return.

# Fails unless the process whose /proc/PID/status is STATUS runs as an
# account other than root, without capabilities, with no_new_privs and a
# seccomp filter; prints what it saw.
check_sandbox() {
  local status=$1
  field() { awk -v k="$1:" '$1 == k {print $2}' <<<"$status"; }
  [[ $(field Uid) != 0 ]] || fail "runs as root"
  [[ $(field CapEff) == 0000000000000000 && $(field CapBnd) == 0000000000000000 ]] ||
    fail "has capabilities: CapEff $(field CapEff), CapBnd $(field CapBnd)"
  [[ $(field NoNewPrivs) == 1 ]] || fail "NoNewPrivs is $(field NoNewPrivs)"
  [[ $(field Seccomp) == 2 ]] || fail "no seccomp filter (Seccomp $(field Seccomp))"
  echo "uid $(field Uid), no capabilities, NoNewPrivs 1, seccomp filter"
}

# Succeeds if JOURNAL (the unit's messages of a failed start) has the
# service's report of the failed open and, from siglog-explain-abort, the
# line that names the log as a TYPE owned by root with MODE, and the fix;
# prints both lines.
abort_explained() {
  local journal=$1 type=$2 mode=$3 report explained
  report=$(grep -m1 'Assertion' <<<"$journal" || true)
  explained=$(grep -m1 'siglog-explain-abort' <<<"$journal" || true)
  echo "journal: $report"
  echo "journal: $explained"
  [[ $report =~ ^siglog:\ src/service\.cpp:[0-9]+:\ main:\ Assertion\ \`outfile\ !=\ \(\(void\ \*\)0\)\'\ failed\.$ ]] &&
    [[ $explained == *"/tmp/mylog.txt is a $type owned by root (uid 0), mode $mode"*"remove it (the service makes it anew), and start the service again"* ]]
}

# Succeeds if JOURNAL (the unit's messages) has siglog-explain-abort's line
# that the unit gave up after five starts that failed by themselves.
gave_up_told() {
  grep -q 'siglog-explain-abort: 5 starts of siglog failed by themselves' <<<"$1"
}
