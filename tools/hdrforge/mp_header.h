// MP header of hdrforge: the 512-byte mass-production header built from mp.ini and the
// image's own header fields, written with the image to "<name>_MP.bin".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hdrforge {

constexpr size_t MP_HEADER_SIZE = 512;
constexpr size_t MP_OPTIONAL_OFFSET = 54;  // optional elements fill [54, 512)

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
