/*
 * AES-128 (FIPS 197), AES-CMAC (RFC 4493) and AES-CCM (RFC 3610) in plain C for the
 * target test programs: the chip's own primitives are outside the kit, so the target
 * tests link these under the platform's names. Compact rather than fast; the round keys
 * are expanded on every call.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform_crypto.h"

static const uint8_t sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

static uint8_t xtime(uint8_t x)
{
    return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0x00));
}

static void aes128_expand(const uint8_t key[16], uint8_t rk[176])
{
    uint8_t rcon = 0x01;
    memcpy(rk, key, 16);
    for (int i = 16; i < 176; i += 4)
    {
        uint8_t t[4] = {rk[i - 4], rk[i - 3], rk[i - 2], rk[i - 1]};
        if (i % 16 == 0)
        {
            uint8_t u = t[0];
            t[0] = (uint8_t)(sbox[t[1]] ^ rcon);
            t[1] = sbox[t[2]];
            t[2] = sbox[t[3]];
            t[3] = sbox[u];
            rcon = xtime(rcon);
        }
        for (int j = 0; j < 4; j++)
        {
            rk[i + j] = (uint8_t)(rk[i - 16 + j] ^ t[j]);
        }
    }
}

static void aes128_block(const uint8_t rk[176], const uint8_t in[16], uint8_t out[16])
{
    uint8_t s[16];
    for (int i = 0; i < 16; i++)
    {
        s[i] = (uint8_t)(in[i] ^ rk[i]);
    }
    for (int round = 1; round <= 10; round++)
    {
        uint8_t t[16];
        /* SubBytes and ShiftRows: state is column-major, row r shifts left by r. */
        for (int c = 0; c < 4; c++)
        {
            for (int r = 0; r < 4; r++)
            {
                t[4 * c + r] = sbox[s[4 * ((c + r) % 4) + r]];
            }
        }
        if (round < 10)
        {
            for (int c = 0; c < 4; c++)
            {
                uint8_t *col = &t[4 * c];
                uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                uint8_t all = (uint8_t)(a0 ^ a1 ^ a2 ^ a3);
                col[0] = (uint8_t)(a0 ^ all ^ xtime((uint8_t)(a0 ^ a1)));
                col[1] = (uint8_t)(a1 ^ all ^ xtime((uint8_t)(a1 ^ a2)));
                col[2] = (uint8_t)(a2 ^ all ^ xtime((uint8_t)(a2 ^ a3)));
                col[3] = (uint8_t)(a3 ^ all ^ xtime((uint8_t)(a3 ^ a0)));
            }
        }
        for (int i = 0; i < 16; i++)
        {
            s[i] = (uint8_t)(t[i] ^ rk[16 * round + i]);
        }
    }
    memcpy(out, s, 16);
}

bool aes128_ecb_encrypt(const uint8_t *plaintext, const uint8_t *key, uint8_t *encrypted)
{
    uint8_t rk[176];
    aes128_expand(key, rk);
    aes128_block(rk, plaintext, encrypted);
    return true;
}

static void cmac_subkey(uint8_t k[16])
{
    uint8_t carry = (uint8_t)(k[0] & 0x80);
    for (int i = 0; i < 15; i++)
    {
        k[i] = (uint8_t)((k[i] << 1) | (k[i + 1] >> 7));
    }
    k[15] = (uint8_t)(k[15] << 1);
    if (carry)
    {
        k[15] ^= 0x87;
    }
}

void AES_CMAC(const uint8_t *key, const uint8_t *input, int length, uint8_t *mac)
{
    uint8_t rk[176];
    uint8_t k1[16] = {0};
    uint8_t x[16] = {0};
    size_t n = length > 0 ? (size_t)length : 0;
    size_t blocks = n == 0 ? 1 : (n + 15) / 16;
    bool complete = n != 0 && n % 16 == 0;

    aes128_expand(key, rk);
    aes128_block(rk, k1, k1);
    cmac_subkey(k1); /* K1 */
    if (!complete)
    {
        cmac_subkey(k1); /* K2 */
    }
    for (size_t b = 0; b < blocks; b++)
    {
        uint8_t m[16] = {0};
        size_t off = 16 * b;
        size_t take = n - off < 16 ? n - off : 16;
        if (off < n)
        {
            memcpy(m, input + off, take);
        }
        if (b == blocks - 1)
        {
            if (!complete)
            {
                m[take] = 0x80;
            }
            for (int i = 0; i < 16; i++)
            {
                m[i] ^= k1[i];
            }
        }
        for (int i = 0; i < 16; i++)
        {
            x[i] ^= m[i];
        }
        aes128_block(rk, x, x);
    }
    memcpy(mac, x, 16);
}

