// Known answers: the sample data published with the Bluetooth Mesh Profile 1.0
// (chapter 8), read from mesh-security-samples.json at run time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh_security.h"
#include "samples.h"

using samples::Bytes;
using samples::concat;
using samples::hex;
using samples::number;
using samples::slice;
using samples::text;
using samples::to_hex;

namespace {

class KnownAnswer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(samples::root(), nullptr) << samples::load_error();
    }

    static const cJSON *node(std::initializer_list<const char *> path)
    {
        const cJSON *n = samples::at(samples::root(), path);
        EXPECT_NE(n, nullptr) << "sample data lacks a member on the path starting at " << *path.begin();
        return n;
    }

    // Calls f for each element of a JSON array (the sample file's lists).
    template <typename F>
    static void each(const cJSON *array, F f)
    {
        ASSERT_TRUE(cJSON_IsArray(array));
        ASSERT_GT(cJSON_GetArraySize(array), 0);
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, array)
        {
            SCOPED_TRACE(samples::has(item, "section") ? text(item, "section") : std::string("?"));
            f(item);
        }
    }
};

Bytes s1_of(const Bytes &m)
{
    Bytes salt(16);
    mesh_s1(salt.data(), m.data(), static_cast<uint16_t>(m.size()));
    return salt;
}

Bytes k1_of(const Bytes &n, const Bytes &salt, const Bytes &p)
{
    Bytes okm(16);
    mesh_k1(okm.data(), n.data(), static_cast<uint16_t>(n.size()), salt.data(), p.data(),
            static_cast<uint16_t>(p.size()));
    return okm;
}

// Salt fields are named after the text s1 turns into them ("salt_smk2" is s1("smk2")).
void expect_salt_fields(const cJSON *entry)
{
    const cJSON *child = nullptr;
    cJSON_ArrayForEach(child, entry)
    {
        std::string name = child->string;
        if (name.rfind("salt_", 0) == 0 && name.find("ascii") == std::string::npos)
        {
            Bytes tag = samples::ascii(name.substr(5));
            EXPECT_EQ(to_hex(s1_of(tag)), text(entry, name.c_str())) << name;
        }
    }
}

TEST_F(KnownAnswer, S1)
{
    each(node({"security_functions", "s1"}), [](const cJSON *e) {
        Bytes m = hex(e, "m");
        EXPECT_EQ(samples::ascii(text(e, "m_ascii")), m);
        EXPECT_EQ(to_hex(s1_of(m)), text(e, "s1"));
    });
}

TEST_F(KnownAnswer, K1)
{
    each(node({"security_functions", "k1"}), [](const cJSON *e) {
        Bytes salt = hex(e, "salt");
        Bytes p = hex(e, "p");
        EXPECT_EQ(s1_of(samples::ascii(text(e, "salt_ascii_input_to_s1"))), salt);
        EXPECT_EQ(s1_of(samples::ascii(text(e, "p_ascii_input_to_s1"))), p);
        EXPECT_EQ(to_hex(k1_of(hex(e, "n"), salt, p)), text(e, "k1"));
    });
}

void expect_k2(const cJSON *e)
{
    expect_salt_fields(e);
    Bytes n = hex(e, samples::has(e, "n") ? "n" : "net_key");
    Bytes p = hex(e, "p");
    Bytes t2(16), t3(16);
    uint8_t nid = mesh_k2(t2.data(), t3.data(), n.data(), p.data(), static_cast<uint8_t>(p.size()));
    EXPECT_EQ(nid, number(e, "nid"));
    EXPECT_EQ(to_hex(t2), text(e, "t2"));
    EXPECT_EQ(to_hex(t3), text(e, "t3"));
    EXPECT_EQ(to_hex(t2), text(e, "encryption_key"));
    EXPECT_EQ(to_hex(t3), text(e, "privacy_key"));
    if (samples::has(e, "lpn_address"))
    {
        // Friendship P = 0x01 || LPNAddress || FriendAddress || LPNCounter || FriendCounter.
        Bytes expected_p = concat(concat(concat(concat(Bytes{0x01}, hex(e, "lpn_address")),
                                                hex(e, "friend_address")),
                                         hex(e, "lpn_counter")),
                                  hex(e, "friend_counter"));
        EXPECT_EQ(expected_p, p);
    }
}

