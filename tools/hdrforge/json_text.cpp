#include "json_text.h"

namespace hdrforge {

namespace {

// JSON's own white space (RFC 8259, section 2).
bool json_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

cJSON* json_parse_document(const std::vector<uint8_t>& text) {
  const char* begin = reinterpret_cast<const char*>(text.data());
  const char* end = nullptr;
  cJSON* root = cJSON_ParseWithLengthOpts(begin, text.size(), &end, false);
  if (root == nullptr) return nullptr;
  for (size_t i = static_cast<size_t>(end - begin); i < text.size(); ++i) {
    if (!json_space(text[i])) {
      cJSON_Delete(root);
      return nullptr;
    }
  }
  return root;
}

}  // namespace hdrforge
