/*
 * Cryptographic primitives of the platform, called by name: AES-128 (FIPS-197),
 * AES-CMAC (RFC 4493), AES-CCM (RFC 3610, NIST SP 800-38C) and NIST P-256.
 *
 * AES blocks, keys and CCM data are in the published order. The P-256 numbers are
 * 32-octet little-endian values; a public key is X then Y (64 octets).
 */
#ifndef PLATFORM_CRYPTO_H
#define PLATFORM_CRYPTO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The CCM key is handed over in this record. */
typedef struct
{
    uint8_t key[16];
} ccm_context_t;

/* Encrypts one 16-octet block; plaintext and encrypted may be the same buffer. */
bool aes128_ecb_encrypt(const uint8_t *plaintext, const uint8_t *key, uint8_t *encrypted);

/* 16-octet AES-CMAC of length octets (0 allowed); mac may alias key or input. */
void AES_CMAC(const uint8_t *key, const uint8_t *input, int length, uint8_t *mac);

/* AES-CCM encryption of length octets with a nonce of iv_len (7 to 13) octets,
 * add_len octets of additional data and a tag of tag_len (4, 6, 8, 10, 12, 14 or 16)
 * octets; input and output may be the same buffer. 0 on success. */
int ccm_auth_encrypt(ccm_context_t *ctx, size_t length, const uint8_t *iv, size_t iv_len,
                     const uint8_t *add, size_t add_len, const uint8_t *input,
                     uint8_t *output, uint8_t *tag, size_t tag_len);

/* AES-CCM decryption and tag check; 0 when the tag verified and output holds the
 * plaintext, non-zero otherwise (output is then cleared). */
int ccm_auth_decrypt(ccm_context_t *ctx, size_t length, const uint8_t *iv, size_t iv_len,
                     const uint8_t *add, size_t add_len, const uint8_t *input,
                     uint8_t *output, const uint8_t *tag, size_t tag_len);

/* Key pair from 32 random octets (taken as the private key, little-endian): false when
 * they do not form a valid private key (0 or not below the group order). */
bool ecc_make_key(uint8_t *public_key, uint8_t *private_key, const uint8_t *random);

/* true when the 64-octet public key is a point of the curve. */
bool ecc_validate_key(const uint8_t *public_key);

/* X coordinate of private_key times the peer's public_key (32 octets); false when the
 * public key is not on the curve or the private key is not valid. */
bool ecdh_shared_secret(const uint8_t *public_key, const uint8_t *private_key,
                        uint8_t *secret);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_CRYPTO_H */