TEST_F(KnownAnswer, K2MasterAndFriendship)
{
    each(node({"security_functions", "k2"}), expect_k2);
    for (const char *which : {"master_credentials", "friendship_credentials"})
    {
        SCOPED_TRACE(which);
        const cJSON *e = node({"key_derivations", which});
        ASSERT_NE(e, nullptr);
        expect_k2(e);
    }
}

TEST_F(KnownAnswer, K3NetworkId)
{
    std::vector<const cJSON *> entries;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, node({"security_functions", "k3"})) entries.push_back(item);
    entries.push_back(node({"key_derivations", "network_id"}));
    ASSERT_EQ(entries.size(), 2u);
    for (const cJSON *e : entries)
    {
        ASSERT_NE(e, nullptr);
        SCOPED_TRACE(text(e, "section"));
        expect_salt_fields(e);
        Bytes n = samples::has(e, "n") ? hex(e, "n") : hex(e, "net_key");
        Bytes id(8);
        mesh_k3(id.data(), n.data());
        EXPECT_EQ(to_hex(id), text(e, "network_id"));
    }
}

TEST_F(KnownAnswer, K4Aid)
{
    std::vector<const cJSON *> entries;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, node({"security_functions", "k4"})) entries.push_back(item);
    entries.push_back(node({"key_derivations", "aid"}));
    ASSERT_EQ(entries.size(), 2u);
    for (const cJSON *e : entries)
    {
        ASSERT_NE(e, nullptr);
        SCOPED_TRACE(text(e, "section"));
        expect_salt_fields(e);
        Bytes n = samples::has(e, "n") ? hex(e, "n") : hex(e, "app_key");
        EXPECT_EQ(mesh_k4(n.data()), number(e, "aid"));
    }
}

TEST_F(KnownAnswer, IdentityAndBeaconKeys)
{
    struct Case
    {
        const char *member;
        void (*gen)(uint8_t *, const uint8_t *);
    };
    for (const Case &c : {Case{"identity_key", identity_key_gen}, Case{"beacon_key", beacon_key_gen}})
    {
        SCOPED_TRACE(c.member);
        const cJSON *e = node({"key_derivations", c.member});
        ASSERT_NE(e, nullptr);
        Bytes salt = hex(e, "salt");
        EXPECT_EQ(s1_of(samples::ascii(text(e, "salt_ascii_input_to_s1"))), salt);
        EXPECT_EQ(to_hex(k1_of(hex(e, "net_key"), salt, hex(e, "p"))), text(e, c.member));
        Bytes key(16);
        c.gen(key.data(), hex(e, "net_key").data());
        EXPECT_EQ(to_hex(key), text(e, c.member));
    }
}

TEST_F(KnownAnswer, VirtualAddress)
{
    each(node({"virtual_addresses", "list"}), [](const cJSON *e) {
        Bytes label = hex(e, "label_uuid");
        ASSERT_EQ(label.size(), 16u);
        EXPECT_EQ(vir_addr_gen(label.data()), number(e, "address"));
    });
}

// ---- Message samples -------------------------------------------------------------------

struct Credentials
{
    uint8_t nid;
    Bytes encryption_key;
    Bytes privacy_key;
};

// Derives the credentials named by a message from the sample NetKey with k2 and checks
// them against the values the sample file lists.
Credentials credentials_for(const std::string &which)
{
    const cJSON *msgs = samples::at(samples::root(), {"messages"});
    const cJSON *listed = samples::at(msgs, {"credentials", which.c_str()});
    EXPECT_NE(listed, nullptr) << which;
    Bytes p{0x00};
    if (which == "friendship")
    {
        p = concat(concat(concat(concat(Bytes{0x01}, hex(listed, "lpn_address")),
                                 hex(listed, "friend_address")),
                          hex(listed, "lpn_counter")),
                   hex(listed, "friend_counter"));
    }
    Bytes net_key = hex(samples::at(msgs, {"keys"}), "net_key");
    Credentials c{0, Bytes(16), Bytes(16)};
    c.nid = mesh_k2(c.encryption_key.data(), c.privacy_key.data(), net_key.data(), p.data(),
                    static_cast<uint8_t>(p.size()));
    EXPECT_EQ(c.nid, number(listed, "nid"));
    EXPECT_EQ(to_hex(c.encryption_key), text(listed, "encryption_key"));
    EXPECT_EQ(to_hex(c.privacy_key), text(listed, "privacy_key"));
    return c;
}

