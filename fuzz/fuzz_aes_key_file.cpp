// hdrforge's AES key file loader ("AESKeySetting.json") on arbitrary file contents.
//
// Properties, against a model of the key file rules written here over cJSON: text that
// is not one JSON value (anything but white space after the value included) gives false
// and leaves every slot alone; the slots are taken in order, a
// member found without regard to case must be a text of exactly 32 characters (else
// false, later slots untouched), and the text is read as four big-endian groups of 8
// hexadecimal digits, each ending at its first character that is not one; a slot
// without a member is left as the caller had it.
#include <cstring>

#include <cjson/cJSON.h>

#include "fuzz_support.h"
#include "payload_crypt.h"

using namespace hdrforge;

namespace {

// A recognisable filling, so a slot written without being marked present shows.
void fill(aes_key_slot_t slots[KEY_SLOT_COUNT]) {
  for (int s = 0; s < KEY_SLOT_COUNT; ++s) {
    std::memset(slots[s].key, 0xA5, sizeof(slots[s].key));
    slots[s].present = 0;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The loader's result by the key file rules.
bool model(const uint8_t* data, size_t size, aes_key_slot_t slots[KEY_SLOT_COUNT]) {
  const char* end = nullptr;
  cJSON* root = cJSON_ParseWithLengthOpts(reinterpret_cast<const char*>(data), size, &end, false);
  if (root == nullptr) return false;
  // RFC 8259: only white space may follow the value.
  for (const char* p = end; p < reinterpret_cast<const char*>(data) + size; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
      cJSON_Delete(root);
      return false;
    }
  }
  bool ok = true;
  for (int s = 0; s < KEY_SLOT_COUNT; ++s) {
    const cJSON* item = cJSON_GetObjectItem(root, key_slot_name(s));
    if (item == nullptr) continue;
    const char* text = cJSON_IsString(item) ? item->valuestring : nullptr;
    if (text == nullptr || std::strlen(text) != 32) {
      ok = false;
      break;
    }
    for (int g = 0; g < 4; ++g) {
      uint32_t v = 0;
      for (int i = 0; i < 8; ++i) {
        const int d = hex_digit(text[8 * g + i]);
        if (d < 0) break;
        v = v << 4 | static_cast<uint32_t>(d);
      }
      for (int b = 0; b < 4; ++b) slots[s].key[4 * g + b] = static_cast<uint8_t>(v >> (24 - 8 * b));
    }
    slots[s].present = 1;
  }
  cJSON_Delete(root);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz::quiet_stdout(), true);
  (void)ready;
  const std::string path = fuzz::Scratch::get().write("AESKeySetting.json", data, size);

  aes_key_slot_t loaded[KEY_SLOT_COUNT], expected[KEY_SLOT_COUNT];
  fill(loaded);
  fill(expected);
  const bool ok = aes_key_file_load(path, loaded);
  FUZZ_CHECK(ok == model(data, size, expected));
  FUZZ_CHECK(std::memcmp(loaded, expected, sizeof(loaded)) == 0);
  return 0;
}
