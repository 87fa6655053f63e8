// Properties and edge cases of the security toolbox, checked against a reference written
// here straight from the Mesh Profile's definitions over Mbed TLS's AES, CMAC and CCM
// (independent of the product's primitive mappings and buffer handling).
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/ccm.h>
#include <mbedtls/cmac.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mesh_node.h"
#include "mesh_security.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const char *s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// ---- Reference ------------------------------------------------------------------------

Bytes ref_cmac(const Bytes &key, const Bytes &m)
{
    Bytes mac(16);
    const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    static const uint8_t none = 0;  // Mbed TLS refuses a null input even for length 0
    EXPECT_EQ(mbedtls_cipher_cmac(info, key.data(), 128, m.empty() ? &none : m.data(), m.size(), mac.data()), 0);
    return mac;
}

Bytes ref_aes(const Bytes &key, const Bytes &block)
{
    Bytes out(16);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&ctx, key.data(), 128), 0);
    EXPECT_EQ(mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, block.data(), out.data()), 0);
    mbedtls_aes_free(&ctx);
    return out;
}

// CCM: ciphertext || tag.
Bytes ref_ccm(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &plain, size_t tag_len)
{
    Bytes out(plain.size() + tag_len);
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    EXPECT_EQ(mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
    EXPECT_EQ(mbedtls_ccm_encrypt_and_tag(&ctx, plain.size(), nonce.data(), nonce.size(), aad.data(),
                                          aad.size(), plain.data(), out.data(),
                                          out.data() + plain.size(), tag_len),
              0);
    mbedtls_ccm_free(&ctx);
    return out;
}

Bytes ref_s1(const Bytes &m) { return ref_cmac(Bytes(16, 0), m); }

Bytes ref_k1(const Bytes &n, const Bytes &salt, const Bytes &p) { return ref_cmac(ref_cmac(salt, n), p); }

struct K2
{
    uint8_t nid;
    Bytes t2, t3;
};

K2 ref_k2(const Bytes &n, const Bytes &p)
{
    Bytes t = ref_cmac(ref_s1(text("smk2")), n);
    Bytes t1 = ref_cmac(t, p + Bytes{0x01});
    Bytes t2 = ref_cmac(t, t1 + p + Bytes{0x02});
    Bytes t3 = ref_cmac(t, t2 + p + Bytes{0x03});
    return {static_cast<uint8_t>(t1[15] & 0x7F), t2, t3};
}

// ---- Helpers --------------------------------------------------------------------------

class Rng
{
public:
    explicit Rng(uint32_t seed) : gen_(seed) {}
    Bytes bytes(size_t n)
    {
        Bytes b(n);
        for (auto &o : b)
            o = static_cast<uint8_t>(gen_());
        return b;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(gen_() % n); }

private:
    std::mt19937 gen_;
};

Bytes k16(uint8_t seed)
{
    Bytes k(16);
    for (size_t i = 0; i < 16; i++)
        k[i] = static_cast<uint8_t>(seed + 17 * i);
    return k;
}

const Bytes kNonce = {0x01, 0x00, 0x00, 0x00, 0x07, 0x12, 0x01, 0xff, 0xff, 0x12, 0x34, 0x56, 0x78};

// ---- Derivations ----------------------------------------------------------------------

TEST(VirtualAddress, AlwaysTopBits10AndLow14BitsOfTheHash)
{
    Rng rng(0x5eed0001);
    const Bytes salt = ref_s1(text("vtad"));
    int seen_top_low14_zero = 0;
    for (int i = 0; i < 4096; i++)
    {
        Bytes label = rng.bytes(16);
        uint16_t addr = vir_addr_gen(label.data());
        ASSERT_EQ(addr & 0xC000, 0x8000) << "label #" << i;
        Bytes h = ref_cmac(salt, label);
        ASSERT_EQ(addr, 0x8000 | ((h[14] << 8 | h[15]) & 0x3FFF)) << "label #" << i;
        // Hashes whose top bits are not 10 exist, so the mask really is exercised.
        if ((h[14] & 0xC0) != 0x80)
            seen_top_low14_zero++;
    }
    EXPECT_GT(seen_top_low14_zero, 0);
}

TEST(Derivation, S1AndK1AgreeWithReferenceForAllLengthClasses)
{
    Rng rng(0x5eed0002);
    // 0 (empty CMAC), partial, exact and multi-block lengths.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 145u})
    {
        SCOPED_TRACE(len);
        Bytes m = rng.bytes(len);
        Bytes salt(16);
        mesh_s1(salt.data(), m.data(), static_cast<uint16_t>(m.size()));
        EXPECT_EQ(salt, ref_s1(m));

        Bytes info = rng.bytes(rng.below(40));
        Bytes key_salt = rng.bytes(16);
        Bytes okm(16);
        mesh_k1(okm.data(), m.data(), static_cast<uint16_t>(m.size()), key_salt.data(), info.data(),
                static_cast<uint16_t>(info.size()));
        EXPECT_EQ(okm, ref_k1(m, key_salt, info));
    }
}

TEST(Derivation, K2ForEveryPLengthK3K4AndNodeKeysAgreeWithReference)
{
    Rng rng(0x5eed0003);
    for (int round = 0; round < 20; round++)
    {
        Bytes n = rng.bytes(16);
        for (uint8_t p_len = 1; p_len <= MESH_SEC_K2_P_SIZE_MAX; p_len++)
        {
            SCOPED_TRACE(testing::Message() << "round " << round << " p_len " << int(p_len));
            Bytes p = rng.bytes(p_len);
            Bytes t2(16), t3(16);
            uint8_t nid = mesh_k2(t2.data(), t3.data(), n.data(), p.data(), p_len);
            K2 ref = ref_k2(n, p);
            EXPECT_EQ(nid, ref.nid);
            EXPECT_EQ(t2, ref.t2);
            EXPECT_EQ(t3, ref.t3);
        }
        Bytes id(8);
        mesh_k3(id.data(), n.data());
        Bytes t3 = ref_cmac(ref_cmac(ref_s1(text("smk3")), n), text("id64") + Bytes{0x01});
        EXPECT_EQ(id, Bytes(t3.begin() + 8, t3.end()));

        Bytes t4 = ref_cmac(ref_cmac(ref_s1(text("smk4")), n), text("id6") + Bytes{0x01});
        EXPECT_EQ(mesh_k4(n.data()), t4[15] & 0x3F);

        Bytes key(16);
        identity_key_gen(key.data(), n.data());
        EXPECT_EQ(key, ref_k1(n, ref_s1(text("nkik")), text("id128") + Bytes{0x01}));
        beacon_key_gen(key.data(), n.data());
        EXPECT_EQ(key, ref_k1(n, ref_s1(text("nkbk")), text("id128") + Bytes{0x01}));
    }
}

TEST(Derivation, K2FriendshipAndMasterCredentialsDiffer)
{
    Bytes n = k16(0x20);
    const Bytes friendship = {0x01, 0x12, 0x01, 0x23, 0x45, 0x00, 0x00, 0x07, 0x2f};
    struct Case
    {
        const char *what;
        Bytes p;
    };
    // The master P, and P cut to its first octet: p_len must decide, not the first octet.
    for (const Case &c : {Case{"master P 0x00", {0x00}}, Case{"first octet of friendship P", {0x01}}})
    {
        SCOPED_TRACE(c.what);
        Bytes t2a(16), t3a(16), t2b(16), t3b(16);
        mesh_k2(t2a.data(), t3a.data(), n.data(), friendship.data(), 9);
        mesh_k2(t2b.data(), t3b.data(), n.data(), c.p.data(), 1);
        EXPECT_NE(t2a, t2b);
        EXPECT_NE(t3a, t3b);
        EXPECT_NE(t2a, t3a);
    }
}

TEST(Derivation, K2DoesNotReadBeyondP)
{
    // P sits at the very end of its own allocation: any read past p_len trips the sanitizer
    // and any use of octets past p_len changes the result.
    Bytes n = k16(0x31);
    for (uint8_t p_len = 1; p_len <= 9; p_len++)
    {
        std::vector<uint8_t> p(p_len, 0x5a);
        Bytes t2(16), t3(16);
        uint8_t nid = mesh_k2(t2.data(), t3.data(), n.data(), p.data(), p_len);
        K2 ref = ref_k2(n, p);
        EXPECT_EQ(nid, ref.nid);
        EXPECT_EQ(t2, ref.t2);
    }
}

// p_len is a public argument: a P longer than the 9 octets the working buffer holds is
// refused (keys zeroed, an impossible NID) instead of overrunning the stack.
TEST(Derivation, K2RefusesAPLongerThanNineOctets)
{
    Bytes n = k16(0x41);
    for (unsigned p_len : {10u, 11u, 16u, 26u, 100u, 255u})
    {
        SCOPED_TRACE(p_len);
        Bytes p(p_len, 0xC3);
        Bytes t2(16, 0xEE), t3(16, 0xEE);
        EXPECT_EQ(mesh_k2(t2.data(), t3.data(), n.data(), p.data(), static_cast<uint8_t>(p_len)),
                  MESH_SEC_K2_NID_INVALID);
        EXPECT_EQ(t2, Bytes(16, 0x00));
        EXPECT_EQ(t3, Bytes(16, 0x00));
    }
    // The longest P that fits is still derived.
    Bytes p(MESH_SEC_K2_P_SIZE_MAX, 0xC3), t2(16), t3(16);
    EXPECT_EQ(mesh_k2(t2.data(), t3.data(), n.data(), p.data(), MESH_SEC_K2_P_SIZE_MAX), ref_k2(n, p).nid);
    EXPECT_EQ(t2, ref_k2(n, p).t2);
    EXPECT_NE(ref_k2(n, p).nid, MESH_SEC_K2_NID_INVALID);
}

TEST(IdentityHash, IsTheLastHalfOfTheIdentityBlockOverTheUnicastAddress)
{
    Rng rng(0x5eed0004);
    for (uint16_t addr : {0x0001, 0x1201, 0x7fff})
    {
        SCOPED_TRACE(addr);
        Bytes key = rng.bytes(16);
        Bytes random = rng.bytes(8);
        Bytes hash(8);
        identity_hash_calc(hash.data(), random.data(), key.data(), addr);
        Bytes block = Bytes(6, 0) + random + Bytes{static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
        Bytes e = ref_aes(key, block);
        EXPECT_EQ(hash, Bytes(e.begin() + 8, e.end()));

        Bytes other(8);
        identity_hash_calc(other.data(), random.data(), key.data(), static_cast<uint16_t>(addr + 1));
        EXPECT_NE(other, hash);

        // The node's own hash mixes in its primary unicast address.
        mesh_node.unicast_addr = addr;
        Bytes own(8);
        identity_hash_gen(own.data(), random.data(), key.data());
        EXPECT_EQ(own, hash);
    }
    mesh_node.unicast_addr = 0;
}

// ---- Nonces ---------------------------------------------------------------------------

TEST(Nonce, Layouts)
{
    // Field values whose octets are all different, so any misplaced octet shows.
    const uint32_t seq = 0xA1B2C3, iv = 0xD4E5F607;
    const uint16_t src = 0x1829, dst = 0x3A4B;
    const Bytes tail_with_dst = {0xA1, 0xB2, 0xC3, 0x18, 0x29, 0x3A, 0x4B, 0xD4, 0xE5, 0xF6, 0x07};
    const Bytes tail_no_dst = {0xA1, 0xB2, 0xC3, 0x18, 0x29, 0x00, 0x00, 0xD4, 0xE5, 0xF6, 0x07};

    struct Case
    {
        const char *what;
        Bytes expected;
        Bytes actual;
    };
    auto app = [&](bool akf, bool szmic) {
        Bytes n(13);
        app_nonce_gen(n.data(), akf, szmic, seq, src, dst, iv);
        return n;
    };
    auto net = [&](bool ctl, uint8_t ttl) {
        Bytes n(13);
        net_nonce_gen(n.data(), ctl, ttl, seq, src, iv);
        return n;
    };
    Bytes proxy(13);
    proxy_nonce_gen(proxy.data(), seq, src, iv);

    const Case cases[] = {
        {"application, szmic 0", Bytes{0x01, 0x00} + tail_with_dst, app(true, false)},
        {"application, szmic 1", Bytes{0x01, 0x80} + tail_with_dst, app(true, true)},
        {"device, szmic 0", Bytes{0x02, 0x00} + tail_with_dst, app(false, false)},
        {"device, szmic 1", Bytes{0x02, 0x80} + tail_with_dst, app(false, true)},
        {"network, access, ttl 0", Bytes{0x00, 0x00} + tail_no_dst, net(false, 0)},
        {"network, control, ttl 5", Bytes{0x00, 0x85} + tail_no_dst, net(true, 5)},
        {"network, access, ttl 127", Bytes{0x00, 0x7f} + tail_no_dst, net(false, 127)},
        {"network, control, ttl 127", Bytes{0x00, 0xff} + tail_no_dst, net(true, 127)},
        // Bit 7 of octet 1 is CTL alone: a TTL argument above 127 cannot set it.
        {"network, access, ttl 255", Bytes{0x00, 0x7f} + tail_no_dst, net(false, 255)},
        {"proxy", Bytes{0x03, 0x00} + tail_no_dst, proxy},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;

    // Only the low 24 bits of the sequence number travel.
    Bytes n(13);
    net_nonce_gen(n.data(), false, 1, 0xFFA1B2C3, src, iv);
    EXPECT_EQ(Bytes(n.begin() + 2, n.end()), tail_no_dst);
}

// ---- Encryption and decryption -----------------------------------------------------------

struct AppCase
{
    size_t len;
    bool szmic;
    bool label;
};

const AppCase kAppCases[] = {
    {1, false, false}, {11, false, false}, {11, true, false}, {12, false, true}, {15, true, true},
    {16, false, false}, {17, true, false}, {33, false, true}, {380, true, false},
};

TEST(AppCrypto, MatchesCcmWithTheMicSizeAndLabelAndWritesNothingElse)
{
    Rng rng(0x5eed0005);
    for (const AppCase &c : kAppCases)
    {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " szmic " << c.szmic << " label " << c.label);
        Bytes key = rng.bytes(16);
        Bytes label = rng.bytes(16);
        Bytes plain = rng.bytes(c.len);
        size_t mic_len = c.szmic ? 8 : 4;

        // The message and MIC buffers carry guard octets that must survive.
        Bytes msg = plain + Bytes(4, 0xEE);
        Bytes mic(8 + 4, 0xEE);
        app_encrypt(key.data(), kNonce.data(), msg.data(), static_cast<uint16_t>(c.len),
                    c.label ? label.data() : nullptr, c.szmic, mic.data());
        Bytes expected = ref_ccm(key, kNonce, c.label ? label : Bytes{}, plain, mic_len);
        EXPECT_EQ(Bytes(msg.begin(), msg.begin() + static_cast<long>(c.len)),
                  Bytes(expected.begin(), expected.begin() + static_cast<long>(c.len)));
        EXPECT_EQ(Bytes(mic.begin(), mic.begin() + static_cast<long>(mic_len)),
                  Bytes(expected.begin() + static_cast<long>(c.len), expected.end()));
        EXPECT_EQ(Bytes(msg.begin() + static_cast<long>(c.len), msg.end()), Bytes(4, 0xEE));
        EXPECT_EQ(Bytes(mic.begin() + static_cast<long>(mic_len), mic.end()),
                  Bytes(mic.size() - mic_len, 0xEE));

        // Decrypt into a separate buffer and in place: same plaintext. The input buffer
        // is exactly ciphertext || MIC, so reading past the MIC trips the sanitizer.
        Bytes sealed = expected;
        Bytes out(c.len);
        ASSERT_TRUE(app_decrypt(key.data(), kNonce.data(), sealed.data(), out.data(),
                                static_cast<uint16_t>(c.len), c.label ? label.data() : nullptr, c.szmic));
        EXPECT_EQ(out, plain);
        EXPECT_EQ(sealed, expected) << "separate-buffer decryption changed its input";
        ASSERT_TRUE(app_decrypt(key.data(), kNonce.data(), sealed.data(), sealed.data(),
                                static_cast<uint16_t>(c.len), c.label ? label.data() : nullptr, c.szmic));
        EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + static_cast<long>(c.len)), plain);
    }
}

