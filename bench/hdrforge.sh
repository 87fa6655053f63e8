#!/usr/bin/env bash
# Benchmark of one whole hdrforge run on an 8 MiB code image (header update with the
# SHA-256 image digest and both RSA-2048 PSS signatures), beside the same work done by
# the openssl command line: `openssl dgst -sha256` over the image plus two PSS
# signatures. Prints the median of several runs of each and their ratio.
# Argument: the build folder (Release build from `./kit bench`).
set -euo pipefail

B=$(cd "${1:?usage: bench/hdrforge.sh <build-folder>}" && pwd)
HF="$B/tools/hdrforge/hdrforge"
[ -x "$HF" ] || { echo "bench: $HF is not built" >&2; exit 1; }
RUNS=${HDRFORGE_BENCH_RUNS:-7}

W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
cd "$W"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
# Largest code image the tool takes, kept a multiple of 4: header area (plain-text flags)
# then random payload.
SIZE=$((8 * 1024 * 1024 - 4))
{ printf '\005\000\360\377'; head -c 1020 /dev/zero | tr '\000' '\377'; head -c $((SIZE - 1024)) /dev/urandom; } > image.orig

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

hdrforge_once() {
  cp image.orig image.bin
  local t0 t1
  t0=$(now_ns)
  "$HF" -p image.bin -t app_code -e 1 -c sha256 -r key.pem >/dev/null
  t1=$(now_ns)
  echo $(((t1 - t0) / 1000))
}

openssl_once() {
  cp image.orig image.bin
  local t0 t1
  t0=$(now_ns)
  openssl dgst -sha256 -binary -out digest.bin image.bin
  for n in 1 2; do
    openssl pkeyutl -sign -inkey key.pem -in digest.bin -out "sig$n.bin" \
      -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256
  done
  t1=$(now_ns)
  echo $(((t1 - t0) / 1000))
}

hdrforge_once >/dev/null; openssl_once >/dev/null  # warm the page cache
hf=$(for _ in $(seq "$RUNS"); do hdrforge_once; done | median)
os=$(for _ in $(seq "$RUNS"); do openssl_once; done | median)

printf 'hdrforge code image %d bytes, sha256 + 2 RSA-PSS signatures: median of %d runs\n' "$SIZE" "$RUNS"
printf '  hdrforge (whole run)                      %8.1f ms\n' "$(awk -v u="$hf" 'BEGIN { print u / 1000 }')"
printf '  openssl dgst -sha256 + 2 x pkeyutl -sign  %8.1f ms\n' "$(awk -v u="$os" 'BEGIN { print u / 1000 }')"
printf '  ratio hdrforge / openssl                  %8.2f\n' "$(awk -v a="$hf" -v b="$os" 'BEGIN { print a / b }')"
