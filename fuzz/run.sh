#!/usr/bin/env bash
# Runs every fuzz target of a KIT_FUZZ build for a bounded time, starting from its seed
# corpus (fuzz/corpus/<name>), and fails when any of them finds a crash, a sanitizer
# report, a leak or a broken property.
#
#   fuzz/run.sh <build folder> [target names...]
#
# KIT_FUZZ_RUNS (default 500000) and KIT_FUZZ_SECONDS (default 20) bound each target;
# KIT_JOBS (default: number of processors) targets run at the same time. New inputs the
# fuzzer finds go to <build>/fuzz/work/<name>, never into the seed corpus; a failing
# input is saved as <build>/fuzz/artifacts/<name>-crash-<sha1> and replayed with its
# full report.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:?usage: fuzz/run.sh <build folder> [target names...]}" && pwd)
shift
RUNS=${KIT_FUZZ_RUNS:-500000}
SECONDS_EACH=${KIT_FUZZ_SECONDS:-20}
JOBS=${KIT_JOBS:-$(nproc)}

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for dir in "$ROOT"/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi

WORK="$BUILD/fuzz/work"
ARTIFACTS="$BUILD/fuzz/artifacts"
LOGS="$BUILD/fuzz/logs"
mkdir -p "$WORK" "$ARTIFACTS" "$LOGS"

run_one() { # name
  local name=$1 bin="$BUILD/fuzz/fuzz_$1"
  [ -x "$bin" ] || { echo "fuzz: $name: $bin is missing (configure with -DKIT_FUZZ=ON)"; return 1; }
  mkdir -p "$WORK/$name"
  # Standard output and error of the code under test are closed; the fuzzer and the
  # sanitizers report on their own copy of standard error.
  if KIT_LOG=0 "$bin" "$WORK/$name" "$ROOT/fuzz/corpus/$name" \
      -runs="$RUNS" -max_total_time="$SECONDS_EACH" -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$ARTIFACTS/$name-" >"$LOGS/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -E '^Done' "$LOGS/$name.log" | tail -1)"
    return 0
  fi
  echo "fuzz: $name: FAILED (log: $LOGS/$name.log)"
  tail -n 40 "$LOGS/$name.log"
  local found
  for found in "$ARTIFACTS/$name"-*; do
    [ -f "$found" ] || continue
    echo "fuzz: $name: replaying $found"
    KIT_LOG=0 "$bin" "$found" 2>&1 | tail -n 40 || true
  done
  return 1
}
export -f run_one
export BUILD ROOT RUNS SECONDS_EACH WORK ARTIFACTS LOGS

rm -f "$ARTIFACTS"/*
printf '%s\n' "${names[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}
