/*
 * Mesh security toolbox: the security functions of the Bluetooth Mesh Profile 1.0
 * (chapter 3.8): the salt function s1, the key derivation functions k1 to k4, the
 * virtual address hash, the identity and beacon key derivations, the node identity
 * hash, the network, application/device and proxy nonces, network and application
 * encryption with AES-CCM, the privacy counter and network header obfuscation.
 *
 * All octet strings are in the Mesh Profile's order: multi-octet numbers inside them are
 * big-endian. The module holds no state and only uses the caller's buffers and the
 * stack, so every function is re-entrant. It never logs key material, nonces or
 * plaintext; its only log output is the two encryption failures.
 *
 * Lengths are not checked here: callers keep them within their buffers (see each
 * function).
 */
#ifndef MESH_SECURITY_H
#define MESH_SECURITY_H

#include <stdbool.h>
#include <stdint.h>

#include "crc8ets.h"
#include "platform/platform_crypto.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Octet sizes of the values handled here. */
#define MESH_SEC_KEY_SIZE             16 /* keys, salts, CMAC outputs, AES blocks */
#define MESH_SEC_NONCE_SIZE           13
#define MESH_SEC_NET_ID_SIZE          8
#define MESH_SEC_IDENTITY_HASH_SIZE   8
#define MESH_SEC_IDENTITY_RANDOM_SIZE 8
#define MESH_SEC_PRIVACY_RANDOM_SIZE  7
#define MESH_SEC_PRIVACY_HEADER_SIZE  6 /* CTL/TTL, SEQ, SRC */
#define MESH_SEC_K2_P_SIZE_MAX        9 /* friendship credentials */
/* Result of mesh_k2 for a P it refuses: not a NID (a NID has 7 bits). */
#define MESH_SEC_K2_NID_INVALID       0xFF
#define MESH_SEC_TRANS_MIC_SIZE_SHORT 4 /* szmic clear */
#define MESH_SEC_TRANS_MIC_SIZE_LONG  8 /* szmic set */
#define MESH_SEC_NET_MIC_SIZE_ACCESS  4 /* ctl clear */
#define MESH_SEC_NET_MIC_SIZE_CONTROL 8 /* ctl set */

/* Octet 0 of a nonce: its type. */
typedef enum
{
    MESH_NONCE_NET = 0,
    MESH_NONCE_APP = 1,
    MESH_NONCE_DEV = 2,
    MESH_NONCE_PROXY = 3,
} mesh_nonce_type_t;

/*
 * The cryptographic primitives this module (and provisioning) is built on, under the
 * names the mesh code uses. Each maps to one call of the platform's primitive with that
 * primitive's own argument order.
 */
/* One AES-128 block encryption; input and output may be the same buffer. */
#define mesh_e(output, key, input)          aes128_ecb_encrypt((input), (key), (output))
/* AES-CMAC (RFC 4493) of len octets, len may be 0; mac may alias key or input. */
#define mesh_aes_cmac(mac, key, input, len) AES_CMAC((key), (input), (len), (mac))
/* AES-CCM with a 13-octet nonce; in place allowed; 0 means success (tag verified). */
#define mesh_ccm_encrypt(key, length, iv, iv_len, add, add_len, input, output, tag, tag_len)       \
    ccm_auth_encrypt((ccm_context_t *)(key), (length), (iv), (iv_len), (add), (add_len), (input),  \
                     (output), (tag), (tag_len))
#define mesh_ccm_decrypt(key, length, iv, iv_len, add, add_len, input, output, tag, tag_len)       \
    ccm_auth_decrypt((ccm_context_t *)(key), (length), (iv), (iv_len), (add), (add_len), (input),  \
                     (output), (tag), (tag_len))
/* P-256 for provisioning: key pair, public key check, shared secret. */
#define mesh_ecc_key(public_key, private_key, random)                                              \
    ecc_make_key((public_key), (private_key), (random))
#define mesh_ecc_validate(public_key) ecc_validate_key(public_key)
#define mesh_ecc_secret(public_key, private_key, secret)                                           \
    ecdh_shared_secret((public_key), (private_key), (secret))
/* Frame check sequence (3GPP TS 27.010). */
#define mesh_crc8_gen(data, len)        crc8EtsGen((data), (len))
#define mesh_crc8_check(data, len, fcs) crc8EtsCheck((data), (len), (fcs))

/* s1(M) = AES-CMAC with the all-zero key over the len octets of m. */
void mesh_s1(uint8_t salt[16], const uint8_t *m, uint16_t len);

/* k1(IKM, SALT, INFO): T = AES-CMAC_SALT(IKM); OKM = AES-CMAC_T(INFO). */
void mesh_k1(uint8_t okm[16], const uint8_t *ikm, uint16_t ikm_len, const uint8_t salt[16],
             const uint8_t *info, uint16_t info_len);

