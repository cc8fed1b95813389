#!/usr/bin/env bash
# The binary checks, run with binutils hidden from PATH, must skip (exit 77)
# and say which tool is missing, not fail as if the binary were at fault.
# Usage: check_binary_checks_skip.sh BINARY SOURCE_DIR
set -euo pipefail
binary=$1
source_dir=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Every command of PATH but binutils' readers, as links in one directory.
hidden=$(mktemp -d)
trap 'rm -rf "$hidden"' EXIT
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  # A name already linked stays: the first directory of PATH wins, as it does.
  if [[ -d $dir ]]; then ln -s "$dir"/* "$hidden/" 2>/dev/null || true; fi
done
rm -f "$hidden/readelf" "$hidden/objdump" "$hidden/strings"
if PATH=$hidden command -v readelf >/dev/null; then
  echo "FAIL: readelf is still on the reduced PATH"
  exit 1
fi

bad=0
# expect_skip SCRIPT ARGS...: SCRIPT must exit 77 and name the missing tool.
expect_skip() {
  local rc=0 out
  out=$(PATH=$hidden "$here/$1" "${@:2}" 2>&1) || rc=$?
  if ((rc == 77)) && [[ $out == "SKIP: "*" is not installed (binutils)"* ]]; then
    echo "ok    $1: $out"
  else
    echo "FAIL: $1 exited $rc without binutils, saying: $out"
    bad=1
  fi
}
expect_skip check_handler.sh "$binary"
expect_skip check_hardening.sh "$binary" "$source_dir"
exit $bad
