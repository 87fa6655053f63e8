#!/usr/bin/env bash
# The demo must not fail on a healthy machine. Its pipelines run under pipefail, so a
# reader that stops before its writer has written everything (tail | head) kills the
# writer with SIGPIPE and the demo with it, depending on timing. This check makes that
# timing certain: `tail` is replaced by a wrapper that writes the first half of its
# output, pauses, then writes the rest, so any reader that stops early has gone when the
# second half comes. The demo must still succeed and verify its four signatures.
#
#   tests/demo/demo_pipes.sh <source folder> <host build folder>
set -euo pipefail

SRC=$(cd "${1:?usage: demo_pipes.sh <source folder> <build folder>}" && pwd)
BUILD=$(cd "${2:?usage: demo_pipes.sh <source folder> <build folder>}" && pwd)
REAL_TAIL=$(command -v tail)

SHIMS=$(mktemp -d)
trap 'rm -rf "$SHIMS"' EXIT
cat > "$SHIMS/tail" <<SHIM
#!/usr/bin/env bash
out=\$(mktemp)
trap 'rm -f "\$out"' EXIT
"$REAL_TAIL" "\$@" > "\$out" || exit \$?
half=\$(( \$(stat -c %s "\$out") / 2 ))
dd if="\$out" iflag=count_bytes count="\$half" status=none
sleep 0.2
dd if="\$out" iflag=skip_bytes skip="\$half" status=none
SHIM
chmod +x "$SHIMS/tail"

# The wrapper itself: a reader that stops early makes it fail.
if ! (set -o pipefail; PATH="$SHIMS:$PATH"; seq 1 5000 | tail -n +1 | head -c 10 >/dev/null); then
  echo "demo_pipes: the tail wrapper makes an early-stopping reader fail, as intended"
else
  echo "demo_pipes: the tail wrapper does not provoke SIGPIPE; the check would prove nothing" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -rf "$SHIMS" "$log"' EXIT
status=0
PATH="$SHIMS:$PATH" "$SRC/samples/demo.sh" "$BUILD" > "$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 30 "$log"
  echo "demo_pipes: samples/demo.sh failed with status $status" >&2
  exit 1
fi
verified=$(grep -c 'verified by openssl' "$log" || true)
if [ "$verified" -ne 4 ]; then
  cat "$log"
  echo "demo_pipes: $verified of the 4 signatures verified" >&2
  exit 1
fi
echo "demo_pipes: the demo succeeded with every reader racing its writer ($verified signatures verified)"
