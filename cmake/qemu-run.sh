#!/usr/bin/env bash
# Runs one target test program (an ELF for the Cortex-M4) on QEMU's mps2-an386 board with
# semihosting, as the emulator of the target build's tests:
#   qemu-run.sh prog.elf [args...]
# The program's own exit status is passed on; a program that ends without the harness's
# "TARGET PASS" line fails even when its status reads 0 (QEMU builds without extended
# semihosting exit report 0 for every exit). KIT_QEMU_PLUGIN adds a TCG plugin.
set -uo pipefail
elf=$1
shift
timeout_s=${KIT_QEMU_TIMEOUT:-120}
plugin=()
if [ -n "${KIT_QEMU_PLUGIN:-}" ]; then
  plugin=(-plugin "$KIT_QEMU_PLUGIN" -d plugin)
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
timeout "$timeout_s" qemu-system-arm -M mps2-an386 -nographic -monitor none -serial none \
  -semihosting-config enable=on,target=native "${plugin[@]}" -kernel "$elf" -append "$(basename "$elf") $*" \
  >"$out" 2>&1
status=$?
cat "$out"
if [ "$status" -eq 124 ]; then
  echo "qemu-run: $elf did not finish within ${timeout_s} s" >&2
  exit 1
fi
if [ "$status" -eq 0 ] && ! grep -q '^TARGET PASS' "$out"; then
  echo "qemu-run: $elf ended without a pass line" >&2
  exit 1
fi
exit "$status"
