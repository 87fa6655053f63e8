/*
 * The simulated stack's additions: the security primitives against the sample data
 * published with Bluetooth Core (also checked with OpenSSL's AES), extended advertising
 * PDUs as they go on air and as a scanner reads them back, and the bond storage's
 * flash behaviour.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bluetooth/gap/gap_bond_le.h"
#include "host_bt.h"
#include "host_bt_bond.h"
#include "host_bt_ext.h"
#include "host_rtos.h"
#include "test_support.h"

namespace {

using HostBtExt = lekit_test::Fixture;

std::vector<uint8_t> hex(const char *s)
{
    std::vector<uint8_t> out;
    for (; s[0] && s[1]; s += 2) {
        while (*s == ' ')
            ++s;
        unsigned v;
        sscanf(s, "%2x", &v);
        out.push_back(uint8_t(v));
    }
    return out;
}

/* Stack order: least significant octet first. */
std::vector<uint8_t> lsb_first(const char *msb_first)
{
    std::vector<uint8_t> v = hex(msb_first);
    std::reverse(v.begin(), v.end());
    return v;
}

TEST_F(HostBtExt, F4MatchesTheSampleData)
{
    /* Core Specification Vol 3 Part H, D.2 (f4 with U = PKax, V = PKbx, X = Na, Z = 0). */
    std::vector<uint8_t> u = lsb_first("20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6");
    std::vector<uint8_t> v = lsb_first("55188b3d32f6bb9a900afcfbeed4e72a59cb9ac2f19d7cfb6b4fdd49f47fc5fd");
    std::vector<uint8_t> x = lsb_first("d5cb8454d177733effffb2ec712baeab");
    uint8_t out[16];
    ASSERT_TRUE(bt_crypto_f4(u.data(), v.data(), x.data(), 0, out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), lsb_first("f2c916f107a9bd1cf1eda1bea974872d"));
}

TEST_F(HostBtExt, AhMatchesTheSampleData)
{
    /* Core Specification Vol 3 Part H, D.7. */
    std::vector<uint8_t> irk = lsb_first("ec0234a357c8ad05341010a60a397d9b");
    std::vector<uint8_t> prand = lsb_first("708194");
    uint8_t hash[3];
    host_bt::bond::ah(irk.data(), prand.data(), hash);
    EXPECT_EQ(std::vector<uint8_t>(hash, hash + 3), lsb_first("0dfbaa"));
}

/* A set written through the stack's requests as the controller's maximum, then one
 * advertising event. */
class ExtOnAir : public HostBtExt {
protected:
    std::vector<uint8_t> data;
    std::vector<host_bt::ext::Event> sent;

    void SetUp() override
    {
        HostBtExt::SetUp();
        data.resize(host_bt::ext::MAX_ADV_DATA_LEN);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 13 + (i >> 8));
        host_bt::ext::set_port([this](const host_bt::ext::Event &ev) { sent.push_back(ev); });
        ASSERT_TRUE(btif_le_ext_adv_param_set_req(0, 0x0040, 0x40, 0x40, 0x07, 0, 0, nullptr, 0, 0x7F, 1, 0, 2, 5, 0));
        for (size_t off = 0; off < data.size(); off += 200) {
            const size_t n = std::min<size_t>(200, data.size() - off);
            const uint8_t op = off == 0 ? 1 : off + n == data.size() ? 2 : 0;
            ASSERT_TRUE(btif_le_ext_adv_data_set_req(0, 0, op, 1, uint8_t(n), data.data() + off));
        }
        T_BTIF_LE_EXT_ADV_SET_PARAM rec{0, 0, 1};
        ASSERT_TRUE(btif_le_ext_adv_enable_req(1, 1, &rec));
        ASSERT_TRUE(host_rtos::run_until_idle());
        ASSERT_EQ(host_bt::ext::set(0).adv_data, data);
        ASSERT_EQ(sent.size(), 1u);
    }
};

