#include "payload_crypt.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>

#include "device_constants.h"
#include "image_file.h"
#include "image_header.h"
#include "json_text.h"

namespace hdrforge {

namespace {

const char* const slot_names[KEY_SLOT_COUNT] = {"EEK", "SCEK", "OCEK", "DECK", "PASSWORD"};

const char* const key_type_names[] = {"ENC_KEY_SCEK", "ENC_KEY_SCEK_WITH_VTXCONST", "ENC_KEY_OCEK",
                                      "ENC_KEY_OCEK_WITH_OEMCONST", "ENC_KEY_ON_FLASH"};

constexpr size_t KEY_FILE_MAX = 1024 * 1024;
constexpr uint32_t ADDR_BIT24 = 0x01000000u;

// Image flag bits that control encryption.
constexpr uint16_t FLAG_XIP = 1u << 0;      // execute-in-place image
constexpr uint16_t FLAG_ENCRYPT = 1u << 1;  // payload region is encrypted
constexpr uint16_t FLAG_XIP_ENCRYPT = 1u << 3;

// Hexadecimal digits up to the first other character (at most `n` characters).
uint32_t read_hex_group(const char* s, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

void xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 16; ++i) dst[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

// RFC 4493 doubling: shift left by one bit (byte 0 most significant), then XOR the last
// byte with 0x87 when the bit shifted out was 1.
void cmac_double(const uint8_t in[16], uint8_t out[16]) {
  const bool carry = (in[0] & 0x80) != 0;
  for (int i = 0; i < 15; ++i) out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
  out[15] = static_cast<uint8_t>(in[15] << 1);
  if (carry) out[15] ^= 0x87;
}

}  // namespace

const char* key_slot_name(int slot) { return slot >= 0 && slot < KEY_SLOT_COUNT ? slot_names[slot] : ""; }

bool aes_key_file_load(const std::string& path, aes_key_slot_t slots[KEY_SLOT_COUNT], key_file_status* status) {
  key_file_status ignored;
  key_file_status& st = status != nullptr ? *status : ignored;
  std::vector<uint8_t> text;
  switch (image_file_read(path, KEY_FILE_MAX, text)) {
    case read_result::open_failed:
      st = key_file_status::unreadable;
      return false;
    case read_result::too_large:
      st = key_file_status::too_large;
      return false;
    case read_result::ok:
      break;
  }
  cJSON* root = json_parse_document(text);
  mbedtls_platform_zeroize(text.data(), text.size());
  if (root == nullptr) {
    st = key_file_status::not_json;
    return false;
  }

  bool ok = true;
  for (int s = 0; s < KEY_SLOT_COUNT && ok; ++s) {
    const cJSON* item = cJSON_GetObjectItem(root, slot_names[s]);  // without regard to case
    if (item == nullptr) continue;
    // A member that is not a text is treated like one of the wrong length.
    const char* value = cJSON_IsString(item) ? item->valuestring : nullptr;
    if (value == nullptr || std::strlen(value) != 32) {
      std::printf("AES key len error\n");
      ok = false;
      break;
    }
    for (int g = 0; g < 4; ++g) {
      const uint32_t word = read_hex_group(value + 8 * g, 8);
      for (int b = 0; b < 4; ++b) slots[s].key[4 * g + b] = static_cast<uint8_t>(word >> (24 - 8 * b));
    }
    slots[s].present = 1;
  }
  for (cJSON* item = root->child; item != nullptr; item = item->next)
    if (cJSON_IsString(item) && item->valuestring) mbedtls_platform_zeroize(item->valuestring, std::strlen(item->valuestring));
  cJSON_Delete(root);
  st = ok ? key_file_status::ok : key_file_status::bad_member;
  return ok;
}

void reverse_16(uint8_t* buf, size_t size) {
  if (size % 16 != 0) {
    std::printf("reverse_16 error, size is not a multiple of 16\n");
    return;
  }
  for (size_t off = 0; off < size; off += 16)
    for (size_t i = 0; i < 8; ++i) std::swap(buf[off + i], buf[off + 15 - i]);
}

void aes128_encrypt_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, key, 128);
  mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in, out);
  mbedtls_aes_free(&ctx);
}

void aes_rev_encrypt_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  uint8_t k[16], b[16];
  std::memcpy(k, key, 16);
  std::memcpy(b, in, 16);
  reverse_16(k, 16);
  reverse_16(b, 16);
  aes128_encrypt_block(k, b, out);
  reverse_16(out, 16);
  mbedtls_platform_zeroize(k, sizeof(k));
  mbedtls_platform_zeroize(b, sizeof(b));
}