/*
 * k2(N, P): network encryption key (t2), privacy key (t3) and NID (the result, 7 bits).
 * P is one octet 0x00 for the master credentials and 9 octets for friendship
 * credentials. A p_len above 9 (MESH_SEC_K2_P_SIZE_MAX) is refused: t2 and t3 are
 * zeroed, an error with the length is logged and the result is MESH_SEC_K2_NID_INVALID.
 */
uint8_t mesh_k2(uint8_t t2[16], uint8_t t3[16], const uint8_t n[16], const uint8_t *p,
                uint8_t p_len);

/* k3(N): the 8-octet Network ID. */
void mesh_k3(uint8_t id[8], const uint8_t n[16]);

/* k4(N): the AID of an application key (6 bits). */
uint8_t mesh_k4(const uint8_t n[16]);

/* Virtual address of a Label UUID: 0x8000 | the low 14 bits of AES-CMAC_s1("vtad")(label). */
uint16_t vir_addr_gen(const uint8_t label_uuid[16]);

/* IdentityKey = k1(NetKey, s1("nkik"), "id128" || 0x01). */
void identity_key_gen(uint8_t identity_key[16], const uint8_t net_key[16]);

/* BeaconKey = k1(NetKey, s1("nkbk"), "id128" || 0x01). */
void beacon_key_gen(uint8_t beacon_key[16], const uint8_t net_key[16]);

/*
 * Node identity hash of this node: the last 8 octets of
 * e(IdentityKey, 0x000000000000 || Random || the node's primary unicast address).
 */
void identity_hash_gen(uint8_t hash[8], const uint8_t random[8], const uint8_t identity_key[16]);

/* The same hash for any unicast address (for example a node seen by a proxy client). */
void identity_hash_calc(uint8_t hash[8], const uint8_t random[8], const uint8_t identity_key[16],
                        uint16_t unicast_addr);

/* Application (akf set) or device (akf clear) nonce. */
void app_nonce_gen(uint8_t nonce[13], bool akf, bool szmic, uint32_t seq, uint16_t src,
                   uint16_t dst, uint32_t iv_index);

/* Network nonce. ttl uses 7 bits. */
void net_nonce_gen(uint8_t nonce[13], bool ctl, uint8_t ttl, uint32_t seq, uint16_t src,
                   uint32_t iv_index);

/* Proxy nonce. */
void proxy_nonce_gen(uint8_t nonce[13], uint32_t seq, uint16_t src, uint32_t iv_index);

/*
 * Upper transport encryption: len octets of app_msg are encrypted in place; the TransMIC
 * (8 octets when szmic, else 4) goes to mic. virtual_label_uuid is the Label UUID of a
 * virtual destination (additional data), or NULL.
 */
void app_encrypt(const uint8_t app_key[16], const uint8_t app_nonce[13], uint8_t *app_msg,
                 uint16_t len, const uint8_t *virtual_label_uuid, bool szmic, uint8_t *mic);

/*
 * Upper transport decryption: len octets of app_msg_in, followed there by the 4 or 8
 * octets of TransMIC, are decrypted into app_msg_out (which may be app_msg_in).
 * True when the TransMIC verifies.
 */
bool app_decrypt(const uint8_t app_key[16], const uint8_t app_nonce[13], const uint8_t *app_msg_in,
                 uint8_t *app_msg_out, uint16_t len, const uint8_t *virtual_label_uuid, bool szmic);

/*
 * Network encryption: len octets of net_msg (DST || TransportPDU) are encrypted in place
 * and the NetMIC (8 octets when ctl, else 4) is written right behind them.
 */
void net_encrypt(const uint8_t encryption_key[16], const uint8_t net_nonce[13], uint8_t *net_msg,
                 uint16_t len, bool ctl);

/*
 * Network decryption: len octets of net_msg_in, followed there by the NetMIC, are
 * decrypted into net_msg_out (which may be net_msg_in). True when the NetMIC verifies.
 */
bool net_decrypt(const uint8_t encryption_key[16], const uint8_t net_nonce[13],
                 const uint8_t *net_msg_in, uint8_t *net_msg_out, uint16_t len, bool ctl);

/*
 * Privacy counter: 0x0000000000 || IV Index || Privacy Random, the random being the
 * first 7 octets of EncDST || EncTransportPDU || NetMIC.
 */
void privacy_counter_gen(uint8_t privacy_counter[16], uint32_t iv_index,
                         const uint8_t privacy_random[7]);

/*
 * Header obfuscation: out = in XOR the first 6 octets of e(PrivacyKey, counter) over
 * CTL/TTL, SEQ and SRC. The same call de-obfuscates; out may be in.
 */
void net_obfuscate(uint8_t privacy_header_out[6], const uint8_t privacy_header_in[6],
                   const uint8_t privacy_key[16], const uint8_t privacy_counter[16]);

#ifdef __cplusplus
}
#endif

#endif /* MESH_SECURITY_H */