TEST_F(ExtOnAir, PrimaryPdusPointAtTheAuxiliaryChain)
{
    const host_bt::ext::Event &ev = sent[0];
    EXPECT_EQ(ev.data, data);
    ASSERT_GE(ev.pdus.size(), 3u + 7u);
    /* ADV_EXT_IND on 37, 38, 39 with ADI and AuxPtr to the AUX_ADV_IND. */
    const host_bt::ext::Pdu &aux = ev.pdus[3];
    EXPECT_EQ(aux.kind, host_bt::ext::PduKind::AuxAdvInd);
    EXPECT_LT(aux.channel, 37);
    EXPECT_EQ(aux.phy, 2);
    for (int i = 0; i < 3; ++i) {
        const host_bt::ext::Pdu &p = ev.pdus[i];
        EXPECT_EQ(p.channel, 37 + i);
        EXPECT_EQ(p.kind, host_bt::ext::PduKind::AdvExtInd);
        host_bt::ext::Parsed f;
        ASSERT_TRUE(host_bt::ext::parse(p.payload, f));
        EXPECT_EQ(f.adv_mode, 0);
        EXPECT_TRUE(f.has_adi);
        EXPECT_EQ(f.sid, 5);
        EXPECT_TRUE(f.has_auxptr);
        EXPECT_FALSE(f.has_adva);
        EXPECT_TRUE(f.data.empty());
        EXPECT_EQ(f.aux_channel, aux.channel);
        EXPECT_EQ(f.aux_phy, 1); /* 2M */
        /* The auxiliary PDU starts within one offset unit after the offset. */
        const uint64_t unit = f.aux_offset_units ? 300000u : 30000u;
        EXPECT_GE(aux.start_ns - p.start_ns, f.aux_offset * unit);
        EXPECT_LT(aux.start_ns - p.start_ns, (f.aux_offset + 1) * unit);
        EXPECT_GE(aux.start_ns, p.end_ns + 300000u);
    }
    /* The chain carries the data whole, each PDU within 255 octets, 300 us apart. */
    std::vector<uint8_t> joined;
    for (size_t i = 3; i < ev.pdus.size(); ++i) {
        const host_bt::ext::Pdu &p = ev.pdus[i];
        EXPECT_LE(p.payload.size(), 255u);
        host_bt::ext::Parsed f;
        ASSERT_TRUE(host_bt::ext::parse(p.payload, f));
        EXPECT_EQ(f.has_adva, i == 3);
        EXPECT_EQ(f.has_txpower, i == 3);
        EXPECT_TRUE(f.has_adi);
        EXPECT_EQ(f.did, ev.did);
        joined.insert(joined.end(), f.data.begin(), f.data.end());
        const bool last = i + 1 == ev.pdus.size();
        EXPECT_EQ(f.has_auxptr, !last);
        if (!last) {
            const host_bt::ext::Pdu &next = ev.pdus[i + 1];
            EXPECT_EQ(next.kind, host_bt::ext::PduKind::AuxChainInd);
            EXPECT_EQ(f.aux_channel, next.channel);
            EXPECT_EQ(next.start_ns, p.end_ns + 300000u);
            EXPECT_EQ(next.end_ns - next.start_ns, host_bt::ext::air_time_ns(next.payload.size(), 2));
        }
    }
    EXPECT_EQ(joined, data);
}

