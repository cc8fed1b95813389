#!/usr/bin/env bash
# Reads a built siglog and fails unless it carries every property of a
# hardened distribution build, and no path of the machine it was built on.
# Exits 77 (a skip, to CTest) when binutils is missing.
# Usage: check_hardening.sh BINARY SOURCE_DIR
set -uo pipefail
binary=$1
source_dir=$2
for tool in readelf objdump strings; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (binutils): the binary's hardening cannot be read"
    exit 77
  fi
done
missing=0

check() {  # check NAME COMMAND...: the command must succeed
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok       $name"
  else
    echo "MISSING  $name"
    missing=1
  fi
}

producer=$(readelf --debug-dump=info "$binary" 2>/dev/null | grep -m1 DW_AT_producer)
dynamic=$(readelf -dW "$binary")
imports=$(readelf --dyn-syms -W "$binary")

check "PIE executable" grep -q 'DYN (Position-Independent Executable' <(readelf -hW "$binary")
check "PIE flag" grep -q 'FLAGS_1.*PIE' <<<"$dynamic"
check "full RELRO: GNU_RELRO segment" grep -q GNU_RELRO <(readelf -lW "$binary")
check "full RELRO: BIND_NOW" grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
check "stack protector: __stack_chk_fail" grep -q '__stack_chk_fail' <<<"$imports"
# main itself must start with an indirect-branch landing pad.
check "control-flow protection: endbr64 at main" \
  bash -c "objdump -d --no-show-raw-insn '$binary' | grep -A1 '<main>:' | grep -q endbr64"
check "source path relative in the binary" grep -q 'src/service.cpp' <(strings -a "$binary")
check "no path of the build machine" bash -c "! strings -a '$binary' | grep -qF '$source_dir'"

# Only GCC records its options in the debug info (DW_AT_producer), and only
# with GCC does glibc's _FORTIFY_SOURCE reach the printf family (through
# __builtin_va_arg_pack); for other compilers these cannot be read off the
# binary.
if grep -q 'GNU C' <<<"$producer"; then
  check "_FORTIFY_SOURCE: checked stdio" grep -q '__fprintf_chk' <<<"$imports"
  check "stack protector: -fstack-protector-strong" grep -q -- '-fstack-protector-strong' <<<"$producer"
  check "stack clash protection" grep -q -- '-fstack-clash-protection' <<<"$producer"
  check "control-flow protection: -fcf-protection" grep -q -- '-fcf-protection' <<<"$producer"
  check "optimised (-O2 or above)" grep -Eq -- '-O([23s]|fast)' <<<"$producer"
else
  echo "skipped  _FORTIFY_SOURCE, -fstack-protector-strong, stack clash protection,"
  echo "         -fcf-protection and -O2:"
  echo "         the compiler ($(sed -E 's/.*DW_AT_producer *: *(\([^)]*\): *)?//' <<<"$producer" | cut -c1-60))"
  echo "         does not record its options in the binary; only GCC does"
fi

exit $missing
