#!/usr/bin/env bash
# Runs every benchmark of a Release build. Argument: the build folder.
set -euo pipefail
B=${1:?build folder}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
for s in "$ROOT"/bench/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  echo "== $(basename "$s")"
  "$s" "$B"
done
find "$B" -type f -executable -name 'bench_*' | sort | while read -r b; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
