// Image header area of hdrforge: a 480-byte image header and a 544-byte authentication
// block in front of every image. Header build (raw configuration and data images get a
// new header area, written to a ".tmp" file), header update (code images refresh the
// header area they carry, in place), CRC16 and SHA-256 image checksums, and the
// version-text rule of mp.ini.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hdrforge {

enum image_type_t : int {
  IMG_SOCV_CFG = 0,
  IMG_OEM_CFG = 1,
  IMG_SECURE_BOOT = 3,
  IMG_ROM_PATCH = 4,
  IMG_APP_CODE = 5,
  IMG_OTA_HEADER = 11,
  IMG_APP_DATA1 = 12,
  IMG_APP_DATA6 = 17,
  IMG_MP_RF_TEST = 18,
};

enum check_type_t : int {
  CHECK_CRC = 0,
  CHECK_SHA256 = 1,
  CHECK_NONE = 2,
};

// Command-line name -> code; -1 for an unknown name.
int image_type_from_name(const std::string& name);
int check_type_from_name(const std::string& name);
// The image type whose header build writes `img_id` ("oem_cfg", "app_data3", ...), or
// nullptr for an image ID the header build never writes.
const char* image_id_name(uint16_t img_id);

// Layout of the header area (file offsets).
constexpr size_t HDR_IMAGE_HEADER_SIZE = 480;
constexpr size_t HDR_AUTH_BLOCK_SIZE = 544;
constexpr size_t HDR_AREA_SIZE = HDR_IMAGE_HEADER_SIZE + HDR_AUTH_BLOCK_SIZE;  // 1024

constexpr size_t HDR_IC_TYPE = 0;
constexpr size_t HDR_SECURE_VER = 1;
constexpr size_t HDR_IMAGE_FLAGS = 2;
constexpr size_t HDR_IMG_ID = 4;
constexpr size_t HDR_CHECK16 = 6;
constexpr size_t HDR_PAYLOAD_SIZE = 8;
constexpr size_t HDR_FORMAT_UUID = 12;
constexpr size_t HDR_REGION_ADDR = 32;
constexpr size_t HDR_REGION_LEN = 36;
constexpr size_t HDR_FLASH_ADDR = 40;
constexpr size_t HDR_WRAPPED_KEY = 52;
constexpr size_t HDR_IMG_VER = 96;
constexpr size_t HDR_RSA_MODULUS = 112;
constexpr size_t HDR_RSA_EXPONENT = 368;
constexpr size_t HDR_IMAGE_DIGEST = 372;
constexpr size_t HDR_IMAGE_DIGEST_SIZE = 32;
constexpr size_t HDR_PAYLOAD_SIG = 480;
constexpr size_t HDR_HEADER_SIG = 752;
constexpr size_t HDR_HEADER_SIGNED_LEN = 736;  // the header signature covers [0, 736)
constexpr size_t HDR_AUTH_TAIL = 1008;         // the 0xFF bytes after the header signature
constexpr size_t HDR_PAYLOAD = 1024;

constexpr uint8_t HDR_IC_TYPE_KESTO2 = 5;

// CRC-16/ARC (reflected polynomial 0x8005, initial value 0, no final inversion),
// continued from `crc`.
uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t len);

// The image checksums over a header area followed by `payload_size` payload bytes
// (`image` holds at least 1024 + payload_size bytes). CRC16: bytes [12, 752) and
// [1008, 1024 + payload_size). SHA-256: the same ranges without the digest field itself,
// [12, 372), [404, 752) and [1008, 1024 + payload_size).
uint16_t image_crc16(const uint8_t* image, uint32_t payload_size);
void image_sha256(const uint8_t* image, uint32_t payload_size, uint8_t digest[HDR_IMAGE_DIGEST_SIZE]);

// Applies the checksum of `check_type` to a header area followed by `payload_size`
// payload bytes (`image` holds at least 1024 + payload_size bytes) and prints its
// messages. The payload signature must already be in place.
void image_checksum_apply(uint8_t* image, uint32_t payload_size, int check_type);

// Version text of mp.ini ("1.2.3.4") into the 4-byte version field.
// verver 1: byte form (four pieces 0..255, one byte each); any other: packed form.
// Returns true on success; on failure the byte form keeps the bytes already stored and
// the packed form stores nothing.
bool version_text_convert(const std::string& text, int verver, uint8_t out[4]);

// The "Verver" value of an INI file: its decimal value, 2 when missing or empty.
int ini_read_verver(const std::string& ini_path);

// Converts the "Version" of section "MandatoryInfo" of `ini_path` into `out`.
bool ini_read_version(const std::string& ini_path, uint8_t out[4]);

// Header build: writes the header area and `image_path`'s content, padded to a multiple
// of 4 bytes with 0xFF, to `image_path` with its extension replaced by ".tmp". Signs when
// `rsa_key_path` is not empty. The version of app_data images comes from mp.ini in the
// current working directory. Returns 0 on success.
int append_kesto2_code_img_hdr(const std::string& image_path, const std::string& rsa_key_path,
                               int image_type, int check_type);

// Header build with the version INI file named explicitly.
int append_kesto2_code_img_hdr_ini(const std::string& image_path, const std::string& rsa_key_path,
                                   int image_type, int check_type, const std::string& ini_path);

// Header update on an image buffer that begins with a header area: pads it to a multiple
// of 4 bytes with 0xFF, sets payload_size, signs when `rsa_key_path` is not empty and
// applies the checksum. Returns 0 on success; `image` may be partly updated on failure.
int image_header_update_buffer(std::vector<uint8_t>& image, const std::string& rsa_key_path,
                               int check_type);

// Header update in place of the image file. Returns 0 on success; on failure the file is
// unchanged.
int update_kesto2_code_image_header(const std::string& image_path, const std::string& rsa_key_path,
                                    int check_type);

// Reads a code image for the header update: refuses files of 8 MiB or more (with the
// update's message) and files shorter than the header area. Returns true on success.
bool image_header_update_read(const std::string& image_path, std::vector<uint8_t>& image);

// Checks that an image buffer can take the header update (at least the header area, less
// than 8 MiB), printing the reason when it cannot.
bool image_header_update_check_size(const std::string& image_path, size_t size);

}  // namespace hdrforge