// Reversal commutes with XOR, so CBC over E is plain AES-CBC under rev(K) and rev(IV)
// on the reversed blocks.
void aes_rev_cbc_encrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len) {
  if (len % 16 != 0) {
    reverse_16(buf, len);  // reports the size error
    return;
  }
  uint8_t k[16], v[16];
  std::memcpy(k, key, 16);
  std::memcpy(v, iv, 16);
  reverse_16(k, 16);
  reverse_16(v, 16);
  reverse_16(buf, len);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, k, 128);
  mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, len, v, buf, buf);
  mbedtls_aes_free(&ctx);
  reverse_16(buf, len);
  mbedtls_platform_zeroize(k, sizeof(k));
}

void cmac_one_block(block_cipher_fn cipher, const uint8_t key[16], const uint8_t msg[16], uint8_t mac[16]) {
  static const uint8_t zero[16] = {0};
  uint8_t l[16], k1[16], x[16];
  cipher(key, zero, l);
  cmac_double(l, k1);
  xor16(x, msg, k1);
  cipher(key, x, mac);
  mbedtls_platform_zeroize(l, sizeof(l));
  mbedtls_platform_zeroize(k1, sizeof(k1));
}

void aes_rev_cmac(const uint8_t key[16], const uint8_t msg[16], uint8_t mac[16]) {
  cmac_one_block(aes_rev_encrypt_block, key, msg, mac);
}

bool encrypt_image_read(const std::string& image_path, std::vector<uint8_t>& image) {
  switch (image_file_read(image_path, IMAGE_BUFFER_SIZE, image)) {
    case read_result::open_failed:
      std::fprintf(stderr, "Open %s error.\n", image_path.c_str());
      return false;
    case read_result::too_large:
      std::fprintf(stderr, "Error, image file is larger than 8M bytes.\n");
      return false;
    case read_result::ok:
      break;
  }
  return true;
}

