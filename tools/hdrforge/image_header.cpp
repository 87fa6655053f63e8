#include "image_header.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/sha256.h>

#include "image_file.h"
#include "ini_file.h"
#include "rsa_sign.h"

namespace hdrforge {

namespace {

struct named_code {
  const char* name;
  int code;
};

const named_code image_types[] = {
    {"socv_cfg", IMG_SOCV_CFG},       {"oem_cfg", IMG_OEM_CFG},     {"secure_boot", IMG_SECURE_BOOT},
    {"rom_patch", IMG_ROM_PATCH},     {"app_code", IMG_APP_CODE},   {"ota_header", IMG_OTA_HEADER},
    {"app_data1", IMG_APP_DATA1},     {"app_data2", IMG_APP_DATA1 + 1}, {"app_data3", IMG_APP_DATA1 + 2},
    {"app_data4", IMG_APP_DATA1 + 3}, {"app_data5", IMG_APP_DATA1 + 4}, {"app_data6", IMG_APP_DATA6},
    {"mp_rf_test", IMG_MP_RF_TEST},
};

const named_code check_types[] = {{"crc", CHECK_CRC}, {"sha256", CHECK_SHA256}, {"nocheck", CHECK_NONE}};

constexpr uint16_t IMG_ID_SOCV_CFG = 0x278D;
constexpr uint16_t IMG_ID_OEM_CFG = 0x278E;
constexpr uint16_t IMG_ID_APP_DATA1 = 0x2794;

const uint8_t app_data_format_uuid[16] = {0x6D, 0x67, 0xDE, 0xF1, 0x3E, 0x33, 0xE8, 0x11,
                                          0xB1, 0x02, 0x4D, 0x2D, 0xF4, 0x0C, 0xDE, 0x01};

bool is_app_data(int type) { return type >= IMG_APP_DATA1 && type <= IMG_APP_DATA6; }

// CRC-16/ARC table for the reflected polynomial 0xA001.
std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}

// Leading white space, optional sign, then decimal digits up to the first other
// character; no digits read as 0. Saturates at the 32-bit range.
long read_decimal(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > 0x80000000LL) v = 0x80000000LL;
  }
  if (neg) v = -v;
  if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  return static_cast<long>(v);
}

bool sign_into(const std::string& key_path, const uint8_t* data, size_t len, uint8_t* sig_out,
               const char* fail_msg, const char* ok_msg) {
  uint8_t digest[SHA256_BYTES];
  mbedtls_sha256_ret(data, len, digest, 0);
  return rsa_sign_with_key_file(key_path, digest, sig_out, fail_msg, ok_msg) == 0;
}

bool write_public_fields(const std::string& key_path, uint8_t* header) {
  rsa_key key;
  if (!rsa_signing_key_load(key_path, key) ||
      !rsa_public_fields(key, header + HDR_RSA_MODULUS, header + HDR_RSA_EXPONENT)) {
    std::printf("Error, read key failed.\n");
    return false;
  }
  return true;
}

void pad_to_4(std::vector<uint8_t>& v) {
  while (v.size() % 4) v.push_back(0xFF);
}

}  // namespace

int image_type_from_name(const std::string& name) {
  for (const auto& t : image_types)
    if (name == t.name) return t.code;
  return -1;
}

const char* image_id_name(uint16_t img_id) {
  if (img_id == IMG_ID_SOCV_CFG) return "socv_cfg";
  if (img_id == IMG_ID_OEM_CFG) return "oem_cfg";
  for (const auto& t : image_types)
    if (is_app_data(t.code) && img_id == IMG_ID_APP_DATA1 + (t.code - IMG_APP_DATA1)) return t.name;
  return nullptr;
}

int check_type_from_name(const std::string& name) {
  for (const auto& t : check_types)
    if (name == t.name) return t.code;
  return -1;
}

uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t len) {
  static const std::array<uint16_t, 256> table = make_crc16_table();
  for (size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>(table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

uint16_t image_crc16(const uint8_t* image, uint32_t payload_size) {
  uint16_t crc = crc16_update(0, image + HDR_FORMAT_UUID, HDR_HEADER_SIG - HDR_FORMAT_UUID);
  return crc16_update(crc, image + HDR_AUTH_TAIL, HDR_AREA_SIZE - HDR_AUTH_TAIL + payload_size);
}

void image_sha256(const uint8_t* image, uint32_t payload_size, uint8_t digest[32]) {
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  mbedtls_sha256_starts_ret(&ctx, 0);
  mbedtls_sha256_update_ret(&ctx, image + HDR_FORMAT_UUID, HDR_IMAGE_DIGEST - HDR_FORMAT_UUID);
  mbedtls_sha256_update_ret(&ctx, image + HDR_IMAGE_DIGEST + HDR_IMAGE_DIGEST_SIZE,
                            HDR_HEADER_SIG - (HDR_IMAGE_DIGEST + HDR_IMAGE_DIGEST_SIZE));
  mbedtls_sha256_update_ret(&ctx, image + HDR_AUTH_TAIL, HDR_AREA_SIZE - HDR_AUTH_TAIL + payload_size);
  mbedtls_sha256_finish_ret(&ctx, digest);
  mbedtls_sha256_free(&ctx);
}

void image_checksum_apply(uint8_t* image, uint32_t payload_size, int check_type) {
  uint8_t* digest = image + HDR_IMAGE_DIGEST;
  switch (check_type) {
    case CHECK_CRC: {
      std::memset(digest, 0xFF, SHA256_BYTES);
      std::printf("Generating CRC16...\n");
      uint16_t crc = image_crc16(image, payload_size);
      if (crc == 0) {
        // A zero check value reads as "no checksum"; change one covered byte and redo.
        digest[0] = 0x00;
        crc = image_crc16(image, payload_size);
      }
      put_le16(image + HDR_CHECK16, crc);
      std::printf("CRC16 = %02X\n", crc);
      break;
    }
    case CHECK_SHA256: {
      std::printf("Generating SHA256...\n");
      put_le16(image + HDR_CHECK16, 0);
      image_sha256(image, payload_size, digest);
      std::printf("SHA256 = ");
      for (size_t i = 0; i < SHA256_BYTES; ++i) std::printf("%02X", digest[i]);
      std::printf("\n");
      break;
    }
    default:
      put_le16(image + HDR_CHECK16, 0);
      std::memset(digest, 0x00, SHA256_BYTES);
      break;
  }
}

bool version_text_convert(const std::string& text, int verver, uint8_t out[4]) {
  std::vector<long> pieces;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    if (dot == std::string::npos) dot = text.size();
    if (dot > pos) pieces.push_back(read_decimal(text.substr(pos, dot - pos)));
    pos = dot + 1;
  }

  if (verver == 1) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i >= 4 || pieces[i] < 0 || pieces[i] > 255) return false;
      out[i] = static_cast<uint8_t>(pieces[i]);
    }
    return pieces.size() == 4;
  }

  if (pieces.size() != 4) return false;
  const uint32_t p1 = static_cast<uint32_t>(pieces[0]), p2 = static_cast<uint32_t>(pieces[1]);
  const uint32_t p3 = static_cast<uint32_t>(pieces[2]), p4 = static_cast<uint32_t>(pieces[3]);
  put_le32(out, (p1 & 0xF) | ((p2 & 0xFF) << 4) | ((p3 & 0x7FFF) << 12) | ((p4 & 0x1F) << 27));
  return true;
}

int ini_read_verver(const std::string& ini_path) {
  const std::string text = ini_read_string(ini_path, "MandatoryInfo", "Verver", "", 255);
  return text.empty() ? 2 : static_cast<int>(read_decimal(text));
}

bool ini_read_version(const std::string& ini_path, uint8_t out[4]) {
  const std::string text = ini_read_string(ini_path, "MandatoryInfo", "Version", "Read Version Error!", 255);
  return version_text_convert(text, ini_read_verver(ini_path), out);
}

int append_kesto2_code_img_hdr(const std::string& image_path, const std::string& rsa_key_path,
                               int image_type, int check_type) {
  return append_kesto2_code_img_hdr_ini(image_path, rsa_key_path, image_type, check_type,
                                        path_in_cwd("mp.ini"));
}