class MessageSample : public KnownAnswer
{
protected:
    template <typename F>
    static void each_message(F f)
    {
        each(node({"messages", "list"}), f);
    }
};

TEST_F(MessageSample, UpperTransportEncryption)
{
    const cJSON *keys = node({"messages", "keys"});
    int checked = 0;
    each_message([&](const cJSON *m) {
        const cJSON *a = samples::at(m, {"access"});
        if (a == nullptr)
            return;
        uint32_t iv = number(m, "iv_index");
        uint16_t src = static_cast<uint16_t>(number(m, "src"));
        uint16_t dst = static_cast<uint16_t>(number(m, "dst"));
        bool akf = number(a, "akf") != 0;
        bool szmic = number(a, "szmic") != 0;
        std::string key_kind = text(a, "key");
        ASSERT_TRUE(key_kind == "device" || key_kind == "application") << key_kind;
        ASSERT_EQ(akf, key_kind == "application");
        Bytes key = hex(keys, akf ? "app_key" : "dev_key_1201");
        if (akf)
        {
            EXPECT_EQ(mesh_k4(key.data()), number(a, "aid"));
        }

        Bytes label;
        if (samples::has(a, "label_uuid"))
        {
            label = hex(a, "label_uuid");
            EXPECT_EQ(vir_addr_gen(label.data()), dst);
        }
        const uint8_t *plabel = label.empty() ? nullptr : label.data();

        Bytes nonce(13);
        app_nonce_gen(nonce.data(), akf, szmic, number(a, "seq_auth"), src, dst, iv);
        EXPECT_EQ(to_hex(nonce), text(a, "nonce"));

        Bytes msg = hex(a, "message");
        Bytes mic(szmic ? 8 : 4);
        Bytes work = msg;
        app_encrypt(key.data(), nonce.data(), work.data(), static_cast<uint16_t>(work.size()), plabel,
                    szmic, mic.data());
        EXPECT_EQ(to_hex(work), text(a, "enc_access_message"));
        EXPECT_EQ(to_hex(mic), text(a, "transmic"));
        Bytes upper = hex(a, "upper_transport_pdu");
        EXPECT_EQ(concat(work, mic), upper);

        // And back: the upper transport PDU decrypts to the access message.
        Bytes plain(msg.size());
        EXPECT_TRUE(app_decrypt(key.data(), nonce.data(), upper.data(), plain.data(),
                                static_cast<uint16_t>(msg.size()), plabel, szmic));
        EXPECT_EQ(plain, msg);
        checked++;
    });
    EXPECT_GE(checked, 4);
}

// Network header octets before obfuscation: CTL|TTL, SEQ, SRC.
Bytes clear_header(bool ctl, uint8_t ttl, uint32_t seq, uint16_t src)
{
    return Bytes{static_cast<uint8_t>((ctl ? 0x80 : 0) | ttl), static_cast<uint8_t>(seq >> 16),
                 static_cast<uint8_t>(seq >> 8),   static_cast<uint8_t>(seq),
                 static_cast<uint8_t>(src >> 8),   static_cast<uint8_t>(src)};
}

