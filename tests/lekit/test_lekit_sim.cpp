/*
 * lekit between two simulated nodes (each its own loaded copy of the lekit node module)
 * over the simulator's medium: extended advertising received whole by an extended
 * scanner (and read back from the capture by tshark), an LE credit-based channel moving
 * 64 KiB each way, and a bond exported on one node and imported on the other.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "gap_credit_based_conn.h"
#include "gap_ext_adv.h"
#include "gap_ext_scan.h"
#include "lekit_patch.h"
#include "runner.h"
#include "sim_lekit_node_api.h"

namespace {

using sim::Time;
constexpr Time MS = 1000000u;

/* What a node's application heard, copied out of the callback. */
struct Heard {
    uint32_t node;
    Time at;
    sim_lekit_event_t ev;
    std::vector<uint8_t> data;       /* report or channel data */
    uint8_t addr[6];
    uint8_t sid;
    uint8_t status;
    uint16_t event_type;
};

void observer(void *ctx, uint32_t node, uint64_t at, const sim_lekit_event_t *ev)
{
    auto *out = static_cast<std::vector<Heard> *>(ctx);
    Heard h{node, at, *ev, {}, {}, 0, 0, 0};
    if (ev->report != nullptr) {
        const T_BTIF_LE_EXT_ADV_REPORT_INFO *r = ev->report;
        if (r->p_data != nullptr)
            h.data.assign(r->p_data, r->p_data + r->data_len);
        std::memcpy(h.addr, r->bd_addr, 6);
        h.sid = r->adv_sid;
        h.status = r->data_status;
        h.event_type = r->event_type;
    }
    if (ev->data != nullptr)
        h.data.assign(ev->data, ev->data + ev->len);
    h.ev.report = nullptr;
    h.ev.data = nullptr;
    out->push_back(h);
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = uint8_t(x >> 24);
    }
    return v;
}

class LekitSim : public ::testing::Test {
protected:
    std::unique_ptr<sim::Runner> runner;
    sim_lekit_node_api_t api[2] = {};
    std::vector<Heard> heard;

    void SetUp() override
    {
        sim::RunnerOptions opts;
        opts.nodes = 2;
        opts.seed = 11;
        opts.bg_scan = false;
        opts.module = LEKIT_NODE_MODULE;
        runner = std::make_unique<sim::Runner>(opts);
        ASSERT_TRUE(runner->ok()) << runner->error();
        runner->medium().connect_all();
        for (uint32_t i = 0; i < 2; ++i) {
            auto bind = reinterpret_cast<sim_lekit_node_bind_fn>(runner->node_symbol(i, "sim_lekit_node_bind"));
            ASSERT_NE(bind, nullptr);
            ASSERT_EQ(bind(SIM_LEKIT_NODE_ABI_VERSION, &api[i]), 0);
            api[i].observe(observer, &heard);
        }
        runner->run_for(10 * MS); /* stacks up */
    }

    void TearDown() override
    {
        if (runner)
            runner->stop();
    }