TEST(AppCrypto, VirtualDestinationDecryptsOnlyWithItsLabel)
{
    Bytes key = k16(0x40);
    Bytes label = k16(0x50);
    Bytes other_label = label;
    other_label[15] ^= 0x01;
    Bytes plain = text("\xd5\x0a\x00Hello");
    for (bool szmic : {false, true})
    {
        SCOPED_TRACE(szmic);
        size_t mic_len = szmic ? 8 : 4;
        Bytes sealed = plain + Bytes(mic_len);
        app_encrypt(key.data(), kNonce.data(), sealed.data(), static_cast<uint16_t>(plain.size()),
                    label.data(), szmic, sealed.data() + plain.size());
        Bytes out(plain.size());
        uint16_t len = static_cast<uint16_t>(plain.size());
        EXPECT_TRUE(app_decrypt(key.data(), kNonce.data(), sealed.data(), out.data(), len, label.data(), szmic));
        EXPECT_EQ(out, plain);
        EXPECT_FALSE(app_decrypt(key.data(), kNonce.data(), sealed.data(), out.data(), len, nullptr, szmic));
        EXPECT_FALSE(app_decrypt(key.data(), kNonce.data(), sealed.data(), out.data(), len, other_label.data(), szmic));

        // And the converse: a message sealed without a label is refused with one.
        Bytes plain_sealed = plain + Bytes(mic_len);
        app_encrypt(key.data(), kNonce.data(), plain_sealed.data(), len, nullptr, szmic,
                    plain_sealed.data() + plain.size());
        EXPECT_FALSE(app_decrypt(key.data(), kNonce.data(), plain_sealed.data(), out.data(), len, label.data(), szmic));
        EXPECT_TRUE(app_decrypt(key.data(), kNonce.data(), plain_sealed.data(), out.data(), len, nullptr, szmic));
    }
}