TEST_F(MessageSample, NetworkPduTransmit)
{
    int checked = 0;
    each_message([&](const cJSON *m) {
        uint32_t iv = number(m, "iv_index");
        bool ctl = number(m, "ctl") != 0;
        uint16_t src = static_cast<uint16_t>(number(m, "src"));
        Bytes dst = hex(m, "dst");
        Credentials cred = credentials_for(text(m, "credentials"));
        size_t mic_len = ctl ? 8 : 4;
        const cJSON *upper_src = samples::at(m, {"access"});
        Bytes segments;

        each(samples::at(m, {"network_pdus"}), [&](const cJSON *p) {
            uint32_t seq = number(p, "seq");
            uint8_t ttl = static_cast<uint8_t>(number(p, "ttl"));
            Bytes lower = hex(p, "lower_transport_pdu");

            // The lower transport PDU carries the upper one: whole (AKF|AID header) or in segments.
            if (upper_src != nullptr && !samples::has(p, "seg_o"))
            {
                uint8_t hdr = static_cast<uint8_t>(number(upper_src, "akf") << 6 | number(upper_src, "aid"));
                EXPECT_EQ(lower, concat(Bytes{hdr}, hex(upper_src, "upper_transport_pdu")));
            }
            else if (upper_src != nullptr)
            {
                segments = concat(segments, slice(lower, 4, lower.size() - 4));
            }

            Bytes nonce(13);
            net_nonce_gen(nonce.data(), ctl, ttl, seq, src, iv);
            EXPECT_EQ(to_hex(nonce), text(p, "network_nonce"));

            // DST || TransportPDU, encrypted in place, NetMIC behind it.
            Bytes plain = concat(dst, lower);
            Bytes buf = plain;
            buf.resize(plain.size() + mic_len);
            net_encrypt(cred.encryption_key.data(), nonce.data(), buf.data(),
                        static_cast<uint16_t>(plain.size()), ctl);
            EXPECT_EQ(to_hex(slice(buf, 0, plain.size())), text(p, "enc_dst_transport_pdu"));
            EXPECT_EQ(to_hex(slice(buf, plain.size(), mic_len)), text(p, "netmic"));

            Bytes counter(16);
            privacy_counter_gen(counter.data(), iv, buf.data());
            EXPECT_EQ(to_hex(counter), text(p, "privacy_plaintext"));

            Bytes in = clear_header(ctl, ttl, seq, src);
            Bytes out(6);
            net_obfuscate(out.data(), in.data(), cred.privacy_key.data(), counter.data());
            Bytes pecb(6);
            for (size_t i = 0; i < 6; i++)
                pecb[i] = static_cast<uint8_t>(in[i] ^ out[i]);
            EXPECT_EQ(to_hex(pecb), text(p, "pecb"));

            Bytes pdu = concat(concat(Bytes{static_cast<uint8_t>((iv & 1) << 7 | cred.nid)}, out), buf);
            EXPECT_EQ(to_hex(pdu), text(p, "network_pdu"));
            checked++;
        });
        if (!segments.empty())
        {
            EXPECT_EQ(segments, hex(upper_src, "upper_transport_pdu"));
        }
    });
    EXPECT_GE(checked, 6);
}

TEST_F(MessageSample, NetworkPduReceive)
{
    int checked = 0;
    each_message([&](const cJSON *m) {
        uint32_t iv = number(m, "iv_index");
        Credentials cred = credentials_for(text(m, "credentials"));
        each(samples::at(m, {"network_pdus"}), [&](const cJSON *p) {
            Bytes pdu = hex(p, "network_pdu");
            ASSERT_GE(pdu.size(), 7u + 7u + 4u);
            EXPECT_EQ(pdu[0] & 0x7F, cred.nid);
            EXPECT_EQ(pdu[0] >> 7, static_cast<int>(iv & 1));

            Bytes counter(16);
            privacy_counter_gen(counter.data(), iv, pdu.data() + 7);
            Bytes header(6);
            net_obfuscate(header.data(), pdu.data() + 1, cred.privacy_key.data(), counter.data());
            bool ctl = (header[0] & 0x80) != 0;
            uint8_t ttl = header[0] & 0x7F;
            uint32_t seq = static_cast<uint32_t>(header[1] << 16 | header[2] << 8 | header[3]);
            uint16_t src = static_cast<uint16_t>(header[4] << 8 | header[5]);
            EXPECT_EQ(ctl, number(m, "ctl") != 0);
            EXPECT_EQ(ttl, number(p, "ttl"));
            EXPECT_EQ(seq, number(p, "seq"));
            EXPECT_EQ(src, number(m, "src"));

            Bytes nonce(13);
            net_nonce_gen(nonce.data(), ctl, ttl, seq, src, iv);
            size_t len = pdu.size() - 7 - (ctl ? 8 : 4);
            Bytes plain(len);
            ASSERT_TRUE(net_decrypt(cred.encryption_key.data(), nonce.data(), pdu.data() + 7,
                                    plain.data(), static_cast<uint16_t>(len), ctl));
            EXPECT_EQ(plain, concat(hex(m, "dst"), hex(p, "lower_transport_pdu")));
            checked++;
        });
    });
    EXPECT_GE(checked, 6);
}

}  // namespace