    template <typename F>
    F fn(uint32_t node, const char *name)
    {
        void *p = api[node].symbol(name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

    /* Runs until pred holds (checked every step ms) or limit ms went by. */
    template <typename P>
    bool run_until(P pred, Time limit_ms, Time step_ms = 5)
    {
        for (Time t = 0; t < limit_ms; t += step_ms) {
            if (pred())
                return true;
            runner->run_for(step_ms * MS);
        }
        return pred();
    }

    const Heard *find(uint32_t node, uint8_t source, uint8_t type, size_t from = 0)
    {
        for (size_t i = from; i < heard.size(); ++i)
            if (heard[i].node == node && heard[i].ev.source == source && heard[i].ev.type == type)
                return &heard[i];
        return nullptr;
    }

    /* Whole advertising data a node's scanner received from an address, in order. */
    std::vector<std::vector<uint8_t>> complete_data(uint32_t node, const uint8_t *addr, uint8_t sid)
    {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> cur;
        for (const Heard &h : heard) {
            if (h.node != node || h.ev.source != SIM_LEKIT_GAP || h.ev.type != GAP_MSG_LE_EXT_ADV_REPORT_INFO ||
                std::memcmp(h.addr, addr, 6) != 0 || h.sid != sid)
                continue;
            cur.insert(cur.end(), h.data.begin(), h.data.end());
            if (h.status == 0) {
                out.push_back(cur);
                cur.clear();
            } else if (h.status != 1) {
                cur.clear(); /* truncated */
            }
        }
        return out;
    }

    /* Scanning without pause (window = interval) on 1M. */
    void start_ext_scan(uint32_t node)
    {
        T_GAP_LE_EXT_SCAN_PARAM rec{GAP_SCAN_MODE_PASSIVE, 0x0040, 0x0040};
        ASSERT_EQ(fn<decltype(&le_ext_scan_set_phy_param)>(node, "le_ext_scan_set_phy_param")(LE_SCAN_PHY_LE_1M, &rec),
                  GAP_CAUSE_SUCCESS);
        ASSERT_EQ(fn<T_GAP_CAUSE (*)()>(node, "le_ext_scan_start")(), GAP_CAUSE_SUCCESS);
        runner->refresh(node);
        runner->run_for(10 * MS);
    }
};

bool have_tshark()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(LekitSim, ExtendedAdvertisingThroughLekitReachesAnExtendedScannerWhole)
{
    start_ext_scan(1);
    uint8_t addr0[6];
    sim::Runner::address_of(0, addr0);

    /* The most lekit takes, 1024 octets, as an extended non-connectable set on 2M. */
    std::vector<uint8_t> data = pattern(GAP_EXT_ADV_MAX_TOTAL_LEN, 3);
    const uint8_t h = fn<uint8_t (*)()>(0, "le_ext_adv_create_adv_handle")();
    ASSERT_EQ(fn<decltype(&le_ext_adv_set_adv_param)>(0, "le_ext_adv_set_adv_param")(
                  h, 0x0000, 0x40, 0x40, 0x07, GAP_LOCAL_ADDR_LE_PUBLIC, GAP_REMOTE_ADDR_LE_PUBLIC,
                  nullptr, GAP_ADV_FILTER_ANY, 0x7F, GAP_PHYS_PRIM_ADV_1M, 0, GAP_PHYS_2M, 6, false),
              GAP_CAUSE_SUCCESS);
    ASSERT_EQ(fn<decltype(&le_ext_adv_set_adv_data)>(0, "le_ext_adv_set_adv_data")(h, uint16_t(data.size()),
                                                                                   data.data()),
              GAP_CAUSE_SUCCESS);
    std::vector<uint8_t> too_long(GAP_EXT_ADV_MAX_TOTAL_LEN + 1);
    EXPECT_EQ(fn<decltype(&le_ext_adv_set_adv_data)>(0, "le_ext_adv_set_adv_data")(
                  h, uint16_t(too_long.size()), too_long.data()),
              GAP_CAUSE_INVALID_PARAM);
    ASSERT_EQ(fn<decltype(&le_ext_adv_start_setting)>(0, "le_ext_adv_start_setting")(h, EXT_ADV_SET_AUTO),
              GAP_CAUSE_SUCCESS);
    runner->refresh(0);
    ASSERT_TRUE(run_until([&] { return find(0, SIM_LEKIT_GAP, GAP_MSG_LE_EXT_ADV_START_SETTING) != nullptr; }, 200));
    EXPECT_EQ(find(0, SIM_LEKIT_GAP, GAP_MSG_LE_EXT_ADV_START_SETTING)->ev.cause, 0);
    ASSERT_EQ(fn<decltype(&le_ext_adv_set_adv_enable_param)>(0, "le_ext_adv_set_adv_enable_param")(h, 0, 4),
              GAP_CAUSE_SUCCESS);
    uint8_t list[] = {h};
    ASSERT_EQ(fn<decltype(&le_ext_adv_enable)>(0, "le_ext_adv_enable")(1, list), GAP_CAUSE_SUCCESS);
    runner->refresh(0);
    runner->run_for(400 * MS);

    const auto got = complete_data(1, addr0, 6);
    /* Four events with the same data: the scanner filters duplicates. */
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], data);
    /* The set ended after its four events. */
    const Heard *end = nullptr;
    for (const Heard &x : heard)
        if (x.node == 0 && x.ev.source == SIM_LEKIT_MSG && x.ev.type == GAP_MSG_LE_EXT_ADV_STATE_CHANGE &&
            ((x.ev.param >> 8) & 0xFF) == EXT_ADV_STATE_IDLE)
            end = &x;
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->ev.param >> 16, 0x0143u);
}

