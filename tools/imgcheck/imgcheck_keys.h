// Keys imgcheck checks signatures against: an RSA public key from a PEM or DER file (a
// public key, or a private key file, whose public half is used), the public key that an
// image carries in its header, and the public-key digest (SHA-256 of the 256-byte
// modulus and the 4-byte exponent, both big-endian) given as hexadecimal digits or as the
// "RsaKeySha" member of a key summary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rsa_sign.h"

namespace imgcheck
{

// Loads the public key of a PEM or DER file. Returns an empty text on success, otherwise
// why the file gives no RSA public key.
std::string public_key_load(const std::string &path, hdrforge::rsa_key &key);

// The key the header fields describe (256-byte modulus, 4-byte exponent, big-endian).
// False when they do not form a usable RSA public key.
bool public_key_from_fields(const uint8_t *modulus, const uint8_t *exponent,
                            hdrforge::rsa_key &key);

// The header fields of `key`: false when it is not a 2048-bit key whose exponent fits in
// 4 bytes.
bool public_key_fields(const hdrforge::rsa_key &key, uint8_t modulus[256], uint8_t exponent[4]);

// `arg` is 64 hexadecimal digits, or the path of a JSON key summary with "RsaKeySha".
// Returns an empty text on success, otherwise why no digest was read.
std::string key_digest_parse(const std::string &arg, uint8_t digest[32]);

// RSASSA-PSS verification (SHA-256, MGF1-SHA-256, 32-byte salt) of the 256-byte `sig`
// over `data`.
bool pss_verify(hdrforge::rsa_key &key, const uint8_t *data, size_t len, const uint8_t *sig);

} // namespace imgcheck
