#!/usr/bin/env bash
# Reads the hardening back from built programs, as Debian's hardening-check does: PIE, full RELRO
# (a GNU_RELRO segment and BIND_NOW), the stack protector (__stack_chk_fail imported),
# _FORTIFY_SOURCE (a fortified libc entry imported) and, on x86-64, control-flow protection
# (main begins with endbr64; Debian's own start files carry no CET note, so the program cannot).
#   scripts/check-hardening.sh PROGRAM...
set -euo pipefail
status=0
for bin in "$@"; do
  problems=()
  # Each tool's output is taken whole before it is searched: a search that stops early would
  # leave the tool writing into a closed pipe.
  dynamic=$(readelf -dW "$bin")
  segments=$(readelf -lW "$bin")
  imports=$(readelf --dyn-syms -W "$bin" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  grep -q 'Flags:.*PIE' <<<"$dynamic" || problems+=("not PIE")
  grep -qE '\(FLAGS\).*BIND_NOW|Flags:.* NOW' <<<"$dynamic" || problems+=("no BIND_NOW")
  grep -q 'GNU_RELRO' <<<"$segments" || problems+=("no RELRO segment")
  grep -qx '__stack_chk_fail' <<<"$imports" || problems+=("no stack protector")
  grep -qE '^__[a-z0-9_]+_chk$|^__open(at)?(64)?_2$' <<<"$imports" ||
    problems+=("no _FORTIFY_SOURCE")
  if [ "$(uname -m)" = x86_64 ]; then
    entry=$(objdump -d --no-show-raw-insn --disassemble=main "$bin")
    grep -q 'endbr64' <<<"$entry" || problems+=("no -fcf-protection")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "$bin: PIE, full RELRO, stack protector, fortified, CET"
  else
    echo "$bin: $(IFS=','; echo "${problems[*]}" | sed 's/,/, /g')" >&2
    status=1
  fi
done
exit $status