/* The controller's maximum, 1650 octets, written with the stack's own requests in
 * 200-octet fragments: the scanner gets it whole, and tshark reads the ADV_EXT_IND and
 * the auxiliary chain from the capture. */
TEST_F(LekitSim, ControllerMaximumDataAndTheCapture)
{
    char dir[] = "/tmp/lekitsim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/ext.pcap";
    ASSERT_TRUE(runner->open_capture(pcap));
    start_ext_scan(1);
    uint8_t addr0[6];
    sim::Runner::address_of(0, addr0);

    /* Manufacturer-specific AD structures, one filling each PDU of the chain the
     * controller builds (242 octets in the AUX_ADV_IND, 248 in each AUX_CHAIN_IND with
     * a pointer, the rest in the last), so that tshark decodes every PDU's data. */
    std::vector<uint8_t> data;
    const size_t pieces[] = {242, 248, 248, 248, 248, 248, 168};
    uint32_t seed = 9;
    for (size_t n : pieces) {
        std::vector<uint8_t> body = pattern(n - 2, seed++);
        data.push_back(uint8_t(n - 1));
        data.push_back(0xFF);
        data.insert(data.end(), body.begin(), body.end());
    }
    ASSERT_EQ(data.size(), 1650u);
    const uint8_t h = 3;
    auto param = fn<decltype(&btif_le_ext_adv_param_set_req)>(0, "btif_le_ext_adv_param_set_req");
    auto frag = fn<decltype(&btif_le_ext_adv_data_set_req)>(0, "btif_le_ext_adv_data_set_req");
    auto enable = fn<decltype(&btif_le_ext_adv_enable_req)>(0, "btif_le_ext_adv_enable_req");
    ASSERT_TRUE(param(h, 0x0000, 0x50, 0x50, 0x07, 0, 0, nullptr, 0, 0x7F, 1, 0, 1, 9, 0));
    for (size_t off = 0; off < data.size(); off += 200) {
        const size_t n = std::min<size_t>(200, data.size() - off);
        const uint8_t op = off == 0 ? BTIF_LE_ADV_FRAG_OP_FIRST_FRAG
                           : off + n == data.size() ? BTIF_LE_ADV_FRAG_OP_LAST_FRAG
                                                    : BTIF_LE_ADV_FRAG_OP_INTERMEDIATE_FRAG;
        ASSERT_TRUE(frag(0, h, op, 1, uint8_t(n), data.data() + off));
    }
    T_BTIF_LE_EXT_ADV_SET_PARAM rec{h, 0, 2};
    ASSERT_TRUE(enable(1, 1, &rec));
    runner->refresh(0);
    runner->run_for(500 * MS);
    runner->close_capture();

    const auto got = complete_data(1, addr0, 9);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], data);

    if (!have_tshark()) {
        GTEST_SKIP() << "tshark not installed";
    }
    /* One line per packet: its summary, payload length, and whether tshark found the
     * CRC wrong or the packet malformed. */
    const std::string lines = run("tshark -r '" + pcap +
                                  "' -T fields -E separator=/t -e _ws.col.Info -e btle.length "
                                  "-e btle.crc.incorrect -e _ws.malformed 2>/dev/null");
    std::map<std::string, size_t> kinds;
    size_t checked = 0;
    size_t pos = 0;
    while (pos < lines.size()) {
        const size_t eol = lines.find('\n', pos);
        const std::string line = lines.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? lines.size() : eol + 1;
        std::vector<std::string> f;
        size_t a = 0;
        for (size_t b; (b = line.find('\t', a)) != std::string::npos; a = b + 1)
            f.push_back(line.substr(a, b - a));
        f.push_back(line.substr(a));
        f.resize(4);
        kinds[f[0]]++;
        EXPECT_TRUE(f[3].empty()) << line; /* not malformed */
        /* Wireshark 4.0 counts the octets it checks in one octet (2 + length), so it
         * cannot check a 255-octet payload; the CRC code is the same for every length. */
        if (std::atoi(f[1].c_str()) < 254) {
            EXPECT_TRUE(f[2].empty()) << line;
            ++checked;
        }
    }
    EXPECT_GT(kinds["ADV_EXT_IND"], 0u) << lines;
    EXPECT_GT(kinds["AUX_ADV_IND"], 0u) << lines;
    EXPECT_GT(kinds["AUX_CHAIN_IND"], 0u) << lines;
    EXPECT_GT(checked, kinds["ADV_EXT_IND"]);
    if (getenv("KEEP_PCAP") == nullptr) {
        std::remove(pcap.c_str());
        rmdir(dir);
    }
}