int append_kesto2_code_img_hdr_ini(const std::string& image_path, const std::string& rsa_key_path,
                                   int image_type, int check_type, const std::string& ini_path) {
  uint8_t hdr[HDR_AREA_SIZE];
  std::memset(hdr, 0xFF, sizeof(hdr));
  hdr[HDR_IC_TYPE] = HDR_IC_TYPE_KESTO2;

  uint16_t flags = 0xFFFF;
  if (image_type == IMG_SOCV_CFG) {
    put_le16(hdr + HDR_IMG_ID, IMG_ID_SOCV_CFG);
  } else if (image_type == IMG_OEM_CFG) {
    put_le16(hdr + HDR_IMG_ID, IMG_ID_OEM_CFG);
  } else if (is_app_data(image_type)) {
    flags = static_cast<uint16_t>(flags & ~((1u << 7) | (1u << 9)));
    std::memcpy(hdr + HDR_FORMAT_UUID, app_data_format_uuid, sizeof(app_data_format_uuid));
    (void)ini_read_version(ini_path, hdr + HDR_IMG_VER);  // a failure keeps what the rule left
    put_le16(hdr + HDR_IMG_ID, static_cast<uint16_t>(IMG_ID_APP_DATA1 + (image_type - IMG_APP_DATA1)));
  } else {
    std::fprintf(stderr, "Error, image type %d does not take a new header.\n", image_type);
    return 1;
  }
  flags = static_cast<uint16_t>(flags & ~0x000Fu);
  put_le16(hdr + HDR_IMAGE_FLAGS, flags);
  hdr[HDR_SECURE_VER] = 0;

  const bool sign = !rsa_key_path.empty();
  if (sign && !write_public_fields(rsa_key_path, hdr)) return 1;

  std::vector<uint8_t> payload;
  switch (image_file_read(image_path, IMAGE_BUFFER_SIZE, payload)) {
    case read_result::open_failed:
      std::fprintf(stderr, "Open %s error.\n", image_path.c_str());
      return 1;
    case read_result::too_large:
      std::fprintf(stderr, "  ERROR, image file is larger than 8M bytes.\n");
      return 1;
    case read_result::ok:
      break;
  }
  pad_to_4(payload);
  const uint32_t payload_size = static_cast<uint32_t>(payload.size());

  std::vector<uint8_t> image(HDR_AREA_SIZE + payload.size());
  std::memcpy(image.data(), hdr, HDR_AREA_SIZE);
  if (!payload.empty()) std::memcpy(image.data() + HDR_PAYLOAD, payload.data(), payload.size());
  put_le32(image.data() + HDR_PAYLOAD_SIZE, payload_size);
  put_le16(image.data() + HDR_CHECK16, 0);

  if (sign && !sign_into(rsa_key_path, image.data() + HDR_PAYLOAD, payload_size, image.data() + HDR_PAYLOAD_SIG,
                         "Error, RSA sign image payload failed.\n", "RSA sign image payload OK.\n"))
    return 1;

  image_checksum_apply(image.data(), payload_size, check_type);

  if (sign && !sign_into(rsa_key_path, image.data(), HDR_HEADER_SIGNED_LEN, image.data() + HDR_HEADER_SIG,
                         "Error, RSA sign image header failed.\n", "RSA sign image header OK.\n"))
    return 1;

  const std::string out_path = path_replace_extension(image_path, ".tmp");
  return image_file_write_report(out_path, image_file_write(out_path, image.data(), image.size())) ? 0 : 1;
}

bool image_header_update_check_size(const std::string& image_path, size_t size) {
  if (size >= IMAGE_BUFFER_SIZE) {
    std::fprintf(stderr, "Error, image file is larger than 8M bytes.\n");
    return false;
  }
  if (size < HDR_AREA_SIZE) {
    std::fprintf(stderr, "Error, image file %s is %zu bytes, shorter than its %zu-byte header area.\n",
                 image_path.c_str(), size, HDR_AREA_SIZE);
    return false;
  }
  return true;
}

bool image_header_update_read(const std::string& image_path, std::vector<uint8_t>& image) {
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
  return image_header_update_check_size(image_path, image.size());
}

int image_header_update_buffer(std::vector<uint8_t>& image, const std::string& rsa_key_path,
                               int check_type) {
  pad_to_4(image);
  const uint32_t payload_size = static_cast<uint32_t>(image.size() - HDR_AREA_SIZE);
  put_le32(image.data() + HDR_PAYLOAD_SIZE, payload_size);

  const bool sign = !rsa_key_path.empty();
  if (sign) {
    if (!write_public_fields(rsa_key_path, image.data())) return 1;
    if (!sign_into(rsa_key_path, image.data() + HDR_PAYLOAD, payload_size, image.data() + HDR_PAYLOAD_SIG,
                   "Error, RSA sign image payload failed.\n", "RSA sign image payload OK.\n"))
      return 1;
  }

  image_checksum_apply(image.data(), payload_size, check_type);

  if (sign && !sign_into(rsa_key_path, image.data(), HDR_HEADER_SIGNED_LEN, image.data() + HDR_HEADER_SIG,
                         "Error, RSA sign image header failed.\n", "RSA sign image header OK.\n"))
    return 1;
  return 0;
}

int update_kesto2_code_image_header(const std::string& image_path, const std::string& rsa_key_path,
                                    int check_type) {
  std::vector<uint8_t> image;
  if (!image_header_update_read(image_path, image)) return 1;
  if (image_header_update_buffer(image, rsa_key_path, check_type) != 0) return 1;
  return image_file_write_report(image_path, image_file_write(image_path, image.data(), image.size())) ? 0 : 1;
}

}  // namespace hdrforge
