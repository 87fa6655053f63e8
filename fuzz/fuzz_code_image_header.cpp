// hdrforge's code-image processing on arbitrary image files: the payload encryption,
// which reads its flags, key type and region from the image's own header, then the
// header update with each check type.
//
// Properties of the encryption: a plain-text image is left as it was; otherwise the
// region starts after the 1024-byte header area and the image it leaves stays below
// 8 MiB (so the header update always accepts it), its length is a multiple of 16, nothing outside
// the region and the header fields the operation owns is changed, and (key type 2, the
// OCEK used as it is) the region decrypts here to the image.
// Properties of the header update: the image is padded to a multiple of 4 with 0xFF,
// payload_size is the padded length less the header area, only check16, payload_size and
// image_digest change, and the checksum is the published CRC-16/ARC (its table made
// here from the polynomial) or the SHA-256 of Mbed TLS over the ranges of the header-area layout.
#include <algorithm>
#include <array>
#include <cstring>

#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include "device_constants.h"
#include "fuzz_support.h"
#include "image_file.h"
#include "image_header.h"
#include "payload_crypt.h"

using namespace hdrforge;

namespace {

constexpr size_t HEADER_SIG_END = 1008;  // the header signature ends here

bool setup() {
  fuzz::quiet_stdout();
  // The kit's development constants; the key types 0, 1, 3 and 4 need them.
  if (!device_constants_load_file(KIT_DEVICE_CONSTANTS)) {
    std::fprintf(stderr, "cannot read %s\n", KIT_DEVICE_CONSTANTS);
    std::abort();
  }
  return true;
}

void key_slots(aes_key_slot_t slots[KEY_SLOT_COUNT]) {
  std::memset(slots, 0, sizeof(aes_key_slot_t) * KEY_SLOT_COUNT);
  for (int i = 0; i < 16; ++i) {
    slots[KEY_SLOT_OCEK].key[i] = static_cast<uint8_t>(0x10 + i);
    slots[KEY_SLOT_DECK].key[i] = static_cast<uint8_t>(0xE0 + i);
  }
  slots[KEY_SLOT_OCEK].present = 1;
  slots[KEY_SLOT_DECK].present = 1;
}

struct Range {
  uint64_t from, len;
};

// Whether `a` and `b` (of equal size) agree everywhere outside the given ranges. Whole
// spans are compared at once: images grow to megabytes.
bool same_outside(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, std::vector<Range> skip) {
  if (a.size() != b.size()) return false;
  std::sort(skip.begin(), skip.end(), [](const Range& x, const Range& y) { return x.from < y.from; });
  uint64_t pos = 0;
  for (const Range& r : skip) {
    const uint64_t from = std::min<uint64_t>(r.from, a.size());
    if (from > pos && std::memcmp(a.data() + pos, b.data() + pos, from - pos) != 0) return false;
    pos = std::max(pos, std::min<uint64_t>(r.from + r.len, a.size()));
  }
  return pos >= a.size() || std::memcmp(a.data() + pos, b.data() + pos, a.size() - pos) == 0;
}

// Key type 2 encrypts with the OCEK itself, so the region can be opened here: CBC over
// E(K, B) = rev(AES(rev K, rev B)) is undone block by block with Mbed TLS's AES, and
// must give the (zero-extended) image back, except where the header fields the
// operation writes lie inside the region.
void check_ocek_region(const std::vector<uint8_t>& after, const std::vector<uint8_t>& grown, uint64_t offset,
                       uint64_t len, const uint8_t key[16]) {
  uint8_t k[16];
  for (int i = 0; i < 16; ++i) k[i] = key[15 - i];
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_dec(&aes, k, 128);
  uint8_t prev[16] = {0};
  for (uint64_t pos = offset; pos < offset + len; pos += 16) {
    uint8_t in[16], out[16], plain[16];
    for (int i = 0; i < 16; ++i) in[i] = after[pos + 15 - i];
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, in, out);
    for (int i = 0; i < 16; ++i) plain[i] = static_cast<uint8_t>(out[15 - i] ^ prev[i]);
    std::memcpy(prev, after.data() + pos, 16);
    if (pos >= HDR_AREA_SIZE) {
      FUZZ_CHECK(std::memcmp(plain, grown.data() + pos, 16) == 0);
    } else {
      for (uint64_t i = 0; i < 16; ++i) {
        const uint64_t at = pos + i;
        const bool field = (at >= HDR_PAYLOAD_SIZE && at < HDR_PAYLOAD_SIZE + 4) ||
                           (at >= HDR_REGION_ADDR && at < HDR_REGION_ADDR + 12);
        if (!field) FUZZ_CHECK(plain[i] == grown[at]);
      }
    }
  }
  mbedtls_aes_free(&aes);
}

