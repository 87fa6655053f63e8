// MP header of hdrforge: the 512-byte mass-production header built from mp.ini and the
// image's own header fields, written with the image to "<name>_MP.bin".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hdrforge {

constexpr size_t MP_HEADER_SIZE = 512;
constexpr size_t MP_OPTIONAL_OFFSET = 54;  // optional elements fill [54, 512)

// Mandatory elements: offset of the element (type, length, value) in the MP header.
constexpr size_t MP_BIN_ID = 0;        // type 1, 2 bytes
constexpr size_t MP_VERSION = 5;       // type 2, 4 bytes
constexpr size_t MP_PART_NUMBER = 12;  // type 3, 32 bytes
constexpr size_t MP_IMAGE_SIZE = 47;   // type 4, 4 bytes

// Element types of the MP header.
enum mp_element_type_t : uint16_t {
  MP_EL_BIN_ID = 0x01,
  MP_EL_VERSION = 0x02,
  MP_EL_PART_NUMBER = 0x03,
  MP_EL_IMAGE_SIZE = 0x04,
  MP_EL_CONSTANT_ONE = 0x11,  // always present, value 1
  MP_EL_IMG_ID = 0x12,
  MP_EL_FLASH_ADDR = 0x13,
  MP_EL_IMAGE_SIZE_ALSO = 0x14,
  MP_EL_SECURE_VER = 0x15,
  MP_EL_IMG_VER = 0x16,
  MP_EL_DEPENDENCIES = 0x20,
  MP_EL_VERVER = 0x22,
  MP_EL_COMMENT = 0x50,
  MP_EL_AUTHOR = 0x51,
  MP_EL_DATE = 0x52,
  MP_EL_REVISION = 0xFE,
};

// Bin ID code -> "BinID" name, and -> the "OptionalInfo" dependency key that lists it;
// nullptr when the code is not in the table.
const char* mp_bin_id_name(uint16_t code);
const char* mp_dependency_key_name(uint16_t code);

// "BinID" name -> bin ID code; -1 when the name is not in the table (exact match).
int mp_bin_id_from_name(const std::string& name);

// Value of the "Revision" element: the text read as a hexadecimal number as strtoul
// reads it (leading white space, sign, optional "0x", digits up to the first other
// character), keeping the low 8 bits of the number however long it is.
uint8_t mp_revision_value(const std::string& text);

// Writes the MP header and the image at `image_path` to `image_path` with its extension
// replaced by "_MP.bin". An empty `ini_path` means mp.ini in the current working
// directory. Returns 0 on success; the image file is never changed and nothing is
// written on failure.
int AppendMpHeader(const std::string& image_path, const std::string& ini_path);

}  // namespace hdrforge
