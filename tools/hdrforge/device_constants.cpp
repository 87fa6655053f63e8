#include "device_constants.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "image_file.h"
#include "json_text.h"

namespace hdrforge {

namespace {

device_constants_t g_constants;
bool g_loaded = false;
std::string g_error = "the device constants file was not read";
std::string g_path;          // the file the constants came from
bool g_development = false;  // they are the kit's development values
bool g_announced = false;    // the run has been told which file it uses

// SHA-256 of the kit's development values (SCEK, VTXCONST, OEMCONST, deck_wrap_iv in
// that order), so that they are recognised even in a file that does not say what it is.
const uint8_t DEVELOPMENT_DIGEST[32] = {
    0x07, 0xd1, 0xe0, 0xad, 0x56, 0xd7, 0xb4, 0xf0, 0xbb, 0xcb, 0x60, 0x8e, 0xce, 0x2e, 0x8f, 0x58,
    0x8a, 0x7b, 0x81, 0xa1, 0x1f, 0x12, 0xc6, 0xef, 0x03, 0xe2, 0x81, 0x73, 0x77, 0x17, 0x81, 0xc1};

bool development_values(const device_constants_t& c) {
  uint8_t all[sizeof(c.scek) + sizeof(c.vtxconst) + sizeof(c.oemconst) + sizeof(c.deck_wrap_iv)];
  uint8_t* p = all;
  for (const auto& part : {std::make_pair(c.scek, sizeof(c.scek)), std::make_pair(c.vtxconst, sizeof(c.vtxconst)),
                           std::make_pair(c.oemconst, sizeof(c.oemconst)),
                           std::make_pair(c.deck_wrap_iv, sizeof(c.deck_wrap_iv))}) {
    std::memcpy(p, part.first, part.second);
    p += part.second;
  }
  uint8_t digest[32];
  const bool ok = mbedtls_sha256_ret(all, sizeof(all), digest, 0) == 0;
  mbedtls_platform_zeroize(all, sizeof(all));
  return ok && std::memcmp(digest, DEVELOPMENT_DIGEST, sizeof(digest)) == 0;
}

constexpr size_t CONSTANTS_FILE_MAX = 64 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Member `name` must be a text of exactly 2 * len hexadecimal digits (byte 0 first).
bool read_member(const cJSON* root, const char* name, uint8_t* out, size_t len, std::string& error) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
  const char* text = cJSON_IsString(item) ? item->valuestring : nullptr;
  bool ok = text != nullptr && std::strlen(text) == 2 * len;
  for (size_t i = 0; ok && i < len; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ok) error = "member \"" + std::string(name) + "\" must be a text of " + std::to_string(2 * len) + " hexadecimal digits";
  return ok;
}

std::string program_folder() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), PATH_MAX);
  if (n <= 0) return ".";
  std::string exe(buf.data(), static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

bool device_constants_load_file(const std::string& path) {
  device_constants_reset();
  std::vector<uint8_t> text;
  switch (image_file_read(path, CONSTANTS_FILE_MAX, text)) {
    case read_result::open_failed:
      g_error = "cannot read the device constants file " + path;
      return false;
    case read_result::too_large:
      g_error = "the device constants file " + path + " is too large";
      return false;
    case read_result::ok:
      break;
  }
  cJSON* root = json_parse_document(text);
  mbedtls_platform_zeroize(text.data(), text.size());
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    g_error = "the device constants file " + path + " is not a JSON object";
    return false;
  }
  // A file may say that it holds development values ("development": true).
  const bool marked_development = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "development"));
  device_constants_t c;
  std::string why;
  const bool ok = read_member(root, "SCEK", c.scek, sizeof(c.scek), why) &&
                  read_member(root, "VTXCONST", c.vtxconst, sizeof(c.vtxconst), why) &&
                  read_member(root, "OEMCONST", c.oemconst, sizeof(c.oemconst), why) &&
                  read_member(root, "deck_wrap_iv", c.deck_wrap_iv, sizeof(c.deck_wrap_iv), why);
  // The parsed tree holds the hexadecimal texts: wipe them before freeing.
  for (cJSON* item = root->child; item != nullptr; item = item->next)
    if (cJSON_IsString(item) && item->valuestring) mbedtls_platform_zeroize(item->valuestring, std::strlen(item->valuestring));
  cJSON_Delete(root);
  if (!ok) {
    mbedtls_platform_zeroize(&c, sizeof(c));
    g_error = "device constants file " + path + ": " + why;
    return false;
  }
  g_development = marked_development || development_values(c);
  g_constants = c;
  mbedtls_platform_zeroize(&c, sizeof(c));
  g_path = path;
  g_loaded = true;
  return true;
}

void device_constants_init() {
  const char* env = std::getenv(DEVICE_CONSTANTS_ENV);
  const std::string path =
      env != nullptr && *env != '\0' ? std::string(env) : program_folder() + "/" + DEVICE_CONSTANTS_DEFAULT_NAME;
  device_constants_load_file(path);
}

const device_constants_t* device_constants_get() {
  if (g_loaded) {
    // Once per run that uses them: which file, and a warning for development values.
    if (!g_announced) {
      g_announced = true;
      std::printf("Device constants: %s\n", g_path.c_str());
      if (g_development)
        std::fprintf(stderr,
                     "Warning, %s holds DEVELOPMENT device constants: images encrypted and keys wrapped with "
                     "them only work on development parts (set %s to the production constants file).\n",
                     g_path.c_str(), DEVICE_CONSTANTS_ENV);
    }
    return &g_constants;
  }
  std::fprintf(stderr, "Error, device constants unavailable: %s (set %s to the constants file).\n", g_error.c_str(),
               DEVICE_CONSTANTS_ENV);
  return nullptr;
}

void device_constants_reset() {
  mbedtls_platform_zeroize(&g_constants, sizeof(g_constants));
  g_loaded = false;
  g_error = "the device constants file was not read";
  g_path.clear();
  g_development = false;
  g_announced = false;
}

bool device_constants_development() { return g_loaded && g_development; }

}  // namespace hdrforge
