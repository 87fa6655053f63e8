#include "key_summary.h"

#include <cstdio>
#include <cstring>

#include <cjson/cJSON.h>

#include "device_constants.h"
#include "image_file.h"

namespace hdrforge {

namespace {

// Groups of 4 bytes, each the big-endian 32-bit number in 8 lower-case hex digits.
std::string hex_groups(const uint8_t* bytes, size_t len) {
  std::string s;
  char group[9];
  for (size_t i = 0; i + 4 <= len; i += 4) {
    const unsigned long word = static_cast<unsigned long>(bytes[i]) << 24 | static_cast<unsigned long>(bytes[i + 1]) << 16 |
                               static_cast<unsigned long>(bytes[i + 2]) << 8 | bytes[i + 3];
    std::snprintf(group, sizeof(group), "%08lx", word);
    s += group;
  }
  return s;
}

void wrap_slot(const aes_key_slot_t& in, aes_key_slot_t& out, const uint8_t vtxconst[16]) {
  out = in;
  aes_rev_encrypt_block(vtxconst, in.key, out.key);  // one CBC block over E, zero initial value
}

}  // namespace

bool key_summary_wrap(const aes_key_slot_t slots[KEY_SLOT_COUNT], aes_key_slot_t wrapped[KEY_SLOT_COUNT]) {
  std::memset(wrapped, 0, sizeof(aes_key_slot_t) * KEY_SLOT_COUNT);
  if (!slots[KEY_SLOT_OCEK].present) return true;
  const device_constants_t* dc = device_constants_get();
  if (dc == nullptr) return false;
  wrap_slot(slots[KEY_SLOT_OCEK], wrapped[KEY_SLOT_OCEK], dc->vtxconst);
  if (slots[KEY_SLOT_PASSWORD].present) wrap_slot(slots[KEY_SLOT_PASSWORD], wrapped[KEY_SLOT_PASSWORD], dc->vtxconst);
  return true;
}

std::string key_summary_text(const aes_key_slot_t wrapped[KEY_SLOT_COUNT], int security_level,
                             const uint8_t rsa_key_sha[33]) {
  if (security_level < 0 || security_level > 4) return std::string();
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return std::string();
  bool ok = true;
  for (int s = 0; s < KEY_SLOT_COUNT && ok; ++s)
    if (wrapped[s].present == 1)
      ok = cJSON_AddStringToObject(root, key_slot_name(s), hex_groups(wrapped[s].key, 16).c_str()) != nullptr;
  bool digest = false;
  for (int i = 0; i < 32; ++i) digest = digest || rsa_key_sha[i] != 0;
  if (ok && digest) ok = cJSON_AddStringToObject(root, "RsaKeySha", hex_groups(rsa_key_sha, 32).c_str()) != nullptr;
  const char level[2] = {static_cast<char>('0' + security_level), '\0'};
  if (ok) ok = cJSON_AddStringToObject(root, "SecurityLevel", level) != nullptr;
  char* printed = ok ? cJSON_Print(root) : nullptr;
  cJSON_Delete(root);
  if (printed == nullptr) return std::string();
  std::string text(printed);
  cJSON_free(printed);
  return text;
}

bool createjsonfile(const std::string& out_path, const aes_key_slot_t wrapped[KEY_SLOT_COUNT], int security_level,
                    const uint8_t rsa_key_sha[33]) {
  const std::string text = key_summary_text(wrapped, security_level, rsa_key_sha);
  if (text.empty()) return false;
  return image_file_write(out_path, reinterpret_cast<const uint8_t*>(text.data()), text.size()) == write_result::ok;
}

}  // namespace hdrforge
