#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_crypto.h"
#include "platform/platform_crypto.h"
#include "platform_misc.h"

namespace {

std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

std::vector<uint8_t> reversed(std::vector<uint8_t> v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

/* FIPS-197 appendix C.1. */
TEST(HostCrypto, Aes128Fips197)
{
    auto key = hex("000102030405060708090a0b0c0d0e0f");
    auto pt = hex("00112233445566778899aabbccddeeff");
    uint8_t out[16];
    ASSERT_TRUE(aes128_ecb_encrypt(pt.data(), key.data(), out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    /* In place. */
    ASSERT_TRUE(aes128_ecb_encrypt(pt.data(), key.data(), pt.data()));
    EXPECT_EQ(pt, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

struct CmacCase {
    int len;
    const char *mac;
    friend std::ostream &operator<<(std::ostream &o, const CmacCase &c) { return o << c.len; }
};

class Cmac : public ::testing::TestWithParam<CmacCase> {};

/* RFC 4493 section 4, examples 1 to 4. */
TEST_P(Cmac, Rfc4493)
{
    auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    auto msg = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                   "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    uint8_t mac[16];
    AES_CMAC(key.data(), msg.data(), GetParam().len, mac);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 16), hex(GetParam().mac));
    /* The result may overwrite the key or the input. */
    std::vector<uint8_t> k2 = key;
    AES_CMAC(k2.data(), msg.data(), GetParam().len, k2.data());
    EXPECT_EQ(k2, hex(GetParam().mac));
    std::vector<uint8_t> m2 = msg;
    AES_CMAC(key.data(), m2.data(), GetParam().len, m2.data());
    EXPECT_EQ(std::vector<uint8_t>(m2.begin(), m2.begin() + 16), hex(GetParam().mac));
}

INSTANTIATE_TEST_SUITE_P(Lengths, Cmac,
                         ::testing::Values(CmacCase{0, "bb1d6929e95937287fa37d129b756746"},
                                           CmacCase{16, "070a16b46b4d4144f79bdd9dd04a287c"},
                                           CmacCase{40, "dfa66747de9ae63030ca32611497c827"},
                                           CmacCase{64, "51f0bebf7e3b9d92fc49741779363cfe"}));

/* RFC 3610 section 8, packet vector #1. */
struct Ccm : ::testing::Test {
    ccm_context_t ctx{};
    std::vector<uint8_t> nonce = hex("00000003020100a0a1a2a3a4a5");
    std::vector<uint8_t> aad = hex("0001020304050607");
    std::vector<uint8_t> pt = hex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
    std::vector<uint8_t> ct = hex("588c979a61c663d2f066d0c2c0f989806d5f6b61dac384");
    std::vector<uint8_t> tag = hex("17e8d12cfdf926e0");
    void SetUp() override
    {
        auto k = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
        std::memcpy(ctx.key, k.data(), 16);
    }
};

TEST_F(Ccm, Rfc3610PacketVector1)
{
    std::vector<uint8_t> out(pt.size()), t(8);
    ASSERT_EQ(ccm_auth_encrypt(&ctx, pt.size(), nonce.data(), 13, aad.data(), aad.size(), pt.data(),
                               out.data(), t.data(), 8),
              0);
    EXPECT_EQ(out, ct);
    EXPECT_EQ(t, tag);
    std::vector<uint8_t> back(ct.size());
    ASSERT_EQ(ccm_auth_decrypt(&ctx, ct.size(), nonce.data(), 13, aad.data(), aad.size(), ct.data(),
                               back.data(), tag.data(), 8),
              0);
    EXPECT_EQ(back, pt);
}

TEST_F(Ccm, InPlaceGivesTheSameResult)
{
    std::vector<uint8_t> buf = pt, t(8);
    ASSERT_EQ(ccm_auth_encrypt(&ctx, buf.size(), nonce.data(), 13, aad.data(), aad.size(), buf.data(),
                               buf.data(), t.data(), 8),
              0);
    EXPECT_EQ(buf, ct);
    ASSERT_EQ(ccm_auth_decrypt(&ctx, buf.size(), nonce.data(), 13, aad.data(), aad.size(), buf.data(),
                               buf.data(), t.data(), 8),
              0);
    EXPECT_EQ(buf, pt);
}

TEST_F(Ccm, AnyAlteredOctetIsRefusedAndTheOutputCleared)
{
    for (size_t i = 0; i < ct.size() + tag.size() + aad.size(); ++i) {
        std::vector<uint8_t> c = ct, t = tag, a = aad;
        if (i < c.size())
            c[i] ^= 0x01;
        else if (i < c.size() + t.size())
            t[i - c.size()] ^= 0x80;
        else
            a[i - c.size() - t.size()] ^= 0x10;
        std::vector<uint8_t> out(c.size(), 0xAA);
        EXPECT_NE(ccm_auth_decrypt(&ctx, c.size(), nonce.data(), 13, a.data(), a.size(), c.data(),
                                   out.data(), t.data(), 8),
                  0)
            << i;
        EXPECT_EQ(out, std::vector<uint8_t>(c.size(), 0)) << i;
    }
}

TEST_F(Ccm, BadParametersAreRefused)
{
    std::vector<uint8_t> out(pt.size()), t(16);
    EXPECT_NE(ccm_auth_encrypt(&ctx, pt.size(), nonce.data(), 14, nullptr, 0, pt.data(), out.data(),
                               t.data(), 8),
              0);
    EXPECT_NE(ccm_auth_encrypt(&ctx, pt.size(), nonce.data(), 13, nullptr, 0, pt.data(), out.data(),
                               t.data(), 5),
              0);
}

/* P-256 numbers cross the interface little-endian. */
std::vector<uint8_t> le_point(const char *x, const char *y)
{
    auto px = reversed(hex(x)), py = reversed(hex(y));
    px.insert(px.end(), py.begin(), py.end());
    return px;
}

TEST(HostCryptoEcc, PrivateKeyOneGivesTheGenerator)
{
    uint8_t one[32] = {1}, pub[64], priv[32];
    ASSERT_TRUE(ecc_make_key(pub, priv, one));
    EXPECT_EQ(std::vector<uint8_t>(pub, pub + 64),
              le_point("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
                       "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));
    EXPECT_EQ(std::memcmp(priv, one, 32), 0);
    EXPECT_TRUE(ecc_validate_key(pub));
}

/* RFC 5903 section 8.1: ECDH over the 256-bit random ECP group. */
TEST(HostCryptoEcc, Rfc5903SharedSecret)
{
    auto i = reversed(hex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433"));
    auto r = reversed(hex("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53"));
    uint8_t gi[64], gr[64], pi[32], pr[32], z1[32], z2[32];
    ASSERT_TRUE(ecc_make_key(gi, pi, i.data()));
    ASSERT_TRUE(ecc_make_key(gr, pr, r.data()));
    EXPECT_EQ(std::vector<uint8_t>(gi, gi + 64),
              le_point("dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180",
                       "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3"));
    ASSERT_TRUE(ecdh_shared_secret(gr, pi, z1));
    ASSERT_TRUE(ecdh_shared_secret(gi, pr, z2));
    auto expected = reversed(hex("d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"));
    EXPECT_EQ(std::vector<uint8_t>(z1, z1 + 32), expected);
    EXPECT_EQ(std::vector<uint8_t>(z2, z2 + 32), expected);
}

TEST(HostCryptoEcc, RandomKeyPairsAgreeOnBothSides)
{
    host_crypto::rand_seed(2024);
    int made = 0;
    for (int n = 0; n < 8; ++n) {
        uint8_t ra[32], rb[32], pa[64], pb[64], sa[32], sb[32], za[32], zb[32];
        plt_rand(ra, 32);
        plt_rand(rb, 32);
        if (!ecc_make_key(pa, sa, ra) || !ecc_make_key(pb, sb, rb))
            continue; /* a random value at or above the group order (about 2^-32) */
        ++made;
        ASSERT_TRUE(ecc_validate_key(pa));
        ASSERT_TRUE(ecdh_shared_secret(pb, sa, za));
        ASSERT_TRUE(ecdh_shared_secret(pa, sb, zb));
        EXPECT_EQ(std::memcmp(za, zb, 32), 0);
    }
    EXPECT_EQ(made, 8);
}

TEST(HostCryptoEcc, PointOffTheCurveIsRefused)
{
    uint8_t one[32] = {1}, g[64], priv[32], z[32];
    ASSERT_TRUE(ecc_make_key(g, priv, one));
    g[0] ^= 0x01; /* X changed: not on the curve any more */
    EXPECT_FALSE(ecc_validate_key(g));
    EXPECT_FALSE(ecdh_shared_secret(g, priv, z));
    uint8_t zero[64] = {0};
    EXPECT_FALSE(ecc_validate_key(zero));
}

TEST(HostCryptoEcc, InvalidPrivateKeysAreRefused)
{
    uint8_t zero[32] = {0}, pub[64], priv[32];
    EXPECT_FALSE(ecc_make_key(pub, priv, zero));
    /* The group order n itself. */
    auto n = reversed(hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"));
    EXPECT_FALSE(ecc_make_key(pub, priv, n.data()));
}

TEST(HostCryptoRand, SeedMakesRunsReproducible)
{
    uint8_t a[37], b[37], c[37];
    host_crypto::rand_seed(99);
    plt_rand(a, sizeof(a));
    host_crypto::rand_seed(99);
    plt_rand(b, sizeof(b));
    host_crypto::rand_seed(100);
    plt_rand(c, sizeof(c));
    EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
    EXPECT_NE(std::memcmp(a, c, sizeof(a)), 0);
    /* Not stuck: octets vary. */
    int distinct[256] = {};
    uint8_t big[4096];
    plt_rand(big, sizeof(big));
    int kinds = 0;
    for (uint8_t v : big)
        kinds += distinct[v]++ == 0 ? 1 : 0;
    EXPECT_EQ(kinds, 256);
}

}  // namespace
