// RSA signing of hdrforge: key loading, RSASSA-PSS signatures (SHA-256, MGF1-SHA-256,
// 32-byte salt) with a verification of each new signature, the OTA header signature,
// and the public-key digest report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <mbedtls/rsa.h>

namespace hdrforge {

constexpr size_t RSA_KEY_BYTES = 256;     // RSA-2048 modulus and signature size
constexpr size_t RSA_EXPONENT_BYTES = 4;  // public exponent field of the header area
constexpr size_t SHA256_BYTES = 32;

// OTA header file: bytes [0, 736) are signed, the signature sits at [752, 1008).
constexpr size_t OTA_SIGNED_LEN = 736;
constexpr size_t OTA_SIG_OFFSET = 752;
constexpr size_t OTA_MIN_LEN = OTA_SIG_OFFSET + RSA_KEY_BYTES;

// An mbedtls_rsa_context set up for PKCS#1 v2.1 with SHA-256, released on scope exit.
struct rsa_key {
  rsa_key();
  ~rsa_key();
  rsa_key(const rsa_key&) = delete;
  rsa_key& operator=(const rsa_key&) = delete;
  mbedtls_rsa_context ctx;
};

// Parses a PEM or DER RSA private key (PKCS#1 or PKCS#8, no password) into `key`.
// On failure prints "parse pem key failed，return %d\n" (GBK full-width comma) and
// returns false.
bool rsa_key_load(const std::string& path, rsa_key& key);

// Loads a key for signing image headers: as rsa_key_load, and the key must be
// RSA-2048 with a public exponent that fits the 4-byte header field; other keys are
// refused with a message. The caller reports "Error, read key failed.\n".
bool rsa_signing_key_load(const std::string& path, rsa_key& key);

// Modulus (256 bytes) and public exponent (4 bytes), both big-endian.
bool rsa_public_fields(const rsa_key& key, uint8_t modulus[RSA_KEY_BYTES],
                       uint8_t exponent[RSA_EXPONENT_BYTES]);

// Signs a SHA-256 digest with RSASSA-PSS (salt from CTR_DRBG seeded by the entropy
// source) and verifies the result with the public key. Returns 0 on success, 1 on failure.
int rsa_sign_digest(rsa_key& key, const uint8_t digest[SHA256_BYTES], uint8_t sig[RSA_KEY_BYTES]);

// Loads the key at `key_path` and signs `digest` into `sig`; prints the caller's
// messages: `fail_msg` when signing fails, `ok_msg` on success. Returns 0 on success.
int rsa_sign_with_key_file(const std::string& key_path, const uint8_t digest[SHA256_BYTES],
                           uint8_t sig[RSA_KEY_BYTES], const char* fail_msg, const char* ok_msg);

// Signs bytes [0, 736) of an OTA header file and stores the signature at [752, 1008),
// rewriting the file in place. Returns 0 on success.
int update_kesto2_ota_header_rsa_signature(const std::string& path, const std::string& key_path);

// SHA-256 over the 256-byte modulus and the 4-byte exponent, both big-endian.
bool rsa_public_key_digest(const rsa_key& key, uint8_t digest[SHA256_BYTES]);

// Prints the public-key digest report and fills the first 32 bytes of `rsa_key_sha`
// when the key is RSA-2048 with exponent 65537; otherwise leaves the buffer as it was.
void rsa_public_key_digest_report(const std::string& key_path, uint8_t rsa_key_sha[SHA256_BYTES + 1]);

}  // namespace hdrforge
