#include "payload_crypt.h"

#include <cstdio>

#include "image_file.h"

namespace hdrforge {

bool aes_key_file_load(const std::string&, aes_key_slot_t[KEY_SLOT_COUNT]) { return false; }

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

int encrypt_image_payload_buffer(std::vector<uint8_t>&, const std::string&, const aes_key_slot_t[KEY_SLOT_COUNT], int) {
  std::fprintf(stderr, "payload encryption is not available in this build.\n");
  return 1;
}

int encrypt_image_payload(const std::string& image_path, const aes_key_slot_t slots[KEY_SLOT_COUNT], int image_type) {
  std::vector<uint8_t> image;
  if (!encrypt_image_read(image_path, image)) return 1;
  return encrypt_image_payload_buffer(image, image_path, slots, image_type);
}

}  // namespace hdrforge
