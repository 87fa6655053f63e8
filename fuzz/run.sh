#!/usr/bin/env bash
# Runs the fuzz targets of a KIT_FUZZ build and fails when any of them finds a crash, a
# sanitizer report, a leak or a broken property.
#
#   fuzz/run.sh [--explore] <build folder> [target names...]
#
# Without --explore (./kit test, CI) the run is deterministic, so that a submission never
# fails by chance: each target first replays its seed corpus (fuzz/corpus/<name>, crash
# reproducers included) once, then fuzzes a fixed number of inputs (KIT_FUZZ_RUNS,
# default 2000) from a fixed seed (KIT_FUZZ_SEED, default 1), starting from the seed
# corpus alone in a fresh work folder, without a time limit and with address space
# randomisation off (the fuzzer learns from compared values, pointers among them). The
# same tree then tries the same inputs on every run and every machine.
#
# With --explore (./kit fuzz) the run looks for new findings: a random seed, up to
# KIT_FUZZ_SECONDS (default 300) per target, and the inputs found kept across runs in
# <build>/fuzz/explore/<name>, so that each run goes further. Its findings do not stop
# anyone's submission; fix them, then keep the input in the seed corpus as
# fuzz/corpus/<name>/crash-<what>, where the deterministic run replays it from then on.
#
# KIT_JOBS (default: number of processors) targets run at the same time. A failing input
# is saved as <build>/fuzz/artifacts/<name>-crash-<sha1> and replayed with its full report.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
EXPLORE=0
if [ "${1:-}" = "--explore" ]; then
  EXPLORE=1
  shift
fi
BUILD=$(cd "${1:?usage: fuzz/run.sh [--explore] <build folder> [target names...]}" && pwd)
shift
RUNS=${KIT_FUZZ_RUNS:-2000}
SEED=${KIT_FUZZ_SEED:-1}
SECONDS_EACH=${KIT_FUZZ_SECONDS:-300}
JOBS=${KIT_JOBS:-$(nproc)}

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for dir in "$ROOT"/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi

if [ "$EXPLORE" = 1 ]; then
  WORK="$BUILD/fuzz/explore"
else
  WORK="$BUILD/fuzz/work"
fi
ARTIFACTS="$BUILD/fuzz/artifacts"
LOGS="$BUILD/fuzz/logs"
mkdir -p "$WORK" "$ARTIFACTS" "$LOGS"

# Address space randomisation off for the deterministic run, where the system allows it.
NORAND=()
if [ "$EXPLORE" = 0 ] && command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  NORAND=(setarch "$(uname -m)" -R)
fi

run_one() { # name
  local name=$1 bin="$BUILD/fuzz/fuzz_$1" corpus="$ROOT/fuzz/corpus/$1" log="$LOGS/$1.log"
  [ -x "$bin" ] || { echo "fuzz: $name: $bin is missing (configure with -DKIT_FUZZ=ON)"; return 1; }
  local ok=1 summary
  # Standard output and error of the code under test are closed; the fuzzer and the
  # sanitizers report on their own copy of standard error.
  local common=(-close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$name-")
  if [ "$EXPLORE" = 1 ]; then
    mkdir -p "$WORK/$name"
    KIT_LOG=0 "$bin" "$WORK/$name" "$corpus" -max_total_time="$SECONDS_EACH" "${common[@]}" \
      >"$log" 2>&1 || ok=0
  else
    # The seed corpus once, then the bounded run from it.
    rm -rf "${WORK:?}/$name"
    mkdir -p "$WORK/$name"
    if ! KIT_LOG=0 "${NORAND[@]}" "$bin" -runs=0 "${common[@]}" "$corpus" >"$log" 2>&1; then
      ok=0
    elif ! KIT_LOG=0 "${NORAND[@]}" "$bin" "$WORK/$name" "$corpus" -seed="$SEED" -runs="$RUNS" -reload=0 \
        "${common[@]}" >>"$log" 2>&1; then
      ok=0
    fi
  fi
  if [ "$ok" = 1 ]; then
    summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    echo "fuzz: $name: ${summary:-done}"
    return 0
  fi
  echo "fuzz: $name: FAILED (log: $log)"
  tail -n 40 "$log"
  local found
  for found in "$ARTIFACTS/$name"-*; do
    [ -f "$found" ] || continue
    echo "fuzz: $name: replaying $found"
    KIT_LOG=0 "$bin" "$found" 2>&1 | tail -n 40 || true
  done
  return 1
}
export -f run_one
export BUILD ROOT RUNS SEED SECONDS_EACH WORK ARTIFACTS LOGS EXPLORE
# An array does not cross into the child shells: pass it as one word per element.
export NORAND_WORDS="${NORAND[*]:-}"

rm -f "$ARTIFACTS"/*
printf '%s\n' "${names[@]}" |
  xargs -P "$JOBS" -I{} bash -c 'read -r -a NORAND <<<"$NORAND_WORDS"; run_one "$@"' _ {}