TEST_F(LekitSim, CreditBasedChannelMoves64KiBEachWay)
{
    uint8_t addr1[6];
    sim::Runner::address_of(1, addr1);
    constexpr uint16_t PSM = 0x0081;
    char dir[] = "/tmp/lekitsim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/coc.pcap";
    ASSERT_TRUE(runner->open_capture(pcap));
    api[0].set_mps(100);
    api[1].set_mps(64);
    ASSERT_EQ(fn<decltype(&le_coc_reg_psm)>(1, "le_coc_reg_psm")(PSM, 1), GAP_CAUSE_SUCCESS);
    runner->refresh(1);
    ASSERT_EQ(api[0].connect(addr1, 6), 0);
    runner->refresh(0);
    auto link_up = [&](uint32_t node) -> const Heard * {
        for (const Heard &h : heard)
            if (h.node == node && h.ev.source == SIM_LEKIT_MSG && h.ev.type == GAP_MSG_LE_CONN_STATE_CHANGE &&
                ((h.ev.param >> 8) & 0xFF) == GAP_CONN_STATE_CONNECTED)
                return &h;
        return nullptr;
    };
    ASSERT_TRUE(run_until([&] { return link_up(0) && link_up(1); }, 200));
    const uint8_t conn0 = uint8_t(link_up(0)->ev.param);
    ASSERT_EQ(fn<decltype(&le_coc_create)>(0, "le_coc_create")(conn0, PSM), GAP_CAUSE_SUCCESS);
    runner->refresh(0);
    auto chann_up = [&](uint32_t node) -> const Heard * {
        for (const Heard &h : heard)
            if (h.node == node && h.ev.source == SIM_LEKIT_COC && h.ev.type == GAP_COC_MSG_LE_CHANN_STATE &&
                h.ev.state == GAP_CHANN_STATE_CONNECTED)
                return &h;
        return nullptr;
    };
    ASSERT_TRUE(run_until([&] { return chann_up(0) && chann_up(1); }, 500));
    const uint16_t cid[2] = {chann_up(0)->ev.cid, chann_up(1)->ev.cid};

    const std::vector<uint8_t> a = pattern(64 * 1024, 1), b = pattern(64 * 1024, 2);
    ASSERT_EQ(api[0].coc_stream_send(cid[0], a.data(), uint32_t(a.size())), 0);
    runner->refresh(0);
    ASSERT_EQ(api[1].coc_stream_send(cid[1], b.data(), uint32_t(b.size())), 0);
    runner->refresh(1);
    ASSERT_TRUE(run_until(
        [&] {
            return api[1].coc_stream_received(cid[1], nullptr, 0) >= a.size() &&
                   api[0].coc_stream_received(cid[0], nullptr, 0) >= b.size();
        },
        60000, 100));
    std::vector<uint8_t> got1(a.size() + 1), got0(b.size() + 1);
    EXPECT_EQ(api[1].coc_stream_received(cid[1], got1.data(), uint32_t(got1.size())), a.size());
    EXPECT_EQ(api[0].coc_stream_received(cid[0], got0.data(), uint32_t(got0.size())), b.size());
    got1.resize(a.size());
    got0.resize(b.size());
    EXPECT_TRUE(got1 == a) << "node 0 -> node 1 data differ";
    EXPECT_TRUE(got0 == b) << "node 1 -> node 0 data differ";

    const uint16_t mps[2] = {100, 64};
    for (uint32_t n = 0; n < 2; ++n) {
        sim_lekit_coc_stats_t s;
        api[n].coc_stats(cid[n], &s);
        ASSERT_TRUE(s.exists);
        EXPECT_EQ(s.pending, 0u);
        /* Credits never went negative: not lekit's SDU credits, not the L2CAP ones. */
        EXPECT_GE(s.min_peer_credits, 0) << n;
        EXPECT_GE(s.min_local_credits, 0) << n;
        EXPECT_LE(s.max_cur_credit, s.max_ds_credits) << n;
        EXPECT_EQ(s.refused_sends, 0u) << n;
        EXPECT_EQ(s.protocol_errors, 0u) << n;
        /* Frames cut to the peer's MPS. */
        EXPECT_EQ(s.peer_mps, mps[1 - n]) << n;
        EXPECT_EQ(s.largest_kframe_sent, mps[1 - n]) << n;
        EXPECT_GT(s.kframes_sent, 64u * 1024u / mps[1 - n]) << n;
        EXPECT_EQ(s.sdus_sent, (64u * 1024u + s.mtu - 1) / s.mtu) << n;
    }
    EXPECT_GT(runner->medium().ll_pdus(), 2u * 64u * 1024u / 27u);

    /* The channel closes on both ends, then the link. */
    const size_t mark = heard.size();
    ASSERT_EQ(fn<decltype(&le_coc_disc)>(0, "le_coc_disc")(cid[0]), GAP_CAUSE_SUCCESS);
    runner->refresh(0);
    auto chann_down = [&](uint32_t node) {
        for (size_t i = mark; i < heard.size(); ++i)
            if (heard[i].node == node && heard[i].ev.source == SIM_LEKIT_COC &&
                heard[i].ev.type == GAP_COC_MSG_LE_CHANN_STATE && heard[i].ev.state == GAP_CHANN_STATE_DISCONNECTED)
                return true;
        return false;
    };
    ASSERT_TRUE(run_until([&] { return chann_down(0) && chann_down(1); }, 500));
    ASSERT_EQ(fn<decltype(&le_disconnect)>(0, "le_disconnect")(conn0), GAP_CAUSE_SUCCESS);
    runner->refresh(0);
    auto link_down = [&](uint32_t node) {
        for (size_t i = mark; i < heard.size(); ++i)
            if (heard[i].node == node && heard[i].ev.source == SIM_LEKIT_MSG &&
                heard[i].ev.type == GAP_MSG_LE_CONN_STATE_CHANGE &&
                ((heard[i].ev.param >> 8) & 0xFF) == GAP_CONN_STATE_DISCONNECTED)
                return true;
        return false;
    };
    ASSERT_TRUE(run_until([&] { return link_down(0) && link_down(1); }, 500));
    EXPECT_FALSE(runner->medium().connected(0, 1));
    runner->close_capture();

    /* tshark follows the connection from its CONNECT_IND: every data PDU's CRC checks
     * with the connection's initial value, and the L2CAP signaling decodes. */
    if (have_tshark()) {
        const std::string lines = run("tshark -r '" + pcap +
                                      "' -T fields -E separator=/t -e _ws.col.Info -e btle.crc.incorrect "
                                      "2>/dev/null");
        EXPECT_EQ(lines.find("\t1"), std::string::npos) << "a CRC tshark finds wrong";
        for (const char *what : {"CONNECT_IND", "LE Credit Based Connection Request",
                                 "LE Credit Based Connection Response", "LE Flow Control Credit",
                                 "Disconnection Request", "Disconnection Response", "LL_TERMINATE_IND"})
            EXPECT_NE(lines.find(what), std::string::npos) << what;
    }
    if (getenv("KEEP_PCAP") == nullptr) {
        std::remove(pcap.c_str());
        rmdir(dir);
    }
}

