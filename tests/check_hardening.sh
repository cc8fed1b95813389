#!/usr/bin/env bash
# Reads a built siglog and fails unless it carries every property of a
# hardened distribution build that its target allows, and no path of the
# machine it was built on. It reads the target off the binary (x86 or not,
# static or not), so it serves cross-built and static binaries too.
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

header=$(readelf -hW "$binary")
programs=$(readelf -lW "$binary")
dynamic=$(readelf -dW "$binary")
# The options of the service's own compilation unit; a static executable has
# the C library's start files before it.
producer=$(readelf --debug-dump=info "$binary" 2>/dev/null |
  awk '/DW_AT_producer/ {p = $0} /DW_AT_name/ && /src\/service\.cpp/ {print p; exit}')
case $(sed -n 's/^ *Machine: *//p' <<<"$header") in
  *X86-64) landing_pad=endbr64 ;;
  *80386) landing_pad=endbr32 ;;
  *) landing_pad= ;;  # control-flow protection is an x86 option
esac
static=
grep -q INTERP <<<"$programs" || static=yes
if [[ $static ]]; then
  # The C library is inside: its own code brings __stack_chk_fail along, so
  # that symbol proves nothing; what the service calls shows in the symbols.
  symbols=$(readelf -sW "$binary")
else
  symbols=$(readelf --dyn-syms -W "$binary")
fi

if [[ $static && $(sed -n 's/^ *Type: *//p' <<<"$header") == EXEC* ]]; then
  # Only x86 and arm64 have the static-PIE start file in Debian 12's C library.
  case $landing_pad$(sed -n 's/^ *Machine: *//p' <<<"$header") in
    endbr* | *AArch64)
      echo "MISSING  static PIE executable: this target's C library has the static-PIE" \
        "start file, yet the binary loads at a fixed address (ELF type EXEC)"
      missing=1
      ;;
    *) echo "skipped  PIE and BIND_NOW: static, and this target's C library has no static PIE" ;;
  esac
else
  check "PIE executable" grep -q 'DYN (Position-Independent Executable' <<<"$header"
  check "PIE flag" grep -q 'FLAGS_1.*PIE' <<<"$dynamic"
  check "full RELRO: BIND_NOW" grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
fi
check "full RELRO: GNU_RELRO segment" grep -q GNU_RELRO <<<"$programs"
if [[ $static ]]; then
  echo "skipped  __stack_chk_fail: a static executable has the C library's; see the options below"
else
  check "stack protector: __stack_chk_fail" grep -q '__stack_chk_fail' <<<"$symbols"
fi
if [[ $landing_pad ]]; then
  # main itself must start with an indirect-branch landing pad.
  check "control-flow protection: $landing_pad at main" \
    bash -c "objdump -d --no-show-raw-insn '$binary' | grep -A1 '<main>:' | grep -q $landing_pad"
else
  echo "skipped  control-flow protection: an x86 option, and this is not x86"
fi
check "source path relative in the binary" grep -q 'src/service.cpp' <(strings -a "$binary")
check "no path of the build machine" bash -c "! strings -a '$binary' | grep -qF '$source_dir'"

# Only GCC records its options in the debug info (DW_AT_producer), and only
# with GCC does glibc's _FORTIFY_SOURCE reach the printf family (through
# __builtin_va_arg_pack); for other compilers these cannot be read off the
# binary.
if grep -q 'GNU C' <<<"$producer"; then
  check "_FORTIFY_SOURCE: checked formatting" grep -q '__snprintf_chk' <<<"$symbols"
  check "stack protector: -fstack-protector-strong" grep -q -- '-fstack-protector-strong' <<<"$producer"
  check "stack clash protection" grep -q -- '-fstack-clash-protection' <<<"$producer"
  if [[ $landing_pad ]]; then
    check "control-flow protection: -fcf-protection" grep -q -- '-fcf-protection' <<<"$producer"
  fi
  check "optimised (-O2 or above)" grep -Eq -- '-O([23s]|fast)' <<<"$producer"
else
  echo "skipped  _FORTIFY_SOURCE, -fstack-protector-strong, stack clash protection,"
  echo "         -fcf-protection and -O2:"
  echo "         the compiler ($(sed -E 's/.*DW_AT_producer *: *(\([^)]*\): *)?//' <<<"$producer" | cut -c1-60))"
  echo "         does not record its options in the binary; only GCC does"
fi

exit $missing
