#!/usr/bin/env bash
# Instruction counts of the measured windows of target test programs:
#   icount.sh <plugin.so> <prog.elf>...
# Runs each program on the emulated Cortex-M4 with the counting plugin and prints one
# line per window: program, label, executed instructions (marker calls included: about
# three instructions).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
plugin=$1
shift
for elf in "$@"; do
  begin=$(arm-none-eabi-nm "$elf" | awk '$3=="th_mark_begin"{print $1}')
  end=$(arm-none-eabi-nm "$elf" | awk '$3=="th_mark_end"{print $1}')
  grep -q th_mark_begin < <(arm-none-eabi-nm "$elf") || continue
  out=$(KIT_QEMU_PLUGIN="$plugin,begin=0x$begin,end=0x$end" "$here/../../cmake/qemu-run.sh" "$elf")
  paste <(grep '^TARGET MARK ' <<<"$out" | cut -d' ' -f3 || true) <(grep '^icount ' <<<"$out" | cut -d' ' -f2 || true) |
    while IFS=$'\t' read -r label n; do
      printf '%-28s %-28s %10s instructions\n' "$(basename "$elf" .elf)" "$label" "$n"
    done
done
