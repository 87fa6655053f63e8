// hdrforge's code-image processing on arbitrary image files: the payload encryption,
// which reads its flags, key type and region from the image's own header, then the
// header update with each check type.
//
// Properties of the encryption: a plain-text image is left as it was; otherwise the
// region lies inside the 8 MiB buffer, its length is a multiple of 16, and nothing
// outside the region and the header fields the operation owns is changed.
// Properties of the header update: the image is padded to a multiple of 4 with 0xFF,
// payload_size is the padded length less the header area, only check16, payload_size and
// image_digest change, and the checksum is the published CRC-16/ARC (computed here bit
// by bit) or the SHA-256 of Mbed TLS over the ranges of the header-area layout.
#include <cstring>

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

bool inside(size_t i, size_t from, size_t len) { return i >= from && i - from < len; }

void check_encryption(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                      const char* key_type_name) {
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
  FUZZ_CHECK(offset + region_len <= IMAGE_BUFFER_SIZE);
  FUZZ_CHECK(after.size() == std::max<uint64_t>(before.size(), offset + region_len));
  for (size_t i = 0; i < after.size(); ++i) {
    if (inside(i, offset, region_len) || inside(i, HDR_PAYLOAD_SIZE, 4) || inside(i, HDR_REGION_ADDR, 12) ||
        inside(i, HDR_WRAPPED_KEY, 16))
      continue;
    FUZZ_CHECK(after[i] == (i < before.size() ? before[i] : 0));
  }
}

// CRC-16/ARC bit by bit: reflected polynomial 0xA001, initial value 0, no final XOR.
uint16_t crc16_arc(uint16_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

void check_update(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, int check_type) {
  const size_t padded = (before.size() + 3) & ~size_t{3};
  FUZZ_CHECK(after.size() == padded);
  FUZZ_CHECK(get_le32(after.data() + HDR_PAYLOAD_SIZE) == padded - HDR_AREA_SIZE);
  for (size_t i = 0; i < after.size(); ++i) {
    if (inside(i, HDR_CHECK16, 2) || inside(i, HDR_PAYLOAD_SIZE, 4) || inside(i, HDR_IMAGE_DIGEST, 32)) continue;
    FUZZ_CHECK(after[i] == (i < before.size() ? before[i] : 0xFF));
  }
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
    check_encryption(input, image, key_type_name);
  else
    image = input;  // a failed encryption ends the run before the header update

  if (!image_header_update_check_size("image", image.size())) {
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
