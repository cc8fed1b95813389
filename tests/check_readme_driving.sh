#!/usr/bin/env bash
# Runs the README's "Driving it" block as written, with only the path of the
# built service put in place of build/service/siglog, in a private /tmp, and
# fails unless it prints and logs "Received signal 10" then "Received signal 12".
# Exits 77 (a skip, to CTest) where no private /tmp can be made.
# Usage: check_readme_driving.sh README.md BINARY
set -euo pipefail
readme=$1
binary=$2
expected=$'Received signal 10\nReceived signal 12'

# The first sh block after the heading.
block=$(awk '/^## / {inside = ($0 == "## Driving it")}
             inside && /^```sh$/ {on = 1; next}
             on && /^```$/ {exit}
             on' "$readme")
if [[ $block != *"build/service/siglog &"* ]]; then
  echo "FAIL: no sh block under \"## Driving it\" that starts build/service/siglog"
  exit 1
fi

# The binary is opened before /tmp is covered, in case the build lies below it.
exec 3<"$binary"
script=${block//build\/service\/siglog//proc/self/fd/3}
namespace=(unshare --mount)
((EUID == 0)) || namespace=(unshare --map-root-user --mount)
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "SKIP: cannot make a private /tmp (${namespace[*]} is refused)"
  exit 77
fi

# After the block, wait: the service it ended is reaped before /tmp goes.
# Then the log itself, after a marker line.
rc=0
# shellcheck disable=SC2016 # expanded by the inner bash
out=$("${namespace[@]}" bash -c 'mount --make-rprivate / && mount -n -t tmpfs tmpfs /tmp || exit 99
                                 eval "$1"
                                 wait
                                 echo "-- the log"
                                 cat /tmp/mylog.txt' driving "$script" 2>&1) || rc=$?
if ((rc == 0)) && [[ $out == "$expected"$'\n-- the log\n'"$expected" ]]; then
  echo "the block printed and logged 10 then 12"
  exit 0
fi
echo "FAIL: the block exited $rc; its output, then the log:"
echo "$out"
exit 1
