// What the security toolbox logs: the two encryption failures, at error level of module
// MM_SECURITY, without arguments, a refused k2 with its length, and nothing else (no key,
// nonce or plaintext).
//
// This executable is linked with --wrap=ccm_auth_encrypt so a test can make the CCM
// primitive fail; otherwise every call goes to the host primitive unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_log.h"
#include "mesh_security.h"
#include "platform_diagnose.h"

namespace {
int g_fail_ccm_encrypt;  // non-zero: the wrapped primitive returns this value
}

extern "C" int __real_ccm_auth_encrypt(ccm_context_t *ctx, size_t length, const uint8_t *iv, size_t iv_len,
                                       const uint8_t *add, size_t add_len, const uint8_t *input,
                                       uint8_t *output, uint8_t *tag, size_t tag_len);

extern "C" int __wrap_ccm_auth_encrypt(ccm_context_t *ctx, size_t length, const uint8_t *iv, size_t iv_len,
                                       const uint8_t *add, size_t add_len, const uint8_t *input,
                                       uint8_t *output, uint8_t *tag, size_t tag_len)
{
    if (g_fail_ccm_encrypt != 0)
        return g_fail_ccm_encrypt;
    return __real_ccm_auth_encrypt(ctx, length, iv, iv_len, add, add_len, input, output, tag, tag_len);
}

namespace {

using Bytes = std::vector<uint8_t>;

class SecurityLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host_log::reset();
        host_log::print(false);
        host_log::capture(true);
        std::memset(mesh_log_switch, 0xFF, sizeof(mesh_log_switch));
        g_fail_ccm_encrypt = 0;
    }
    void TearDown() override
    {
        g_fail_ccm_encrypt = 0;
        std::memset(mesh_log_switch, 0xFF, sizeof(mesh_log_switch));
        host_log::reset();
    }

    const Bytes key_ = Bytes(16, 0x42);
    const Bytes nonce_ = Bytes(13, 0x07);
    const Bytes label_ = Bytes(16, 0x99);
};

TEST_F(SecurityLog, EncryptionFailureIsLoggedOnceWithoutArguments)
{
    struct Case
    {
        const char *message;
        void (*run)(const Bytes &key, const Bytes &nonce, Bytes &buf);
    };
    const Case cases[] = {
        {"app_encrypt: failed!",
         [](const Bytes &key, const Bytes &nonce, Bytes &buf) {
             app_encrypt(key.data(), nonce.data(), buf.data(), 11, nullptr, false, buf.data() + 11);
         }},
        {"net_encrypt: failed!",
         [](const Bytes &key, const Bytes &nonce, Bytes &buf) {
             net_encrypt(key.data(), nonce.data(), buf.data(), 18, true);
         }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.message);
        host_log::clear();
        g_fail_ccm_encrypt = -1;
        Bytes buf(32, 0x5A);
        c.run(key_, nonce_, buf);
        ASSERT_EQ(host_log::records().size(), 1u);
        const host_log::Record &r = host_log::records()[0];
        EXPECT_EQ(r.format, std::string("!**MM_SECURITY ") + c.message);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.info, MESH_LOG_INFO);
        EXPECT_TRUE(r.args.empty());
        EXPECT_TRUE(r.dump.empty());
    }
}

TEST_F(SecurityLog, FailureRecordFollowsTheErrorRowOfTheSwitch)
{
    uint32_t all_but_security[MESH_LOG_LEVEL_SIZE];
    std::memset(all_but_security, 0xFF, sizeof(all_but_security));
    all_but_security[MM_SECURITY / 32] &= ~(1u << (MM_SECURITY % 32));
    ASSERT_TRUE(diag_level_set(LEVEL_ERROR, all_but_security));

    g_fail_ccm_encrypt = -1;
    Bytes buf(32);
    app_encrypt(key_.data(), nonce_.data(), buf.data(), 11, nullptr, false, buf.data() + 11);
    net_encrypt(key_.data(), nonce_.data(), buf.data(), 18, false);
    EXPECT_TRUE(host_log::records().empty());
}

// A refused k2 (P longer than 9 octets) is logged once with the refused length only.
TEST_F(SecurityLog, RefusedK2LogsTheLengthOnly)
{
    Bytes p(12, 0x77), t2(16), t3(16);
    mesh_k2(t2.data(), t3.data(), key_.data(), p.data(), 12);
    ASSERT_EQ(host_log::records().size(), 1u);
    const host_log::Record &r = host_log::records()[0];
    EXPECT_EQ(r.format, std::string("!**MM_SECURITY mesh_k2: fail, P of %d octets, at most %d"));
    EXPECT_EQ(r.info, MESH_LOG_INFO);
    EXPECT_EQ(r.args, (std::vector<uint32_t>{12, MESH_SEC_K2_P_SIZE_MAX}));
}

// A whole round of every function, including refused decryptions, logs nothing.
TEST_F(SecurityLog, NormalOperationAndRefusedDecryptionLogNothing)
{
    Bytes out(64), t2(16), t3(16), id(8), k(16), counter(16), header(6, 0x11);
    const uint8_t p = 0x00;
    Bytes msg(11 + 8, 0x33);

    uint8_t salt[16];
    mesh_s1(salt, key_.data(), 16);
    mesh_k1(k.data(), key_.data(), 16, salt, label_.data(), 6);
    mesh_k2(t2.data(), t3.data(), key_.data(), &p, 1);
    mesh_k3(id.data(), key_.data());
    mesh_k4(key_.data());
    vir_addr_gen(label_.data());
    identity_key_gen(k.data(), key_.data());
    beacon_key_gen(k.data(), key_.data());
    identity_hash_calc(id.data(), label_.data(), k.data(), 0x1201);
    identity_hash_gen(id.data(), label_.data(), k.data());
    app_nonce_gen(out.data(), true, true, 1, 2, 3, 4);
    net_nonce_gen(out.data(), true, 5, 1, 2, 4);
    proxy_nonce_gen(out.data(), 1, 2, 4);

    app_encrypt(key_.data(), nonce_.data(), msg.data(), 11, label_.data(), true, msg.data() + 11);
    EXPECT_TRUE(app_decrypt(key_.data(), nonce_.data(), msg.data(), out.data(), 11, label_.data(), true));
    EXPECT_FALSE(app_decrypt(key_.data(), nonce_.data(), msg.data(), out.data(), 11, nullptr, true));
    net_encrypt(key_.data(), nonce_.data(), msg.data(), 11, true);
    EXPECT_TRUE(net_decrypt(key_.data(), nonce_.data(), msg.data(), out.data(), 11, true));
    msg[0] ^= 1;
    EXPECT_FALSE(net_decrypt(key_.data(), nonce_.data(), msg.data(), out.data(), 11, true));
    privacy_counter_gen(counter.data(), 4, msg.data());
    net_obfuscate(header.data(), header.data(), t3.data(), counter.data());

    EXPECT_TRUE(host_log::records().empty()) << host_log::records()[0].line();
}

}  // namespace