TEST(NetCrypto, MatchesCcmWithTheMicSizeBehindTheMessage)
{
    Rng rng(0x5eed0006);
    // Network PDUs carry DST plus 1 to 28 octets (2 + 1 up to 2 + 28 with a 4-octet NetMIC).
    for (size_t len : {3u, 12u, 16u, 17u, 18u, 20u, 30u})
    {
        for (bool ctl : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "len " << len << " ctl " << ctl);
            size_t mic_len = ctl ? 8 : 4;
            Bytes key = rng.bytes(16);
            Bytes nonce = rng.bytes(13);
            Bytes plain = rng.bytes(len);
            Bytes buf = plain + Bytes(8 + 4, 0xEE);
            net_encrypt(key.data(), nonce.data(), buf.data(), static_cast<uint16_t>(len), ctl);
            Bytes expected = ref_ccm(key, nonce, {}, plain, mic_len);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(len + mic_len)), expected);
            EXPECT_EQ(Bytes(buf.begin() + static_cast<long>(len + mic_len), buf.end()),
                      Bytes(buf.size() - len - mic_len, 0xEE));

            Bytes sealed = expected;
            Bytes out(len);
            ASSERT_TRUE(net_decrypt(key.data(), nonce.data(), sealed.data(), out.data(),
                                    static_cast<uint16_t>(len), ctl));
            EXPECT_EQ(out, plain);
            EXPECT_EQ(sealed, expected);
            ASSERT_TRUE(net_decrypt(key.data(), nonce.data(), sealed.data(), sealed.data(),
                                    static_cast<uint16_t>(len), ctl));
            EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + static_cast<long>(len)), plain);

            // Read with the other MIC size, the PDU is not authentic.
            size_t other_mic = ctl ? 4 : 8;
            if (len + mic_len > other_mic)
            {
                Bytes wide(len + mic_len);
                EXPECT_FALSE(net_decrypt(key.data(), nonce.data(), expected.data(), wide.data(),
                                         static_cast<uint16_t>(len + mic_len - other_mic), !ctl));
            }
        }
    }
}

