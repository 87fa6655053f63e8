#!/usr/bin/env bash
# Checks that the fuzz step of ./kit test (fuzz/run.sh without --explore) is
# deterministic: two runs of one target from the same tree must try the same inputs,
# seen as the same new inputs kept (libFuzzer names each by the SHA-1 of its content)
# and the same final coverage line.
#
#   fuzz/check_deterministic.sh <KIT_FUZZ build folder> [target name] [runs]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:?usage: check_deterministic.sh <build folder> [target] [runs]}" && pwd)
NAME=${2:-aes_key_file}
RUNS=${3:-5000}

one_run() { # label
  KIT_FUZZ_RUNS="$RUNS" KIT_JOBS=1 "$ROOT/fuzz/run.sh" "$BUILD" "$NAME" >/dev/null
  ls "$BUILD/fuzz/work/$NAME" | sort > "$BUILD/fuzz/check-$1.inputs"
  grep -E '^#[0-9]+[[:space:]]+DONE' "$BUILD/fuzz/logs/$NAME.log" | tail -1 |
    sed -E 's/ (exec\/s|rss): [^ ]+//g' > "$BUILD/fuzz/check-$1.done"
}

one_run first
one_run second
if ! cmp -s "$BUILD/fuzz/check-first.inputs" "$BUILD/fuzz/check-second.inputs" ||
   ! cmp -s "$BUILD/fuzz/check-first.done" "$BUILD/fuzz/check-second.done"; then
  echo "check_deterministic: two runs of $NAME differ:" >&2
  cat "$BUILD/fuzz/check-first.done" "$BUILD/fuzz/check-second.done" >&2
  diff "$BUILD/fuzz/check-first.inputs" "$BUILD/fuzz/check-second.inputs" | head -n 20 >&2 || true
  exit 1
fi
echo "check_deterministic: $NAME: two runs of $RUNS inputs kept the same $(wc -l < "$BUILD/fuzz/check-first.inputs") inputs"
cat "$BUILD/fuzz/check-first.done"
