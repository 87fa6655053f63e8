#include "key_summary.h"

#include <cstring>

namespace hdrforge {

bool key_summary_wrap(const aes_key_slot_t[KEY_SLOT_COUNT], aes_key_slot_t wrapped[KEY_SLOT_COUNT]) {
  std::memset(wrapped, 0, sizeof(aes_key_slot_t) * KEY_SLOT_COUNT);
  return false;
}

bool createjsonfile(const std::string&, const aes_key_slot_t[KEY_SLOT_COUNT], int, const uint8_t[33]) { return false; }

}  // namespace hdrforge
