// MP header of hdrforge: the 512-byte mass-production header built from mp.ini and the
// image's own header fields, written with the image to "<name>_MP.bin".
#pragma once

#include <string>

namespace hdrforge {

// Writes the MP header and the image at `image_path` to `image_path` with its extension
// replaced by "_MP.bin". An empty `ini_path` means mp.ini in the current working
// directory. Returns 0 on success; the image file is never changed.
int AppendMpHeader(const std::string& image_path, const std::string& ini_path);

}  // namespace hdrforge