// Every octet of ciphertext and MIC, each with a low and a high bit flipped, is refused.
TEST(Authenticity, FlippedOctetAnywhereIsRefused)
{
    Bytes key = k16(0x60);
    Bytes label = k16(0x70);
    Bytes plain = text("0123456789abcdefghij");  // 20 octets: two CCM blocks
    uint16_t len = static_cast<uint16_t>(plain.size());

    struct Case
    {
        const char *what;
        size_t mic_len;
        Bytes sealed;
        std::function<bool(const Bytes &, Bytes &)> open;
    };
    std::vector<Case> cases;
    for (bool szmic : {false, true})
    {
        for (bool with_label : {false, true})
        {
            const uint8_t *lab = with_label ? label.data() : nullptr;
            Bytes s = plain + Bytes(szmic ? 8 : 4);
            app_encrypt(key.data(), kNonce.data(), s.data(), len, lab, szmic, s.data() + len);
            cases.push_back({with_label ? "app, label" : "app", szmic ? 8u : 4u, s,
                             [=](const Bytes &in, Bytes &out) {
                                 return app_decrypt(key.data(), kNonce.data(), in.data(), out.data(), len,
                                                    with_label ? label.data() : nullptr, szmic);
                             }});
        }
    }
    for (bool ctl : {false, true})
    {
        Bytes s = plain + Bytes(ctl ? 8 : 4);
        net_encrypt(key.data(), kNonce.data(), s.data(), len, ctl);
        cases.push_back({ctl ? "net, control" : "net, access", ctl ? 8u : 4u, s,
                         [=](const Bytes &in, Bytes &out) {
                             return net_decrypt(key.data(), kNonce.data(), in.data(), out.data(), len, ctl);
                         }});
    }

    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.what << ", MIC " << c.mic_len);
        Bytes out(len);
        ASSERT_TRUE(c.open(c.sealed, out));
        ASSERT_EQ(out, plain);
        for (size_t i = 0; i < c.sealed.size(); i++)
        {
            for (uint8_t mask : {0x01, 0x80})
            {
                Bytes bad = c.sealed;
                bad[i] ^= mask;
                EXPECT_FALSE(c.open(bad, out)) << "octet " << i << " mask " << int(mask);
            }
        }
    }
}

