#include "rsa_sign.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "image_file.h"

namespace hdrforge {

namespace {
constexpr size_t KEY_FILE_MAX = 64 * 1024;  // far beyond any PEM or DER RSA-4096 key
}

rsa_key::rsa_key() { mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256); }
rsa_key::~rsa_key() { mbedtls_rsa_free(&ctx); }

bool rsa_key_load(const std::string& path, rsa_key& key) {
  // The file is read here rather than by mbedtls_pk_parse_keyfile, which sizes its
  // buffer from the file position at the end and so asks a folder for an absurd amount.
  std::vector<uint8_t> text;
  int ret = image_file_read(path, KEY_FILE_MAX, text) == read_result::ok ? 0 : MBEDTLS_ERR_PK_FILE_IO_ERROR;
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  if (ret == 0) {
    // PEM text is passed with its terminating zero counted, DER without (as the library's
    // own file loader does).
    const size_t len = text.size();
    text.push_back(0);
    const bool pem = std::strstr(reinterpret_cast<const char*>(text.data()), "-----BEGIN ") != nullptr;
    ret = mbedtls_pk_parse_key(&pk, text.data(), pem ? len + 1 : len, nullptr, 0);
    mbedtls_platform_zeroize(text.data(), text.size());
  }
  if (ret == 0 && mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) ret = MBEDTLS_ERR_PK_TYPE_MISMATCH;
  if (ret != 0) {
    // The comma is the full-width one of the GBK code page (bytes A3 AC).
    std::printf("parse pem key failed\xA3\xAC return %d\n", ret);
    mbedtls_pk_free(&pk);
    return false;
  }
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
  mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
  ret = mbedtls_rsa_copy(&key.ctx, rsa);
  mbedtls_pk_free(&pk);
  if (ret != 0) {
    std::printf("parse pem key failed\xA3\xAC return %d\n", ret);
    return false;
  }
  mbedtls_rsa_set_padding(&key.ctx, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
  return true;
}

bool rsa_signing_key_load(const std::string& path, rsa_key& key) {
  if (!rsa_key_load(path, key)) return false;
  if (mbedtls_mpi_bitlen(&key.ctx.N) != RSA_KEY_BYTES * 8) {
    std::printf("Error, RSA key is %u bits, the image header holds a 2048-bit key only.\n",
                static_cast<unsigned>(mbedtls_mpi_bitlen(&key.ctx.N)));
    return false;
  }
  if (mbedtls_mpi_size(&key.ctx.E) > RSA_EXPONENT_BYTES) {
    std::printf("Error, RSA public exponent does not fit in 4 bytes.\n");
    return false;
  }
  return true;
}

bool rsa_public_fields(const rsa_key& key, uint8_t modulus[RSA_KEY_BYTES],
                       uint8_t exponent[RSA_EXPONENT_BYTES]) {
  return mbedtls_mpi_write_binary(&key.ctx.N, modulus, RSA_KEY_BYTES) == 0 &&
         mbedtls_mpi_write_binary(&key.ctx.E, exponent, RSA_EXPONENT_BYTES) == 0;
}

int rsa_sign_digest(rsa_key& key, const uint8_t digest[SHA256_BYTES], uint8_t sig[RSA_KEY_BYTES]) {
  if (mbedtls_rsa_check_pubkey(&key.ctx) != 0 || mbedtls_rsa_check_privkey(&key.ctx) != 0) {
    std::printf("key invalid\n");
    return 1;
  }
  std::printf("  PKCS#1 data sign  : ");

  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  static const unsigned char personal[] = "hdrforge rsassa-pss salt";
  int ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal, sizeof(personal) - 1);
  if (ret == 0)
    ret = mbedtls_rsa_rsassa_pss_sign_ext(&key.ctx, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_MD_SHA256,
                                          SHA256_BYTES, digest, static_cast<int>(SHA256_BYTES), sig);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  if (ret != 0) {
    std::printf("sign failed\n");
    return 1;
  }
  if (mbedtls_rsa_rsassa_pss_verify_ext(&key.ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                        SHA256_BYTES, digest, MBEDTLS_MD_SHA256,
                                        static_cast<int>(SHA256_BYTES), sig) != 0) {
    std::printf("verify failed\n");
    return 1;
  }
  std::printf("passed\n");
  return 0;
}

