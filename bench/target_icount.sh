#!/usr/bin/env bash
# Instructions per operation of device code on the emulated Cortex-M4 (QEMU counts
# executed instructions; no cycles, caches or wait states), at the shipped optimisation
# level (-Os), and the size of the mesh libraries. Argument: the host build folder (for
# the counting plugin).
set -euo pipefail
B=${1:?build folder}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
T="$ROOT/build-target"
cmake -S "$ROOT" -B "$T" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/arm-none-eabi.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$T" -j "${KIT_JOBS:-$(nproc)}" >/dev/null
cmake --build "$B" --target icount_plugin >/dev/null
echo "instructions per operation (security functions over the tests' software AES; the chip's AES is hardware):"
"$ROOT/target/icount/icount.sh" "$B/target/libicount_plugin.so" "$T"/target/*.elf
echo "(for comparison: an established open-source SBC encoder takes about 12,600 instructions per 120-sample mSBC frame on this emulated core at -Os)"
echo "(gap_sched_one_task: one advertising task on a scanning node, from taking it from the pool to its completion: scan stop, one advertisement, scan restart, against a controller stand-in whose confirmations arrive as events; log records cost only a counter on the target programs)"
echo
libs=("$T/mesh/lib/liblattice.a")
[ -f "$T/mesh/stack/libmeshstack.a" ] && libs+=("$T/mesh/stack/libmeshstack.a")
"$ROOT/cmake/size-report.sh" "${libs[@]}" | tail -2
