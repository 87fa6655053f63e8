#!/usr/bin/env bash
# Runs the same test program built for the host and for the emulated Cortex-M4 and
# fails unless both print the same lines (the harness's verdict lines aside):
#   compare-with-host.sh <host program> <target elf> [args for the host program...]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
host_prog=$1
target_elf=$2
shift 2
if [ ! -x "$host_prog" ]; then
  echo "compare-with-host: no host build of the program at $host_prog (build the host configuration first and give its folder as KIT_HOST_BUILD_DIR)" >&2
  exit 1
fi
host_out=$(mktemp) target_out=$(mktemp)
trap 'rm -f "$host_out" "$target_out"' EXIT
"$host_prog" "$@" >"$host_out" || { echo "compare-with-host: host program failed" >&2; cat "$host_out"; exit 1; }
"$here/qemu-run.sh" "$target_elf" >"$target_out" || { echo "compare-with-host: target program failed" >&2; cat "$target_out"; exit 1; }
if diff <(grep -v '^TARGET ' "$host_out") <(grep -v '^TARGET ' "$target_out"); then
  echo "compare-with-host: $(grep -vc '^TARGET ' "$target_out") lines identical on host and target"
  exit 0
fi
echo "compare-with-host: host (<) and target (>) differ" >&2
exit 1
