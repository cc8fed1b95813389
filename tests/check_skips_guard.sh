#!/usr/bin/env bash
# CI's guard against a run that silently skipped (.ci/check-skips): on a JUnit
# file as CTest writes it, a skip the list allows for the run passes and says
# why, any other skip fails it with the case's own reason, and a file without
# cases fails rather than passing for a clean run.
# Usage: check_skips_guard.sh SOURCE_DIR
set -euo pipefail
guard=$1/.ci/check-skips
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A run of three cases: one passed, a googletest case skipped with a message
# of two lines, a script skipped with exit 77.
cat >"$scratch/skips.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux-c++" tests="3" failures="0" disabled="0" skipped="2">
	<testcase name="Logging.ExistingContentIsKeptAndAppendedTo" status="run">
		<system-out>[  PASSED  ] 1 test.</system-out>
	</testcase>
	<testcase name="Memcheck.DeliveriesAndSigtermRunWithoutAnyError" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] Memcheck.DeliveriesAndSigtermRunWithoutAnyError
tests/memcheck_test.cpp:22: Skipped
valgrind is
not installed
[  SKIPPED ] Memcheck.DeliveriesAndSigtermRunWithoutAnyError (30 ms)
</system-out>
	</testcase>
	<testcase name="handler_calls" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>SKIP: objdump is not installed (binutils)
</system-out>
	</testcase>
</testsuite>
XML
# The same run with the script's case passed instead.
sed '/name="handler_calls"/,/<\/testcase>/d' "$scratch/skips.xml" >"$scratch/allowed.xml"
printf '<?xml version="1.0"?>\n<testsuite name="Linux-c++" tests="0"/>\n' >"$scratch/empty.xml"

bad=0
# expect RUN FILE STATUS TEXT...: the guard exits STATUS and prints each TEXT.
expect() {
  local run=$1 file=$2 want=$3 rc=0 out text
  out=$("$guard" "$run" "$scratch/$file" 2>&1) || rc=$?
  if ((rc != want)); then
    echo "FAIL: $run on $file exited $rc, not $want: $out"
    bad=1
    return
  fi
  for text in "${@:4}"; do
    if [[ $out != *"$text"* ]]; then
      echo "FAIL: $run on $file does not say \"$text\": $out"
      bad=1
    fi
  done
  echo "ok    $run on $file: exit $rc"
}
expect sanitize skips.xml 1 \
  "skipped, allowed in sanitize" "Memcheck.DeliveriesAndSigtermRunWithoutAnyError: valgrind is not installed" \
  "SKIPPED, NOT ALLOWED in sanitize: handler_calls: SKIP: objdump is not installed (binutils)"
expect default allowed.xml 1 "SKIPPED, NOT ALLOWED in default: Memcheck.DeliveriesAndSigtermRunWithoutAnyError"
expect sanitize allowed.xml 0 "2 cases, 1 ran, 1 skipped, 0 of them not allowed"
expect default empty.xml 1 "holds no case"
exit $bad
