// hdrforge's OTA header signature on arbitrary OTA header files.
//
// Properties: a file too short to hold the signature is refused and left unchanged;
// otherwise the file keeps its length, only octets 752 to 1007 change, and they hold an
// RSASSA-PSS signature (SHA-256, 32-octet salt) of octets 0 to 735 that Mbed TLS verifies
// with the public key. The signing key is the 2048-bit seed key of the rsa_key corpus.
#include <cstring>

#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include "fuzz_support.h"
#include "rsa_sign.h"

using namespace hdrforge;

namespace {

rsa_key& signing_key() {
  static rsa_key key;
  static const bool loaded = rsa_signing_key_load(KIT_FUZZ_SIGNING_KEY, key);
  if (!loaded) {
    std::fprintf(stderr, "cannot load %s\n", KIT_FUZZ_SIGNING_KEY);
    std::abort();
  }
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz::quiet_stdout(), signing_key(), true);
  (void)ready;
  const fuzz::Scratch& dir = fuzz::Scratch::get();
  const std::string path = dir.write("ota_header.bin", data, size);

  const int r = update_kesto2_ota_header_rsa_signature(path, KIT_FUZZ_SIGNING_KEY);
  const auto out = dir.read("ota_header.bin");
  FUZZ_CHECK(out.has_value());
  if (size < OTA_MIN_LEN) {
    FUZZ_CHECK(r != 0);
    FUZZ_CHECK(out->size() == size && (size == 0 || std::memcmp(out->data(), data, size) == 0));
    return 0;
  }
  FUZZ_CHECK(r == 0);
  FUZZ_CHECK(out->size() == size);
  FUZZ_CHECK(std::memcmp(out->data(), data, OTA_SIG_OFFSET) == 0);
  FUZZ_CHECK(std::memcmp(out->data() + OTA_MIN_LEN, data + OTA_MIN_LEN, size - OTA_MIN_LEN) == 0);

  uint8_t digest[32];
  mbedtls_sha256_ret(data, OTA_SIGNED_LEN, digest, 0);
  FUZZ_CHECK(mbedtls_rsa_rsassa_pss_verify_ext(&signing_key().ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                               MBEDTLS_MD_SHA256, 32, digest, MBEDTLS_MD_SHA256, 32,
                                               out->data() + OTA_SIG_OFFSET) == 0);
  return 0;
}