int encrypt_image_payload_buffer(std::vector<uint8_t>& image, const aes_key_slot_t slots[KEY_SLOT_COUNT],
                                 int image_type, const char** key_type_name) {
  *key_type_name = nullptr;
  // The image sits at the start of a zero-filled buffer: header fields beyond the end of
  // a short file read as zero, and only the file's own length is written back.
  size_t file_len = image.size();
  if (image.size() < HDR_AREA_SIZE) image.resize(HDR_AREA_SIZE, 0);
  uint8_t* hdr = image.data();

  const uint16_t flags = get_le16(hdr + HDR_IMAGE_FLAGS);
  if ((flags & FLAG_XIP) && (flags & FLAG_ENCRYPT)) {
    std::printf("xip file error encrypt flag.\n");
    return 1;
  }
  if (!(flags & FLAG_ENCRYPT) && !((flags & FLAG_XIP) && (flags & FLAG_XIP_ENCRYPT))) {
    std::printf("Plain text image.\n");
    image.resize(file_len);
    return 0;
  }

  const uint32_t region_addr = get_le32(hdr + HDR_REGION_ADDR) | ADDR_BIT24;
  const uint32_t flash_addr = get_le32(hdr + HDR_FLASH_ADDR) | ADDR_BIT24;
  put_le32(hdr + HDR_REGION_ADDR, region_addr);
  put_le32(hdr + HDR_FLASH_ADDR, flash_addr);

  const int key_type = (flags >> 4) & 7;
  const uint8_t* source = nullptr;
  switch (key_type) {
    case ENC_KEY_SCEK:
    case ENC_KEY_SCEK_WITH_VTXCONST:
      break;  // the device constant SCEK, taken below
    case ENC_KEY_OCEK:
    case ENC_KEY_OCEK_WITH_OEMCONST:
      if (!slots[KEY_SLOT_OCEK].present) {
        std::fprintf(stderr, "no OCEK in jason file.\n");
        return 1;
      }
      source = slots[KEY_SLOT_OCEK].key;
      break;
    case ENC_KEY_ON_FLASH:
      if (!slots[KEY_SLOT_DECK].present) {
        std::fprintf(stderr, "no DECK in jason file.\n");
        return 1;
      }
      source = slots[KEY_SLOT_DECK].key;
      break;
    default:
      std::fprintf(stderr, "error encrypt type.\n");
      return 1;
  }

  const device_constants_t* dc = nullptr;
  if (key_type != ENC_KEY_OCEK && (dc = device_constants_get()) == nullptr) return 1;
  if (source == nullptr) source = dc->scek;

  uint8_t payload_key[16];
  switch (key_type) {
    case ENC_KEY_SCEK:
    case ENC_KEY_OCEK:
      std::memcpy(payload_key, source, 16);
      break;
    case ENC_KEY_SCEK_WITH_VTXCONST:
      aes_rev_cmac(source, dc->vtxconst, payload_key);
      break;
    default:  // ENC_KEY_OCEK_WITH_OEMCONST, ENC_KEY_ON_FLASH
      aes_rev_cmac(source, dc->oemconst, payload_key);
      break;
  }
  if (key_type == ENC_KEY_ON_FLASH) {
    // The chip finds the DECK wrapped into the header: one CBC block over E under
    // VTXCONST with deck_wrap_iv and four zero bytes as initial value, on rev(DECK).
    uint8_t iv[16] = {0};
    std::memcpy(iv, dc->deck_wrap_iv, sizeof(dc->deck_wrap_iv));
    uint8_t wrapped[16];
    std::memcpy(wrapped, source, 16);
    reverse_16(wrapped, 16);
    aes_rev_cbc_encrypt(dc->vtxconst, iv, wrapped, 16);
    std::memcpy(hdr + HDR_WRAPPED_KEY, wrapped, 16);
  }

  // Region: offset O = region_addr - flash_addr in the file, length rounded up to 16.
  // The image grows to O + N when shorter; like every image the tool handles it must stay
  // below 8 MiB (a grown image of 8 MiB would be refused by the header update that
  // follows, after encryption had been reported as done).
  const uint64_t region_len = (static_cast<uint64_t>(get_le32(hdr + HDR_REGION_LEN)) + 15) & ~uint64_t{15};
  if (region_addr < flash_addr || uint64_t{region_addr - flash_addr} + region_len >= IMAGE_BUFFER_SIZE) {
    std::fprintf(stderr,
                 "Error, encryption region (region_addr 0x%08X, region_len %llu) lies outside the image buffer "
                 "(flash_addr 0x%08X, the image must stay below 8M bytes).\n",
                 region_addr, static_cast<unsigned long long>(region_len), flash_addr);
    mbedtls_platform_zeroize(payload_key, sizeof(payload_key));
    return 1;
  }
  // The header area is the image's own header: encrypting it would make the image
  // unreadable to the chip and to the header update.
  if (region_addr - flash_addr < HDR_AREA_SIZE) {
    std::fprintf(stderr,
                 "Error, encryption region (region_addr 0x%08X, flash_addr 0x%08X) starts inside the %u-byte header "
                 "area.\n",
                 region_addr, flash_addr, static_cast<unsigned>(HDR_AREA_SIZE));
    mbedtls_platform_zeroize(payload_key, sizeof(payload_key));
    return 1;
  }
  const size_t offset = region_addr - flash_addr;
  const size_t length = static_cast<size_t>(region_len);
  put_le32(hdr + HDR_REGION_LEN, static_cast<uint32_t>(length));

  if (file_len < offset + length) {
    file_len = offset + length;
    if (get_le32(hdr + HDR_PAYLOAD_SIZE) < length) put_le32(hdr + HDR_PAYLOAD_SIZE, static_cast<uint32_t>(length));
  }
  if (image.size() < file_len) image.resize(file_len, 0);

  if (image_type != IMG_SECURE_BOOT && image_type != IMG_ROM_PATCH && image_type != IMG_APP_CODE) {
    std::printf("Error, image is not support encryption, stopped.\n");
    mbedtls_platform_zeroize(payload_key, sizeof(payload_key));
    return 1;
  }

  static const uint8_t zero_iv[16] = {0};
  aes_rev_cbc_encrypt(payload_key, zero_iv, image.data() + offset, length);
  mbedtls_platform_zeroize(payload_key, sizeof(payload_key));
  image.resize(file_len);
  *key_type_name = key_type_names[key_type];
  return 0;
}

void encrypt_report_success(const std::string& image_path, const char* key_type_name) {
  std::printf("Image has been successfully encrypted, image_name:%s, enc_key_type:%s\n", image_path.c_str(),
              key_type_name);
}

int encrypt_image_payload(const std::string& image_path, const aes_key_slot_t slots[KEY_SLOT_COUNT],
                          int image_type) {
  std::vector<uint8_t> image;
  if (!encrypt_image_read(image_path, image)) return 1;
  const char* key_type_name = nullptr;
  if (encrypt_image_payload_buffer(image, slots, image_type, &key_type_name) != 0) return 1;
  if (key_type_name == nullptr) return 0;  // plain text: nothing to write
  if (!image_file_write_report(image_path, image_file_write(image_path, image.data(), image.size()))) return 1;
  encrypt_report_success(image_path, key_type_name);
  return 0;
}

}  // namespace hdrforge