/* CBC-MAC over B0, the associated data and the payload; then CTR with A_i. */
static void ccm_mac(const uint8_t rk[176], size_t length, const uint8_t *iv, size_t iv_len,
                    const uint8_t *add, size_t add_len, const uint8_t *plain, size_t tag_len,
                    uint8_t x[16])
{
    size_t q = 15 - iv_len;
    uint8_t b[16] = {0};
    b[0] = (uint8_t)((add_len ? 0x40 : 0) | (((tag_len - 2) / 2) << 3) | (q - 1));
    memcpy(&b[1], iv, iv_len);
    for (size_t i = 0; i < q; i++)
    {
        b[15 - i] = (uint8_t)(length >> (8 * i));
    }
    aes128_block(rk, b, x);
    if (add_len)
    {
        uint8_t blk[16] = {0};
        size_t used = 2;
        blk[0] = (uint8_t)(add_len >> 8);
        blk[1] = (uint8_t)add_len;
        for (size_t i = 0; i < add_len; i++)
        {
            blk[used++] = add[i];
            if (used == 16 || i == add_len - 1)
            {
                for (int j = 0; j < 16; j++)
                {
                    x[j] ^= blk[j];
                }
                aes128_block(rk, x, x);
                memset(blk, 0, sizeof(blk));
                used = 0;
            }
        }
    }
    for (size_t off = 0; off < length; off += 16)
    {
        size_t take = length - off < 16 ? length - off : 16;
        for (size_t j = 0; j < take; j++)
        {
            x[j] ^= plain[off + j];
        }
        aes128_block(rk, x, x);
    }
}

static void ccm_ctr_block(const uint8_t rk[176], const uint8_t *iv, size_t iv_len, uint32_t i,
                          uint8_t s[16])
{
    size_t q = 15 - iv_len;
    uint8_t a[16] = {0};
    a[0] = (uint8_t)(q - 1);
    memcpy(&a[1], iv, iv_len);
    for (size_t k = 0; k < q && k < 4; k++)
    {
        a[15 - k] = (uint8_t)(i >> (8 * k));
    }
    aes128_block(rk, a, s);
}

static void ccm_ctr(const uint8_t rk[176], const uint8_t *iv, size_t iv_len, const uint8_t *in,
                    uint8_t *out, size_t length)
{
    for (size_t off = 0; off < length; off += 16)
    {
        uint8_t s[16];
        size_t take = length - off < 16 ? length - off : 16;
        ccm_ctr_block(rk, iv, iv_len, (uint32_t)(off / 16 + 1), s);
        for (size_t j = 0; j < take; j++)
        {
            out[off + j] = (uint8_t)(in[off + j] ^ s[j]);
        }
    }
}

static bool ccm_params_ok(size_t iv_len, size_t tag_len)
{
    return iv_len >= 7 && iv_len <= 13 && tag_len >= 4 && tag_len <= 16 && tag_len % 2 == 0;
}

int ccm_auth_encrypt(ccm_context_t *ctx, size_t length, const uint8_t *iv, size_t iv_len,
                     const uint8_t *add, size_t add_len, const uint8_t *input, uint8_t *output,
                     uint8_t *tag, size_t tag_len)
{
    uint8_t rk[176], x[16], s0[16];
    if (!ccm_params_ok(iv_len, tag_len))
    {
        return -1;
    }
    aes128_expand(ctx->key, rk);
    ccm_mac(rk, length, iv, iv_len, add, add_len, input, tag_len, x);
    ccm_ctr_block(rk, iv, iv_len, 0, s0);
    ccm_ctr(rk, iv, iv_len, input, output, length);
    for (size_t i = 0; i < tag_len; i++)
    {
        tag[i] = (uint8_t)(x[i] ^ s0[i]);
    }
    return 0;
}

int ccm_auth_decrypt(ccm_context_t *ctx, size_t length, const uint8_t *iv, size_t iv_len,
                     const uint8_t *add, size_t add_len, const uint8_t *input, uint8_t *output,
                     const uint8_t *tag, size_t tag_len)
{
    uint8_t rk[176], x[16], s0[16];
    uint8_t diff = 0;
    if (!ccm_params_ok(iv_len, tag_len))
    {
        return -1;
    }
    aes128_expand(ctx->key, rk);
    ccm_ctr(rk, iv, iv_len, input, output, length);
    ccm_mac(rk, length, iv, iv_len, add, add_len, output, tag_len, x);
    ccm_ctr_block(rk, iv, iv_len, 0, s0);
    for (size_t i = 0; i < tag_len; i++)
    {
        diff |= (uint8_t)(tag[i] ^ x[i] ^ s0[i]);
    }
    if (diff != 0)
    {
        memset(output, 0, length);
        return -1;
    }
    return 0;
}