TEST(Authenticity, WrongKeyOrNonceIsRefused)
{
    Bytes key = k16(0x80);
    Bytes plain = text("abcdefghijk");
    uint16_t len = static_cast<uint16_t>(plain.size());
    Bytes app = plain + Bytes(4);
    app_encrypt(key.data(), kNonce.data(), app.data(), len, nullptr, false, app.data() + len);
    Bytes net = plain + Bytes(4);
    net_encrypt(key.data(), kNonce.data(), net.data(), len, false);

    Bytes other_key = key;
    other_key[0] ^= 0x01;
    Bytes other_nonce = kNonce;
    other_nonce[12] ^= 0x01;  // next IV index
    Bytes out(len);
    EXPECT_FALSE(app_decrypt(other_key.data(), kNonce.data(), app.data(), out.data(), len, nullptr, false));
    EXPECT_FALSE(app_decrypt(key.data(), other_nonce.data(), app.data(), out.data(), len, nullptr, false));
    EXPECT_FALSE(net_decrypt(other_key.data(), kNonce.data(), net.data(), out.data(), len, false));
    EXPECT_FALSE(net_decrypt(key.data(), other_nonce.data(), net.data(), out.data(), len, false));
}

// ---- Privacy ------------------------------------------------------------------------------

TEST(Privacy, CounterLayout)
{
    const Bytes random = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    Bytes counter(16, 0xEE);
    privacy_counter_gen(counter.data(), 0x89ABCDEF, random.data());
    const Bytes expected = Bytes(5, 0) + Bytes{0x89, 0xAB, 0xCD, 0xEF} + random;
    EXPECT_EQ(counter, expected);
}

