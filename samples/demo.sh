#!/usr/bin/env bash
# Main job of the kit on the built-in samples: hdrforge prepares a raw data image (new
# header area) and a code image (payload encryption, header update, MP header, key
# summary) with an RSA-2048 key generated for this run, then shows the output files and
# what changed in them. Argument: the host build folder.
set -euo pipefail

B=$(cd "${1:?usage: samples/demo.sh <build-folder>}" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HF="$B/tools/hdrforge/hdrforge"
[ -x "$HF" ] || { echo "demo: $HF is not built" >&2; exit 1; }
command -v openssl >/dev/null || { echo "demo: the openssl command is needed for the demo key" >&2; exit 1; }

W="$B/hdrforge-demo"
rm -rf "$W"
mkdir -p "$W"
cp "$HERE/sample_data.bin" "$HERE/sample_code.bin" "$HERE/mp.ini" "$HERE/AESKeySetting.json" "$W/"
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

# The bytes of a file at an offset, read by one program: a pipeline whose reader stops
# early (tail | head) kills its writer with SIGPIPE, which pipefail turns into a failure.
slice() { # file offset length
  dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none
}

verify() { # what file data-offset data-length sig-offset
  local what=$1 f=$2 off=$3 len=$4 sig=$5
  slice "$f" "$off" "$len" | openssl dgst -sha256 -binary > .dgst
  slice "$f" "$sig" 256 > .sig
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

section "2. code image -> full pipeline in place: encrypt, header update (SHA-256, signed), MP header, key summary"
echo "  AES keys: AESKeySetting.json (sample keys); device constants: the development file installed"
echo "  beside hdrforge (HDRFORGE_DEVICE_CONSTANTS overrides it); MP settings: mp.ini"
cp sample_code.bin sample_code.orig.bin
echo "\$ hdrforge -p sample_code.bin -t app_code -c sha256 -r demo_rsa_key.pem --mpheader 1 --securitylevel 2"
"$HF" -p sample_code.bin -t app_code -c sha256 -r demo_rsa_key.pem --mpheader 1 --securitylevel 2
echo "--- what changed in sample_code.bin (key type $(( ($(le sample_code.bin 2 2) >> 4) & 7 )): OCEK with OEMCONST):"
show_changes sample_code.orig.bin sample_code.bin
echo "  encrypted region: file offset $(( $(le sample_code.bin 32 4) - $(le sample_code.bin 40 4) )), $(( $(le sample_code.bin 36 4) )) bytes (region_len rounded up to 16)"
verify "payload signature" sample_code.bin 1024 "$(( $(le sample_code.bin 8 4) ))" 480
verify "header signature" sample_code.bin 0 736 752

echo "--- sample_code_MP.bin = 512-byte MP header + sample_code.bin; its elements (type, length, value):"
if cmp -s <(tail -c +513 sample_code_MP.bin) sample_code.bin; then echo "  image part identical to sample_code.bin"; fi
od -An -v -tu1 -N 512 sample_code_MP.bin | tr -s ' ' '\n' | grep -v '^$' | awk '
  BEGIN {
    name[1] = "bin ID"; name[2] = "version"; name[3] = "part number"; name[4] = "image size"
    name[32] = "dependencies"; name[80] = "comment"; name[81] = "author"; name[82] = "date"
    name[254] = "revision"; name[17] = "marker (always 1)"; name[18] = "img_id"; name[19] = "flash address"
    name[20] = "image size"; name[21] = "secure_ver"; name[22] = "image version"; name[34] = "version form (Verver)"
  }
  { b[n++] = $1 }
  END {
    p = 0
    while (p + 3 <= 512) {
      t = b[p] + 256 * b[p + 1]; l = b[p + 2]
      if (t == 0) break
      v = ""
      if (t == 3 || (t >= 80 && t <= 82)) {
        for (i = 0; i < l && b[p + 3 + i] != 0 && b[p + 3 + i] != 255; i++) v = v sprintf("%c", b[p + 3 + i])
        v = "\"" v "\""
      } else if (t == 32) {
        for (i = 0; i < l; i += 6)
          v = v sprintf("0x%04X:0x%08X ", b[p+3+i] + 256 * b[p+4+i],
                        b[p+5+i] + 256 * (b[p+6+i] + 256 * (b[p+7+i] + 256 * b[p+8+i])))
      } else if (l == 1 || l == 2 || l == 4) {
        x = 0
        for (i = l - 1; i >= 0; i--) x = x * 256 + b[p + 3 + i]
        v = sprintf("0x%0" (2 * l) "X", x)
      }
      printf "  @%-3d type 0x%02X len %2d  %-24s %s\n", p, t, l, name[t], v
      p += 3 + l
    }
    printf "  (elements end at offset %d; zero up to 511)\n", p
  }'

echo "--- Out.json (wrapped keys, public-key digest, security level):"
sed 's/^/  /' Out.json; echo

section "output files in $W"
ls -l "$W"

# ---- the network simulator: the built-in scenario with its capture ----
MS="$B/sim/meshsim"
if [ -x "$MS" ]; then
  section "meshsim: the built-in scenario (provisioning over PB-ADV with every authentication method, configuration over the air, messages across relays unsegmented and segmented, a friend serving a low power node, an IV Update, a power cycle, a Key Refresh)"
  "$MS" --timeline 400 --pcap "$W/meshsim.pcap" --json "$W/meshsim.json"
  echo "(the same run as JSON: $W/meshsim.json; other scenarios: $HERE/meshsim-*.json,"
  echo " run with: $MS --scenario FILE)"
else
  echo "demo: $MS is not built; the simulator part is skipped" >&2
fi
