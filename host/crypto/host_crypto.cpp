#include "host_crypto.h"

#include <cstring>

#include <mbedtls/aes.h>
#include <mbedtls/ccm.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>

#include "platform/platform_crypto.h"
#include "platform_misc.h"

namespace host_crypto {
namespace {

constexpr uint64_t kDefaultSeed = 0x4B455354324D5348ull;

/* xoshiro256** seeded through splitmix64: fast and reproducible; simulation needs no
 * more than that. */
struct Rng {
    uint64_t s[4];
    void seed(uint64_t v)
    {
        for (uint64_t &w : s) {
            v += 0x9E3779B97F4A7C15ull;
            uint64_t z = v;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            w = z ^ (z >> 31);
        }
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next()
    {
        uint64_t r = rotl(s[1] * 5, 7) * 9;
        uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }
};

Rng &rng()
{
    static Rng r = [] {
        Rng x;
        x.seed(kDefaultSeed);
        return x;
    }();
    return r;
}

Counters &cnt()
{
    static Counters c;
    return c;
}

/* Blinding randomness for the P-256 operations; it does not change their results. */
int blinding_rng(void *state, unsigned char *out, size_t len)
{
    Rng *r = static_cast<Rng *>(state);
    for (size_t i = 0; i < len; ++i)
        out[i] = static_cast<unsigned char>(r->next());
    return 0;
}

Rng &blinding()
{
    static Rng r = [] {
        Rng x;
        x.seed(0x424C494E44ull);
        return x;
    }();
    return r;
}

/* An Mbed TLS P-256 group with the key parts, released on scope exit. */
struct P256 {
    mbedtls_ecp_group grp;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_mpi z;
    P256()
    {
        mbedtls_ecp_group_init(&grp);
        mbedtls_mpi_init(&d);
        mbedtls_ecp_point_init(&q);
        mbedtls_mpi_init(&z);
        ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0;
    }
    ~P256()
    {
        mbedtls_ecp_group_free(&grp);
        mbedtls_mpi_free(&d);
        mbedtls_ecp_point_free(&q);
        mbedtls_mpi_free(&z);
    }
    P256(const P256 &) = delete;
    P256 &operator=(const P256 &) = delete;
    bool ok;

    bool read_private(const uint8_t *le)
    {
        return mbedtls_mpi_read_binary_le(&d, le, 32) == 0 && mbedtls_ecp_check_privkey(&grp, &d) == 0;
    }
    bool read_public(const uint8_t *le)
    {
        return mbedtls_mpi_read_binary_le(&q.X, le, 32) == 0 &&
               mbedtls_mpi_read_binary_le(&q.Y, le + 32, 32) == 0 && mbedtls_mpi_lset(&q.Z, 1) == 0 &&
               mbedtls_ecp_check_pubkey(&grp, &q) == 0;
    }
};

}  // namespace

void rand_seed(uint64_t seed)
{
    rng().seed(seed);
}

uint64_t rand_default_seed()
{
    return kDefaultSeed;
}

const Counters &counters()
{
    return cnt();
}

void reset_counters()
{
    cnt() = Counters{};
}

}  // namespace host_crypto

using namespace host_crypto;

extern "C" {

bool aes128_ecb_encrypt(const uint8_t *plaintext, const uint8_t *key, uint8_t *encrypted)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    uint8_t in[16];
    std::memcpy(in, plaintext, 16);
    bool ok = mbedtls_aes_setkey_enc(&ctx, key, 128) == 0 &&
              mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in, encrypted) == 0;
    mbedtls_aes_free(&ctx);
    cnt().ecb++;
    cnt().aes_blocks++;
    return ok;
}

void AES_CMAC(const uint8_t *key, const uint8_t *input, int length, uint8_t *mac)
{
    const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    uint8_t out[16];
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    static const uint8_t empty[1] = {0};
    mbedtls_cipher_cmac(info, key, 128, n ? input : empty, n, out);
    std::memcpy(mac, out, 16);
    cnt().cmac++;
    /* One block per 16 octets (at least one), plus the subkey derivation. */
    cnt().aes_blocks += (n == 0 ? 1 : (n + 15) / 16) + 1;
}

int ccm_auth_encrypt(ccm_context_t *ctx, size_t length, const uint8_t *iv, size_t iv_len,
                     const uint8_t *add, size_t add_len, const uint8_t *input, uint8_t *output,
                     uint8_t *tag, size_t tag_len)
{
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    int ret = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, ctx->key, 128);
    if (ret == 0)
        ret = mbedtls_ccm_encrypt_and_tag(&ccm, length, iv, iv_len, add, add_len, input, output,
                                          tag, tag_len);
    mbedtls_ccm_free(&ccm);
    cnt().ccm++;
    cnt().aes_blocks += 2 * ((length + 15) / 16) + (add_len ? (add_len + 2 + 15) / 16 : 0) + 2;
    return ret;
}

int ccm_auth_decrypt(ccm_context_t *ctx, size_t length, const uint8_t *iv, size_t iv_len,
                     const uint8_t *add, size_t add_len, const uint8_t *input, uint8_t *output,
                     const uint8_t *tag, size_t tag_len)
{
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    int ret = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, ctx->key, 128);
    if (ret == 0)
        ret = mbedtls_ccm_auth_decrypt(&ccm, length, iv, iv_len, add, add_len, input, output, tag,
                                       tag_len);
    else if (output)
        std::memset(output, 0, length);
    mbedtls_ccm_free(&ccm);
    cnt().ccm++;
    cnt().aes_blocks += 2 * ((length + 15) / 16) + (add_len ? (add_len + 2 + 15) / 16 : 0) + 2;
    return ret;
}

bool ecc_make_key(uint8_t *public_key, uint8_t *private_key, const uint8_t *random)
{
    cnt().ecc++;
    P256 k;
    if (!k.ok || !k.read_private(random))
        return false;
    if (mbedtls_ecp_mul(&k.grp, &k.q, &k.d, &k.grp.G, blinding_rng, &blinding()) != 0)
        return false;
    uint8_t pub[64], priv[32];
    if (mbedtls_mpi_write_binary_le(&k.q.X, pub, 32) != 0 ||
        mbedtls_mpi_write_binary_le(&k.q.Y, pub + 32, 32) != 0 ||
        mbedtls_mpi_write_binary_le(&k.d, priv, 32) != 0)
        return false;
    std::memcpy(public_key, pub, 64);
    std::memcpy(private_key, priv, 32);
    mbedtls_platform_zeroize(priv, sizeof(priv));
    return true;
}

bool ecc_validate_key(const uint8_t *public_key)
{
    cnt().ecc++;
    P256 k;
    return k.ok && k.read_public(public_key);
}

bool ecdh_shared_secret(const uint8_t *public_key, const uint8_t *private_key, uint8_t *secret)
{
    cnt().ecc++;
    P256 k;
    if (!k.ok || !k.read_public(public_key) || !k.read_private(private_key))
        return false;
    if (mbedtls_ecdh_compute_shared(&k.grp, &k.z, &k.q, &k.d, blinding_rng, &blinding()) != 0)
        return false;
    return mbedtls_mpi_write_binary_le(&k.z, secret, 32) == 0;
}

void plt_rand(void *pbuf, uint32_t len)
{
    uint8_t *p = static_cast<uint8_t *>(pbuf);
    Rng &r = rng();
    while (len) {
        uint64_t v = r.next();
        for (int i = 0; i < 8 && len; ++i, --len) {
            *p++ = static_cast<uint8_t>(v);
            v >>= 8;
        }
    }
}

}  // extern "C"