void check_encryption(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                      const char* key_type_name, const aes_key_slot_t slots[KEY_SLOT_COUNT]) {
  if (key_type_name == nullptr) {
    FUZZ_CHECK(after == before);
    return;
  }
  // Fields the operation writes: payload_size, region_addr, region_len, flash_addr and
  // (key type 4) wrapped_key. They may also lie inside the region and be encrypted.
  std::vector<uint8_t> hdr(before);
  hdr.resize(std::max(before.size(), HDR_AREA_SIZE), 0);
  const uint32_t region_addr = get_le32(hdr.data() + HDR_REGION_ADDR) | 0x01000000u;
  const uint32_t flash_addr = get_le32(hdr.data() + HDR_FLASH_ADDR) | 0x01000000u;
  const uint64_t region_len = (uint64_t{get_le32(hdr.data() + HDR_REGION_LEN)} + 15) & ~uint64_t{15};
  FUZZ_CHECK(region_addr >= flash_addr);
  const uint64_t offset = region_addr - flash_addr;
  FUZZ_CHECK(offset >= HDR_AREA_SIZE);
  FUZZ_CHECK(offset + region_len < IMAGE_BUFFER_SIZE);
  FUZZ_CHECK(after.size() == std::max<uint64_t>(before.size(), offset + region_len));
  std::vector<uint8_t> grown(before);
  grown.resize(after.size(), 0);  // added octets are zero
  FUZZ_CHECK(same_outside(after, grown,
                          {{offset, region_len}, {HDR_PAYLOAD_SIZE, 4}, {HDR_REGION_ADDR, 12}, {HDR_WRAPPED_KEY, 16}}));
  if (((get_le16(hdr.data() + HDR_IMAGE_FLAGS) >> 4) & 7) == ENC_KEY_OCEK)
    check_ocek_region(after, grown, offset, region_len, slots[KEY_SLOT_OCEK].key);
}

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR; the table is
// made here bit by bit from the polynomial.
uint16_t crc16_arc(uint16_t crc, const uint8_t* p, size_t n) {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i);
      for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>(table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

void check_update(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, int check_type) {
  const size_t padded = (before.size() + 3) & ~size_t{3};
  FUZZ_CHECK(after.size() == padded);
  FUZZ_CHECK(get_le32(after.data() + HDR_PAYLOAD_SIZE) == padded - HDR_AREA_SIZE);
  std::vector<uint8_t> filled(before);
  filled.resize(padded, 0xFF);  // padding octets are 0xFF
  FUZZ_CHECK(same_outside(after, filled, {{HDR_CHECK16, 2}, {HDR_PAYLOAD_SIZE, 4}, {HDR_IMAGE_DIGEST, 32}}));
  const uint8_t* img = after.data();
  const uint16_t check16 = get_le16(img + HDR_CHECK16);
  const size_t tail = after.size() - HEADER_SIG_END;
  switch (check_type) {
    case CHECK_CRC: {
      FUZZ_CHECK(img[HDR_IMAGE_DIGEST] == 0xFF || img[HDR_IMAGE_DIGEST] == 0x00);
      for (size_t i = 1; i < 32; ++i) FUZZ_CHECK(img[HDR_IMAGE_DIGEST + i] == 0xFF);
      const uint16_t crc = crc16_arc(crc16_arc(0, img + 12, HDR_HEADER_SIG - 12), img + HEADER_SIG_END, tail);
      FUZZ_CHECK(check16 == crc && crc != 0);
      break;
    }
    case CHECK_SHA256: {
      FUZZ_CHECK(check16 == 0);
      uint8_t digest[32];
      mbedtls_sha256_context ctx;
      mbedtls_sha256_init(&ctx);
      mbedtls_sha256_starts_ret(&ctx, 0);
      mbedtls_sha256_update_ret(&ctx, img + 12, 360);
      mbedtls_sha256_update_ret(&ctx, img + 404, 348);
      mbedtls_sha256_update_ret(&ctx, img + HEADER_SIG_END, tail);
      mbedtls_sha256_finish_ret(&ctx, digest);
      mbedtls_sha256_free(&ctx);
      FUZZ_CHECK(std::memcmp(digest, img + HDR_IMAGE_DIGEST, 32) == 0);
      break;
    }
    default:
      FUZZ_CHECK(check16 == 0);
      for (size_t i = 0; i < 32; ++i) FUZZ_CHECK(img[HDR_IMAGE_DIGEST + i] == 0);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  const std::vector<uint8_t> input(data, data + size);

  aes_key_slot_t slots[KEY_SLOT_COUNT];
  key_slots(slots);
  std::vector<uint8_t> image(input);
  const char* key_type_name = nullptr;
  if (encrypt_image_payload_buffer(image, slots, IMG_APP_CODE, &key_type_name) == 0)
    check_encryption(input, image, key_type_name, slots);
  else
    image = input;  // a failed encryption ends the run before the header update

  if (!image_header_update_check_size("image", image.size())) {
    // Only an image shorter than its header area, and never one that was encrypted.
    FUZZ_CHECK(key_type_name == nullptr);
    FUZZ_CHECK(image.size() < HDR_AREA_SIZE);
    return 0;
  }
  for (int check_type : {CHECK_CRC, CHECK_SHA256, CHECK_NONE}) {
    std::vector<uint8_t> updated(image);
    FUZZ_CHECK(image_header_update_buffer(updated, "", check_type) == 0);
    check_update(image, updated, check_type);
  }
  return 0;
}