TEST(Privacy, ObfuscationIsPecbXorAndTwiceRestoresInPlaceOrNot)
{
    Rng rng(0x5eed0007);
    for (int i = 0; i < 50; i++)
    {
        SCOPED_TRACE(i);
        Bytes key = rng.bytes(16);
        Bytes counter = rng.bytes(16);
        Bytes header = rng.bytes(6);
        Bytes pecb = ref_aes(key, counter);

        Bytes once(6), twice(6);
        net_obfuscate(once.data(), header.data(), key.data(), counter.data());
        for (size_t j = 0; j < 6; j++)
            ASSERT_EQ(once[j], header[j] ^ pecb[j]) << "octet " << j;
        net_obfuscate(twice.data(), once.data(), key.data(), counter.data());
        EXPECT_EQ(twice, header);

        Bytes in_place = header;
        net_obfuscate(in_place.data(), in_place.data(), key.data(), counter.data());
        EXPECT_EQ(in_place, once);
        net_obfuscate(in_place.data(), in_place.data(), key.data(), counter.data());
        EXPECT_EQ(in_place, header);
    }
}

TEST(Privacy, HeaderOutsideTheSixOctetsIsUntouched)
{
    Bytes key = k16(0x90);
    Bytes counter = k16(0xA0);
    Bytes pdu(12, 0x3C);
    net_obfuscate(pdu.data() + 1, pdu.data() + 1, key.data(), counter.data());
    EXPECT_EQ(pdu[0], 0x3C);
    EXPECT_EQ(Bytes(pdu.begin() + 7, pdu.end()), Bytes(5, 0x3C));
}

}  // namespace
