#!/usr/bin/env bash
# Main job of the kit on the built-in samples: hdrforge prepares a raw data image and a
# code image with an RSA-2048 key generated for this run, then shows the output files
# and which header fields changed. Argument: the host build folder.
set -euo pipefail

B=$(cd "${1:?usage: samples/demo.sh <build-folder>}" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HF="$B/tools/hdrforge/hdrforge"
[ -x "$HF" ] || { echo "demo: $HF is not built" >&2; exit 1; }
command -v openssl >/dev/null || { echo "demo: the openssl command is needed for the demo key" >&2; exit 1; }

W="$B/hdrforge-demo"
rm -rf "$W"
mkdir -p "$W"
cp "$HERE/sample_data.bin" "$HERE/sample_code.bin" "$HERE/mp.ini" "$W/"
cd "$W"

section() { printf '\n=== %s\n' "$*"; }

# Lists, per header-area field, the bytes in which two files differ (file offsets of
# the second file; $3 = how far the second file's content is shifted against the first).
show_changes() { # before after [shift]
  local before=$1 after=$2 shift_by=${3:-0}
  local bs as
  bs=$(stat -c %s "$before"); as=$(stat -c %s "$after")
  printf '  %s: %d bytes -> %s: %d bytes\n' "$before" "$bs" "$after" "$as"
  { cmp -l "$before" <(tail -c +$((shift_by + 1)) "$after") 2>/dev/null || true; } | awk -v shift="$shift_by" '
    function field(o) {
      if (o < 1) return "ic_type"; if (o < 2) return "secure_ver"; if (o < 4) return "image_flags";
      if (o < 6) return "img_id"; if (o < 8) return "check16"; if (o < 12) return "payload_size";
      if (o < 28) return "format_uuid"; if (o >= 32 && o < 36) return "region_addr";
      if (o >= 36 && o < 40) return "region_len"; if (o >= 40 && o < 44) return "flash_addr";
      if (o >= 52 && o < 68) return "wrapped_key"; if (o >= 96 && o < 100) return "img_ver";
      if (o >= 112 && o < 368) return "rsa_modulus"; if (o >= 368 && o < 372) return "rsa_exponent";
      if (o >= 372 && o < 404) return "image_digest"; if (o >= 480 && o < 736) return "payload_sig";
      if (o >= 752 && o < 1008) return "header_sig"; if (o >= 1024) return "payload";
      return "other header bytes"
    }
    function flush() { if (cnt) printf "  %-14s %5d bytes changed within %d..%d\n", name, cnt, first, last }
    { o = $1 - 1 + shift; f = field(o)
      if (cnt && f == name) { cnt++; last = o; next }
      flush(); name = f; first = o; last = o; cnt = 1 }
    END { flush(); if (!NR) print "  no byte of the original content changed" }'
  if [ "$as" -gt "$((bs + shift_by))" ]; then
    printf '  %-14s %5d bytes appended at %d (0xFF up to a multiple of 4)\n' "padding" "$((as - bs - shift_by))" "$((bs + shift_by))"
  fi
}

le() { # file offset length -> little-endian value in hex
  od -An -tx1 -j "$2" -N "$3" "$1" | awk '{ for (i = NF; i >= 1; i--) s = s $i } END { print "0x" s }'
}

verify() { # what file data-offset data-length sig-offset
  local what=$1 f=$2 off=$3 len=$4 sig=$5
  tail -c +$((off + 1)) "$f" | head -c "$len" | openssl dgst -sha256 -binary > .dgst
  tail -c +$((sig + 1)) "$f" | head -c 256 > .sig
  if openssl pkeyutl -verify -pubin -inkey demo_rsa_public.pem -in .dgst -sigfile .sig \
       -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256 >/dev/null 2>&1; then
    printf '  %-18s verified by openssl (RSASSA-PSS, SHA-256, salt 32)\n' "$what"
  else
    printf '  %-18s DOES NOT VERIFY\n' "$what"; exit 1
  fi
  rm -f .dgst .sig
}

section "demo RSA-2048 key, generated for this run only (never a production key)"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out demo_rsa_key.pem 2>/dev/null
openssl pkey -in demo_rsa_key.pem -pubout -out demo_rsa_public.pem
echo "  $W/demo_rsa_key.pem"

section "1. raw data image -> header build (app_data1, CRC16, signed)"
echo "\$ hdrforge -p sample_data.bin -t app_data1 -c crc -r demo_rsa_key.pem"
"$HF" -p sample_data.bin -t app_data1 -c crc -r demo_rsa_key.pem
echo "--- output: sample_data.tmp = 1024-byte header area + payload"
echo "  img_id $(le sample_data.tmp 4 2), image_flags $(le sample_data.tmp 2 2), payload_size $(le sample_data.tmp 8 4), img_ver $(le sample_data.tmp 96 4) (from mp.ini), check16 $(le sample_data.tmp 6 2)"
echo "--- payload compared with the raw image:"
show_changes sample_data.bin sample_data.tmp 1024
verify "payload signature" sample_data.tmp 1024 "$(( $(le sample_data.tmp 8 4) ))" 480
verify "header signature" sample_data.tmp 0 736 752

section "2. code image -> header update in place (app_code, SHA-256, signed, encryption masked)"
cp sample_code.bin sample_code.orig.bin
echo "\$ hdrforge -p sample_code.bin -t app_code -e 1 -c sha256 -r demo_rsa_key.pem"
"$HF" -p sample_code.bin -t app_code -e 1 -c sha256 -r demo_rsa_key.pem
echo "--- what changed in sample_code.bin:"
show_changes sample_code.orig.bin sample_code.bin
verify "payload signature" sample_code.bin 1024 "$(( $(le sample_code.bin 8 4) ))" 480
verify "header signature" sample_code.bin 0 736 752

section "output files in $W"
ls -l "$W"
