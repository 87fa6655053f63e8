/*
 * Mesh security toolbox (Bluetooth Mesh Profile 1.0, chapter 3.8), built on the AES-128,
 * AES-CMAC and AES-CCM primitives of the platform.
 *
 * Nothing here logs a key, a nonce or a plaintext: the two encryption failures are
 * logged without arguments, a refused k2 with the length of its P only.
 */
#include "mesh_security.h"

#include <string.h>

#include "mesh_node.h"
#include "platform_diagnose.h"

#define MM_ID MM_SECURITY

/* k2 works on T1 || P || counter: 16 + at most 9 + 1 octets. */
#define MESH_K2_BUF_SIZE (MESH_SEC_KEY_SIZE + MESH_SEC_K2_P_SIZE_MAX + 1)

/* "id128" || 0x01, the info of the identity and beacon key derivations. */
static const uint8_t mesh_sec_id128[6] = {'i', 'd', '1', '2', '8', 0x01};

static void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void put_be24(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* T = AES-CMAC_s1(tag)(n): the first step of k2, k3, k4 and the virtual address hash. */
static void mesh_salted_cmac(uint8_t t[16], const char tag[4], const uint8_t n[16])
{
    uint8_t salt[MESH_SEC_KEY_SIZE];
    mesh_s1(salt, (const uint8_t *)tag, 4);
    mesh_aes_cmac(t, salt, n, MESH_SEC_KEY_SIZE);
}

void mesh_s1(uint8_t salt[16], const uint8_t *m, uint16_t len)
{
    static const uint8_t zero_key[MESH_SEC_KEY_SIZE] = {0};
    mesh_aes_cmac(salt, zero_key, m, len);
}

void mesh_k1(uint8_t okm[16], const uint8_t *ikm, uint16_t ikm_len, const uint8_t salt[16],
             const uint8_t *info, uint16_t info_len)
{
    uint8_t t[MESH_SEC_KEY_SIZE];
    mesh_aes_cmac(t, salt, ikm, ikm_len);
    mesh_aes_cmac(okm, t, info, info_len);
}

uint8_t mesh_k2(uint8_t t2[16], uint8_t t3[16], const uint8_t n[16], const uint8_t *p,
                uint8_t p_len)
{
    uint8_t t[MESH_SEC_KEY_SIZE];
    uint8_t t1[MESH_SEC_KEY_SIZE];
    uint8_t buf[MESH_K2_BUF_SIZE];

    if (p_len > MESH_SEC_K2_P_SIZE_MAX)
    {
        /* The working buffer holds T1 || P || counter for a P of at most 9 octets. */
        printe("mesh_k2: fail, P of %d octets, at most %d", p_len, MESH_SEC_K2_P_SIZE_MAX);
        memset(t2, 0, MESH_SEC_KEY_SIZE);
        memset(t3, 0, MESH_SEC_KEY_SIZE);
        return MESH_SEC_K2_NID_INVALID;
    }

    mesh_salted_cmac(t, "smk2", n);

    /* T1 = AES-CMAC_T(P || 0x01) */
    memcpy(buf, p, p_len);
    buf[p_len] = 0x01;
    mesh_aes_cmac(t1, t, buf, (uint16_t)(p_len + 1));

    /* T2 = AES-CMAC_T(T1 || P || 0x02) */
    memcpy(buf, t1, MESH_SEC_KEY_SIZE);
    memcpy(buf + MESH_SEC_KEY_SIZE, p, p_len);
    buf[MESH_SEC_KEY_SIZE + p_len] = 0x02;
    mesh_aes_cmac(t2, t, buf, (uint16_t)(MESH_SEC_KEY_SIZE + p_len + 1));

    /* T3 = AES-CMAC_T(T2 || P || 0x03); P is still in place behind the first block. */
    memcpy(buf, t2, MESH_SEC_KEY_SIZE);
    buf[MESH_SEC_KEY_SIZE + p_len] = 0x03;
    mesh_aes_cmac(t3, t, buf, (uint16_t)(MESH_SEC_KEY_SIZE + p_len + 1));

    return (uint8_t)(t1[MESH_SEC_KEY_SIZE - 1] & 0x7F);
}

void mesh_k3(uint8_t id[8], const uint8_t n[16])
{
    static const uint8_t id64[5] = {'i', 'd', '6', '4', 0x01};
    uint8_t t[MESH_SEC_KEY_SIZE];

    mesh_salted_cmac(t, "smk3", n);
    mesh_aes_cmac(t, t, id64, sizeof(id64));
    memcpy(id, t + MESH_SEC_KEY_SIZE - MESH_SEC_NET_ID_SIZE, MESH_SEC_NET_ID_SIZE);
}

uint8_t mesh_k4(const uint8_t n[16])
{
    static const uint8_t id6[4] = {'i', 'd', '6', 0x01};
    uint8_t t[MESH_SEC_KEY_SIZE];

    mesh_salted_cmac(t, "smk4", n);
    mesh_aes_cmac(t, t, id6, sizeof(id6));
    return (uint8_t)(t[MESH_SEC_KEY_SIZE - 1] & 0x3F);
}

uint16_t vir_addr_gen(const uint8_t label_uuid[16])
{
    uint8_t hash[MESH_SEC_KEY_SIZE];

    mesh_salted_cmac(hash, "vtad", label_uuid);
    uint16_t low = (uint16_t)(((uint16_t)hash[14] << 8) | hash[15]);
    return (uint16_t)(0x8000 | (low & 0x3FFF));
}

void identity_key_gen(uint8_t identity_key[16], const uint8_t net_key[16])
{
    uint8_t salt[MESH_SEC_KEY_SIZE];
    mesh_s1(salt, (const uint8_t *)"nkik", 4);
    mesh_k1(identity_key, net_key, MESH_SEC_KEY_SIZE, salt, mesh_sec_id128, sizeof(mesh_sec_id128));
}

void beacon_key_gen(uint8_t beacon_key[16], const uint8_t net_key[16])
{
    uint8_t salt[MESH_SEC_KEY_SIZE];
    mesh_s1(salt, (const uint8_t *)"nkbk", 4);
    mesh_k1(beacon_key, net_key, MESH_SEC_KEY_SIZE, salt, mesh_sec_id128, sizeof(mesh_sec_id128));
}

void identity_hash_calc(uint8_t hash[8], const uint8_t random[8], const uint8_t identity_key[16],
                        uint16_t unicast_addr)
{
    uint8_t block[MESH_SEC_KEY_SIZE];

    memset(block, 0, 6);
    memcpy(block + 6, random, MESH_SEC_IDENTITY_RANDOM_SIZE);
    put_be16(block + 14, unicast_addr);
    mesh_e(block, identity_key, block);
    memcpy(hash, block + MESH_SEC_KEY_SIZE - MESH_SEC_IDENTITY_HASH_SIZE,
           MESH_SEC_IDENTITY_HASH_SIZE);
}

void identity_hash_gen(uint8_t hash[8], const uint8_t random[8], const uint8_t identity_key[16])
{
    identity_hash_calc(hash, random, identity_key, mesh_node.unicast_addr);
}

/* Octets 2 to 12, common to the nonce layouts: SEQ, SRC, DST (or 0x0000), IV Index. */
static void nonce_tail(uint8_t nonce[13], uint32_t seq, uint16_t src, uint16_t dst,
                       uint32_t iv_index)
{
    put_be24(nonce + 2, seq);
    put_be16(nonce + 5, src);
    put_be16(nonce + 7, dst);
    put_be32(nonce + 9, iv_index);
}

void app_nonce_gen(uint8_t nonce[13], bool akf, bool szmic, uint32_t seq, uint16_t src,
                   uint16_t dst, uint32_t iv_index)
{
    nonce[0] = akf ? MESH_NONCE_APP : MESH_NONCE_DEV;
    nonce[1] = szmic ? 0x80 : 0x00;
    nonce_tail(nonce, seq, src, dst, iv_index);
}

void net_nonce_gen(uint8_t nonce[13], bool ctl, uint8_t ttl, uint32_t seq, uint16_t src,
                   uint32_t iv_index)
{
    nonce[0] = MESH_NONCE_NET;
    nonce[1] = (uint8_t)((ctl ? 0x80 : 0x00) | (ttl & 0x7F));
    nonce_tail(nonce, seq, src, 0x0000, iv_index);
}

void proxy_nonce_gen(uint8_t nonce[13], uint32_t seq, uint16_t src, uint32_t iv_index)
{
    nonce[0] = MESH_NONCE_PROXY;
    nonce[1] = 0x00;
    nonce_tail(nonce, seq, src, 0x0000, iv_index);
}

static uint8_t trans_mic_size(bool szmic)
{
    return szmic ? MESH_SEC_TRANS_MIC_SIZE_LONG : MESH_SEC_TRANS_MIC_SIZE_SHORT;
}

static uint8_t net_mic_size(bool ctl)
{
    return ctl ? MESH_SEC_NET_MIC_SIZE_CONTROL : MESH_SEC_NET_MIC_SIZE_ACCESS;
}

void app_encrypt(const uint8_t app_key[16], const uint8_t app_nonce[13], uint8_t *app_msg,
                 uint16_t len, const uint8_t *virtual_label_uuid, bool szmic, uint8_t *mic)
{
    uint32_t add_len = virtual_label_uuid ? MESH_SEC_KEY_SIZE : 0;
    if (mesh_ccm_encrypt(app_key, len, app_nonce, MESH_SEC_NONCE_SIZE, virtual_label_uuid, add_len,
                         app_msg, app_msg, mic, trans_mic_size(szmic)) != 0)
    {
        printe("app_encrypt: failed!");
    }
}

bool app_decrypt(const uint8_t app_key[16], const uint8_t app_nonce[13], const uint8_t *app_msg_in,
                 uint8_t *app_msg_out, uint16_t len, const uint8_t *virtual_label_uuid, bool szmic)
{
    uint32_t add_len = virtual_label_uuid ? MESH_SEC_KEY_SIZE : 0;
    return mesh_ccm_decrypt(app_key, len, app_nonce, MESH_SEC_NONCE_SIZE, virtual_label_uuid,
                            add_len, app_msg_in, app_msg_out, app_msg_in + len,
                            trans_mic_size(szmic)) == 0;
}

void net_encrypt(const uint8_t encryption_key[16], const uint8_t net_nonce[13], uint8_t *net_msg,
                 uint16_t len, bool ctl)
{
    if (mesh_ccm_encrypt(encryption_key, len, net_nonce, MESH_SEC_NONCE_SIZE, NULL, 0, net_msg,
                         net_msg, net_msg + len, net_mic_size(ctl)) != 0)
    {
        printe("net_encrypt: failed!");
    }
}

bool net_decrypt(const uint8_t encryption_key[16], const uint8_t net_nonce[13],
                 const uint8_t *net_msg_in, uint8_t *net_msg_out, uint16_t len, bool ctl)
{
    return mesh_ccm_decrypt(encryption_key, len, net_nonce, MESH_SEC_NONCE_SIZE, NULL, 0,
                            net_msg_in, net_msg_out, net_msg_in + len, net_mic_size(ctl)) == 0;
}

void privacy_counter_gen(uint8_t privacy_counter[16], uint32_t iv_index,
                         const uint8_t privacy_random[7])
{
    memset(privacy_counter, 0, 5);
    put_be32(privacy_counter + 5, iv_index);
    memcpy(privacy_counter + 9, privacy_random, MESH_SEC_PRIVACY_RANDOM_SIZE);
}

void net_obfuscate(uint8_t privacy_header_out[6], const uint8_t privacy_header_in[6],
                   const uint8_t privacy_key[16], const uint8_t privacy_counter[16])
{
    uint8_t pecb[MESH_SEC_KEY_SIZE];

    mesh_e(pecb, privacy_key, privacy_counter);
    for (uint8_t i = 0; i < MESH_SEC_PRIVACY_HEADER_SIZE; i++)
    {
        privacy_header_out[i] = (uint8_t)(privacy_header_in[i] ^ pecb[i]);
    }
}