int rsa_sign_with_key_file(const std::string& key_path, const uint8_t digest[SHA256_BYTES],
                           uint8_t sig[RSA_KEY_BYTES], const char* fail_msg, const char* ok_msg) {
  rsa_key key;
  if (!rsa_signing_key_load(key_path, key)) {
    std::printf("Error, read key failed.\n");
    return 1;
  }
  if (rsa_sign_digest(key, digest, sig) != 0) {
    std::printf("%s", fail_msg);
    return 1;
  }
  std::printf("%s", ok_msg);
  return 0;
}

int update_kesto2_ota_header_rsa_signature(const std::string& path, const std::string& key_path) {
  std::vector<uint8_t> file;
  switch (image_file_read(path, IMAGE_BUFFER_SIZE, file)) {
    case read_result::open_failed:
      std::fprintf(stderr, "Open %s error.\n", path.c_str());
      return 1;
    case read_result::too_large:
      std::fprintf(stderr, "Error, image file is larger than 8M bytes.\n");
      return 1;
    case read_result::ok:
      break;
  }
  if (file.size() < OTA_MIN_LEN) {
    std::fprintf(stderr, "Error, OTA header file %s is %zu bytes, shorter than the %zu bytes that hold its signature.\n",
                 path.c_str(), file.size(), OTA_MIN_LEN);
    return 1;
  }

  uint8_t digest[SHA256_BYTES];
  mbedtls_sha256_ret(file.data(), OTA_SIGNED_LEN, digest, 0);
  if (rsa_sign_with_key_file(key_path, digest, file.data() + OTA_SIG_OFFSET,
                             "Error, RSA sign image header failed.\n", "RSA sign image header OK.\n") != 0)
    return 1;
  return image_file_write_report(path, image_file_write(path, file.data(), file.size())) ? 0 : 1;
}

bool rsa_public_key_digest(const rsa_key& key, uint8_t digest[SHA256_BYTES]) {
  uint8_t fields[RSA_KEY_BYTES + RSA_EXPONENT_BYTES];
  if (!rsa_public_fields(key, fields, fields + RSA_KEY_BYTES)) return false;
  mbedtls_sha256_ret(fields, sizeof(fields), digest, 0);
  return true;
}

void rsa_public_key_digest_report(const std::string& key_path, uint8_t rsa_key_sha[SHA256_BYTES + 1]) {
  rsa_key key;
  if (!rsa_key_load(key_path, key)) {
    std::printf("Error, read key failed.\n");
    return;
  }
  std::printf("Calculate SHA256 of PUBLIC Key...\n\nKey File Name:\n\t%s\n", key_path.c_str());

  mbedtls_mpi e65537;
  mbedtls_mpi_init(&e65537);
  mbedtls_mpi_lset(&e65537, 65537);
  const bool qualifies = mbedtls_mpi_bitlen(&key.ctx.N) == RSA_KEY_BYTES * 8 &&
                         mbedtls_mpi_cmp_mpi(&key.ctx.E, &e65537) == 0;
  mbedtls_mpi_free(&e65537);
  if (!qualifies || !rsa_public_key_digest(key, rsa_key_sha)) std::fprintf(stderr, "ERROR, invalid RSA key format.\n");

  std::printf("Hash Result (Hexadecimal):\n\t");
  for (size_t i = 0; i < SHA256_BYTES; ++i) std::printf("%02X ", rsa_key_sha[i]);
  std::printf("\n");

  unsigned zero_bits = 0;
  for (size_t i = 0; i < 4; ++i)
    for (int b = 0; b < 8; ++b)
      if (!(rsa_key_sha[i] & (1u << b))) ++zero_bits;
  std::printf("Number of Zero Bits of the SHA256 Hash:\n\t0x%02X\n", zero_bits);
  std::printf("One's Complement of Number of Zero Bits of the SHA256 Hash:\n\t0x%02X\n", (~zero_bits) & 0xFFu);
}

}  // namespace hdrforge

