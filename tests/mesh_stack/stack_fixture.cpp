#include "stack_fixture.h"

#include <cstring>

#include "gap_scheduler.h"
#include "mesh_node.h"
#include "mesh_security.h"

namespace stack_test {

const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};
const uint8_t kFrndP[9] = {0x01, 0x12, 0x01, 0x23, 0x45, 0x00, 0x00, 0x07, 0x2f};
const uint8_t kMasterP[1] = {0x00};

Bytes from_hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

Bytes ref_secure(const uint8_t net_key[16], const uint8_t *p, uint8_t p_len, const NetHeader &h,
                 const Bytes &transport)
{
    uint8_t enc[16], priv[16];
    uint8_t nid = mesh_k2(enc, priv, net_key, p, p_len);
    Bytes pdu = {static_cast<uint8_t>(((h.iv_index & 1) << 7) | nid),
                 static_cast<uint8_t>((h.ctl ? 0x80 : 0) | (h.ttl & 0x7F)),
                 static_cast<uint8_t>(h.seq >> 16),
                 static_cast<uint8_t>(h.seq >> 8),
                 static_cast<uint8_t>(h.seq),
                 static_cast<uint8_t>(h.src >> 8),
                 static_cast<uint8_t>(h.src),
                 static_cast<uint8_t>(h.dst >> 8),
                 static_cast<uint8_t>(h.dst)};
    pdu.insert(pdu.end(), transport.begin(), transport.end());
    pdu.resize(pdu.size() + (h.ctl ? 8 : 4));
    uint8_t nonce[13], counter[16];
    net_nonce_gen(nonce, h.ctl, h.ttl, h.seq, h.src, h.iv_index);
    net_encrypt(enc, nonce, &pdu[7], static_cast<uint16_t>(2 + transport.size()), h.ctl);
    privacy_counter_gen(counter, h.iv_index, &pdu[7]);
    net_obfuscate(&pdu[1], &pdu[1], priv, counter);
    return pdu;
}

bool ref_open(const uint8_t net_key[16], const uint8_t *p, uint8_t p_len, uint32_t iv_index,
              const Bytes &in, NetHeader *h, Bytes *transport)
{
    uint8_t enc[16], priv[16];
    uint8_t nid = mesh_k2(enc, priv, net_key, p, p_len);
    if (in.size() < 14 || (in[0] & 0x7F) != nid || (in[0] >> 7) != (iv_index & 1))
        return false;
    Bytes pdu = in;
    uint8_t counter[16], nonce[13];
    privacy_counter_gen(counter, iv_index, &pdu[7]);
    net_obfuscate(&pdu[1], &pdu[1], priv, counter);
    h->ctl = (pdu[1] & 0x80) != 0;
    h->ttl = pdu[1] & 0x7F;
    h->seq = (uint32_t(pdu[2]) << 16) | (uint32_t(pdu[3]) << 8) | pdu[4];
    h->src = static_cast<uint16_t>((pdu[5] << 8) | pdu[6]);
    h->iv_index = iv_index;
    size_t mic = h->ctl ? 8 : 4;
    net_nonce_gen(nonce, h->ctl, h->ttl, h->seq, h->src, iv_index);
    if (!net_decrypt(enc, nonce, &pdu[7], &pdu[7], static_cast<uint16_t>(pdu.size() - 7 - mic),
                     h->ctl))
        return false;
    h->dst = static_cast<uint16_t>((pdu[7] << 8) | pdu[8]);
    transport->assign(pdu.begin() + 9, pdu.end() - static_cast<long>(mic));
    return true;
}

void StackTest::SetUp()
{
    sim_app::Config cfg;
    cfg.bg_scan = true;
    sim_app::boot(cfg);
    host_log::capture(true);
    run_ms(5);
    fakes.clear();
    net_stats_clear();
    bearer_stats_clear();
    access_stats_clear();
    clear_air();
}

void StackTest::TearDown()
{
    EXPECT_EQ(sim_app::shutdown(), "");
    fakes.clear();
}

void StackTest::provision(uint16_t unicast, uint32_t iv_index, bool relay)
{
    sim_app::MeshSetup m;
    m.unicast_addr = unicast;
    m.iv_index = iv_index;
    m.relay = relay;
    std::memcpy(m.net_key, kNetKey, 16);
    std::memcpy(m.app_key, kAppKey, 16);
    sim_app::mesh_setup(m);
}

uint16_t StackTest::add_frnd_key()
{
    uint16_t index = net_key_available();
    EXPECT_LT(index, mesh_node.net_key_num);
    EXPECT_TRUE(frnd_key_update(index, 0, kFrndP));
    return index;
}

void StackTest::hear(const Bytes &net_pdu, uint8_t adv_type)
{
    Bytes ad = {static_cast<uint8_t>(net_pdu.size() + 1), GAP_ADTYPE_MESH_PACKET};
    ad.insert(ad.end(), net_pdu.begin(), net_pdu.end());
    uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    bearer_adv_receive(adv_type, addr, 0, -50, ad.data(), static_cast<uint8_t>(ad.size()));
}

mesh_msg_send_cause_t StackTest::send(const NetHeader &h, const Bytes &transport,
                                      uint16_t net_key_index, uint32_t delay)
{
    uint8_t *buf = static_cast<uint8_t *>(gap_sched_task_get());
    EXPECT_NE(buf, nullptr);
    if (buf == nullptr)
        return MESH_MSG_SEND_CAUSE_NO_BUFFER_AVAILABLE;
    size_t n = std::min<size_t>(transport.size(), GAP_SCHED_ADV_DATA_LEN - MESH_TRANS_PDU_OFFSET);
    if (n > 0)
        std::memcpy(buf + MESH_TRANS_PDU_OFFSET, transport.data(), n);
    mesh_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    mesh_msg_cfg(&msg);
    msg.pbuffer = buf;
    msg.msg_offset = MESH_TRANS_PDU_OFFSET;
    msg.msg_len = static_cast<uint16_t>(transport.size());
    msg.src = h.src;
    msg.dst = h.dst;
    msg.seq = h.seq;
    msg.iv_index = h.iv_index;
    msg.ttl = h.ttl;
    msg.ctl = h.ctl;
    msg.net_key_index = net_key_index;
    msg.delay_time = delay;
    return net_send(&msg);
}

std::vector<Bytes> StackTest::air_pdus()
{
    std::vector<Bytes> out;
    const auto &events = host_bt::radio::events();
    for (size_t i = air_seen; i < events.size(); ++i) {
        const Bytes &p = events[i].payload;
        if (p.size() >= 2 && p[1] == GAP_ADTYPE_MESH_PACKET && p[0] >= 1 &&
            size_t(p[0]) + 1 <= p.size())
            out.emplace_back(p.begin() + 2, p.begin() + 1 + p[0]);
    }
    return out;
}

std::vector<host_rtos::Time> StackTest::air_times()
{
    std::vector<host_rtos::Time> out;
    const auto &events = host_bt::radio::events();
    for (size_t i = air_seen; i < events.size(); ++i) {
        const Bytes &p = events[i].payload;
        if (p.size() >= 2 && p[1] == GAP_ADTYPE_MESH_PACKET)
            out.push_back(events[i].pdus.front().start_ns);
    }
    return out;
}

}  // namespace stack_test
