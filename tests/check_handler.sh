#!/usr/bin/env bash
# Reads a built siglog and fails unless the machine code of its signal
# handler calls nothing but write(2), the errno location and the stack
# protector's failure routine, and makes no indirect call or jump. A malloc,
# a lock or a stdio call in the handler makes no system call in most runs and
# so slips past a trace; it cannot slip past this.
# Exits 77 (a skip, to CTest) when binutils is missing.
# Usage: check_handler.sh BINARY
set -uo pipefail
binary=$1
for tool in readelf objdump; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (binutils): the handler's machine code cannot be read"
    exit 77
  fi
done
allowed='^(write|__errno_location|__stack_chk_fail)@plt$'
# A sanitizer build instruments the handler with its runtime's own checks.
if readelf --dyn-syms -W "$binary" | grep -q '__asan_init'; then
  echo "sanitizer build: its __asan_/__ubsan_ hooks are allowed too"
  allowed='^((write|__errno_location|__stack_chk_fail)@plt|__(asan|ubsan)_[A-Za-z0-9_]*@plt)$'
fi

# Every piece of the handler (a .cold clone, say) as objdump prints it.
code=$(objdump -d --no-show-raw-insn "$binary" |
  awk '/^[0-9a-f]+ <[^>]*sig_usr[^>]*>:$/ {on = 1; print; next} /^$/ {on = 0} on')
if [[ -z $code ]]; then
  echo "FAIL: no function named sig_usr in $binary"
  exit 1
fi
pieces=$(grep -oE '^[0-9a-f]+ <[^>]+>:$' <<<"$code" | sed -E 's/^[0-9a-f]+ <([^>]+)>:$/\1/')
echo "handler: $(tr '\n' ' ' <<<"$pieces")"

bad=0
calls=0
while IFS= read -r insn; do
  # e.g. "  171e:	call   1080 <write@plt>" or "	notrack jmp *%rax"
  mnemonic=$(awk -F'\t' '{print $2}' <<<"$insn" | sed -E 's/^(notrack|bnd|rep) +//' | awk '{print $1}')
  [[ $mnemonic == call* || $mnemonic == j* || $mnemonic == loop* ]] || continue
  if [[ $insn == *'*'* ]]; then
    echo "FAIL: indirect: $insn"
    bad=1
    continue
  fi
  target=$(sed -nE 's/.*<([^>+]+)(\+0x[0-9a-f]+)?>$/\1/p' <<<"$insn")
  if grep -qxF -- "$target" <<<"$pieces"; then
    continue  # a branch within the handler
  fi
  calls=$((calls + 1))
  if [[ $target =~ $allowed ]]; then
    echo "ok    $mnemonic $target"
  else
    echo "FAIL: $mnemonic ${target:-(unknown target)}: $insn"
    bad=1
  fi
done <<<"$code"

if ((calls == 0)); then
  echo "FAIL: the handler calls nothing, not even write"
  bad=1
fi
exit $bad