TEST_F(ExtOnAir, AScannerReadsTheChainBackIntoReports)
{
    std::vector<T_BTIF_LE_EXT_ADV_REPORT_INFO> heads;
    std::vector<std::vector<uint8_t>> pieces;
    host_bt::set_client_handler(BTIF_MSG_LE_EXT_ADV_REPORT_INFO, [&](T_BTIF_UP_MSG *m) {
        const T_BTIF_LE_EXT_ADV_REPORT_INFO &r = m->p.le_ext_adv_report_info;
        heads.push_back(r);
        pieces.emplace_back(r.p_data, r.p_data + r.data_len);
        if (r.p_data != nullptr)
            btif_buffer_put(r.p_data);
    });
    T_BTIF_LE_EXT_SCAN_PARAM rec{0, 0x40, 0x40};
    ASSERT_TRUE(btif_le_ext_scan_param_set_req(0, 0, 1, &rec));
    ASSERT_TRUE(btif_le_ext_scan_req(1, 0, 0, 0));
    /* The event's own PDUs, heard as another node would: its first primary PDU, then
     * the chain. */
    const host_bt::ext::Event ev = sent[0];
    host_rtos::run_for(host_rtos::ms(5));
    ASSERT_TRUE(host_bt::ext::scanning());
    for (size_t i = 0; i < ev.pdus.size(); ++i) {
        if (i == 1 || i == 2)
            continue;
        host_bt::ext::Rx rx;
        rx.chain = 42;
        rx.channel = ev.pdus[i].channel;
        rx.header0 = ev.pdus[i].header0;
        rx.payload = ev.pdus[i].payload;
        host_bt::ext::receive(rx);
    }
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].size(), host_bt::ext::REPORT_MAX_DATA);
        EXPECT_EQ(heads[i].data_status, i + 1 == pieces.size() ? 0 : 1) << i;
        EXPECT_EQ(heads[i].adv_sid, 5);
        EXPECT_EQ(heads[i].secondary_phy, 2);
        EXPECT_EQ(heads[i].event_type, 0);
        joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(host_bt::buffers_outstanding(), 0u);
    /* Filtering duplicates: the same event again is not reported. */
    ASSERT_TRUE(btif_le_ext_scan_req(0, 0, 0, 0));
    ASSERT_TRUE(btif_le_ext_scan_req(1, 1, 0, 0));
    host_rtos::run_for(host_rtos::ms(5));
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < ev.pdus.size(); ++i) {
            if (i == 1 || i == 2)
                continue;
            host_bt::ext::Rx rx;
            rx.chain = 43 + round;
            rx.channel = ev.pdus[i].channel;
            rx.header0 = ev.pdus[i].header0;
            rx.payload = ev.pdus[i].payload;
            host_bt::ext::receive(rx);
        }
    }
    size_t complete = 0;
    for (const auto &h : heads)
        complete += h.data_status == 0;
    EXPECT_EQ(complete, 2u); /* the first scan's, and one of the two repeats */
}

TEST_F(HostBtExt, MalformedPayloadsAreNotParsed)
{
    host_bt::ext::Parsed f;
    EXPECT_FALSE(host_bt::ext::parse({}, f));
    EXPECT_FALSE(host_bt::ext::parse({0x05, 0x01, 1, 2}, f));          /* header longer than PDU */
    EXPECT_FALSE(host_bt::ext::parse({0x03, 0x01, 1, 2}, f));          /* AdvA cut short */
    EXPECT_FALSE(host_bt::ext::parse({0x03, 0x18, 0x10, 0x20}, f));    /* ADI then no AuxPtr */
    EXPECT_TRUE(host_bt::ext::parse({0x00, 0xAA, 0xBB}, f));           /* no header, data */
    EXPECT_EQ(f.data, (std::vector<uint8_t>{0xAA, 0xBB}));
}

TEST_F(HostBtExt, BondStorageRewritesThePageAfterAnErase)
{
    const uint64_t erases = host_bt::bond::erases();
    host_bt::bond::Keys k;
    k.addr[0] = 7;
    T_LE_KEY_ENTRY *e = host_bt::bond::add(k);
    ASSERT_NE(e, nullptr);
    EXPECT_GT(host_bt::bond::erases(), erases);
    EXPECT_EQ(host_bt::bond::program_faults(), 0u);
    /* The priority queue is stored at the start of the LE area: one bond, slot 0. */
    const std::vector<uint8_t> &f = host_bt::bond::flash();
    EXPECT_EQ(f[le_fs_start_offset], 1);
    EXPECT_EQ(f[le_fs_start_offset + 1], e->idx);
    /* Writes outside the storage, or not in words, are refused. */
    uint8_t word[4] = {1, 2, 3, 4};
    EXPECT_NE(imp_flash_save(word, host_bt::bond::STORAGE_SIZE - 2, 4, 4, 0), 0u);
    EXPECT_NE(imp_flash_save(word, le_fs_start_offset + 1, 4, 4, 0), 0u);
    EXPECT_NE(imp_flash_save(word, le_fs_start_offset, 4, 3, 0), 0u);
    EXPECT_NE(imp_flash_save(nullptr, le_fs_start_offset, 4, 4, 0), 0u);
    /* A power cycle keeps the bond: the table is rebuilt from the page. */
    const std::vector<uint8_t> image = f;
    host_bt::bond::reset();
    EXPECT_EQ(le_find_key_entry(k.addr, 0), nullptr);
    host_bt::bond::load_flash(image);
    host_bt::bond::restore();
    T_LE_KEY_ENTRY *back = le_find_key_entry(k.addr, 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->flags, LE_KEY_STORE_REMOTE_BD_BIT);
}

}  // namespace