TEST_F(LekitSim, BondExportedOnOneNodeImportsAsTheSameEntry)
{
    const uint8_t peer[6] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0x4B};
    T_LE_KEY_ENTRY *e0 = api[0].pair(peer, GAP_REMOTE_ADDR_LE_PUBLIC, 5);
    ASSERT_NE(e0, nullptr);
    const uint16_t len = fn<decltype(&le_get_dev_bond_info_len)>(0, "le_get_dev_bond_info_len")();
    ASSERT_GT(len, 8u);
    std::vector<uint8_t> block(len);
    ASSERT_TRUE(fn<decltype(&le_get_dev_bond_info)>(0, "le_get_dev_bond_info")(e0, block.data()));

    /* Node 1 has no bond with that peer yet. */
    auto find1 = fn<decltype(&le_find_key_entry)>(1, "le_find_key_entry");
    EXPECT_EQ(find1(const_cast<uint8_t *>(peer), 0), nullptr);
    bool exist = true;
    T_LE_KEY_ENTRY *e1 = fn<decltype(&le_set_dev_bond_info)>(1, "le_set_dev_bond_info")(len, block.data(), &exist);
    ASSERT_NE(e1, nullptr);
    EXPECT_FALSE(exist);
    EXPECT_EQ(find1(const_cast<uint8_t *>(peer), 0), e1);

    EXPECT_EQ(e1->is_used, e0->is_used);
    EXPECT_EQ(e1->flags, e0->flags);
    EXPECT_EQ(e1->local_bd_type, e0->local_bd_type);
    EXPECT_EQ(std::memcmp(&e1->remote_bd, &e0->remote_bd, sizeof(T_LE_REMOTE_BD)), 0);
    EXPECT_EQ(std::memcmp(&e1->resolved_remote_bd, &e0->resolved_remote_bd, sizeof(T_LE_REMOTE_BD)), 0);
    auto key0 = fn<decltype(&le_get_key)>(0, "le_get_key");
    auto key1 = fn<decltype(&le_get_key)>(1, "le_get_key");
    for (T_BTIF_KEY_TYPE t : {BTIF_KEY_LE_LOCAL_LTK, BTIF_KEY_LE_REMOTE_LTK, BTIF_KEY_LE_REMOTE_IRK,
                              BTIF_KEY_LE_REMOTE_CSRK, BTIF_KEY_LE_LOCAL_IRK}) {
        uint8_t k0[28] = {}, k1[28] = {};
        ASSERT_TRUE(key0(e0, t, k0)) << t;
        ASSERT_TRUE(key1(e1, t, k1)) << t;
        EXPECT_EQ(std::memcmp(k0, k1, sizeof(k0)), 0) << t;
    }
    /* The block exported from node 1 is the one node 0 gave. */
    std::vector<uint8_t> again(len);
    ASSERT_TRUE(fn<decltype(&le_get_dev_bond_info)>(1, "le_get_dev_bond_info")(e1, again.data()));
    EXPECT_EQ(again, block);
}

}  // namespace
