/*
 * ATT/GATT of the simulated host stack between two simulated nodes (each its own loaded
 * copy of the lekit node module) over the simulator's medium: a client connects,
 * exchanges the ATT MTU, discovers the Mesh services, enables notifications and writes
 * Data In; the server notifies Data Out back; a disconnection from the server's side
 * ends it. tshark reads the ATT PDUs back from the capture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "runner.h"
#include "sim_lekit_node_api.h"

namespace {

using sim::Time;
constexpr Time MS = 1000000u;
constexpr uint8_t PROV = 0;
constexpr uint8_t PROXY = 1;

struct Heard {
    uint32_t node;
    sim_lekit_event_t ev;
    std::vector<uint8_t> data;
};

void observer(void *ctx, uint32_t node, uint64_t, const sim_lekit_event_t *ev)
{
    auto *out = static_cast<std::vector<Heard> *>(ctx);
    Heard h{node, *ev, {}};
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

class GattSim : public ::testing::Test {
protected:
    std::unique_ptr<sim::Runner> runner;
    sim_lekit_node_api_t api[2] = {};
    std::vector<Heard> heard;

    void SetUp() override
    {
        sim::RunnerOptions opts;
        opts.nodes = 2;
        opts.seed = 5;
        opts.bg_scan = false;
        opts.module = LEKIT_NODE_MODULE;
        runner = std::make_unique<sim::Runner>(opts);
        ASSERT_TRUE(runner->ok()) << runner->error();
        runner->medium().connect_all();
        for (uint32_t i = 0; i < 2; ++i) {
            auto bind = reinterpret_cast<sim_lekit_node_bind_fn>(
                runner->node_symbol(i, "sim_lekit_node_bind"));
            ASSERT_NE(bind, nullptr);
            ASSERT_EQ(bind(SIM_LEKIT_NODE_ABI_VERSION, &api[i]), 0);
            api[i].observe(observer, &heard);
        }
        runner->run_for(10 * MS);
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

    /* GATT events of a node since mark. */
    std::vector<Heard> gatt(uint32_t node, uint8_t type, size_t mark = 0)
    {
        std::vector<Heard> out;
        for (size_t i = mark; i < heard.size(); ++i)
            if (heard[i].node == node && heard[i].ev.source == SIM_LEKIT_GATT &&
                heard[i].ev.type == type)
                out.push_back(heard[i]);
        return out;
    }

    const Heard *link_state(uint32_t node, uint8_t state, size_t mark = 0)
    {
        for (size_t i = mark; i < heard.size(); ++i)
            if (heard[i].node == node && heard[i].ev.source == SIM_LEKIT_MSG &&
                heard[i].ev.type == GAP_MSG_LE_CONN_STATE_CHANGE &&
                ((heard[i].ev.param >> 8) & 0xFF) == state)
                return &heard[i];
        return nullptr;
    }
};

TEST_F(GattSim, ClientWritesDataInAndServerNotifiesDataOutOverAConnection)
{
    char dir[] = "/tmp/gattsim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/gatt.pcap";
    ASSERT_TRUE(runner->open_capture(pcap));
    ASSERT_EQ(fn<sim_gatt_set_local_mtu_fn>(0, "sim_gatt_set_local_mtu")(100), 0);
    ASSERT_EQ(fn<sim_gatt_set_local_mtu_fn>(1, "sim_gatt_set_local_mtu")(69), 0);

    uint8_t addr1[6];
    sim::Runner::address_of(1, addr1);
    ASSERT_EQ(api[0].connect(addr1, 6), 0);
    runner->refresh(0);
    ASSERT_TRUE(run_until([&] {
        return link_state(0, GAP_CONN_STATE_CONNECTED) && link_state(1, GAP_CONN_STATE_CONNECTED);
    }, 200));
    const uint8_t c0 = uint8_t(link_state(0, GAP_CONN_STATE_CONNECTED)->ev.param);
    const uint8_t c1 = uint8_t(link_state(1, GAP_CONN_STATE_CONNECTED)->ev.param);

    /* Before the exchange, writes are held to the default ATT_MTU of 23. */
    const std::vector<uint8_t> long_pdu = pattern(66, 1);
    auto write_in = fn<sim_gatt_data_fn>(0, "sim_gatt_write_data_in");
    auto notify_out = fn<sim_gatt_data_fn>(1, "sim_gatt_notify_data_out");
    EXPECT_NE(write_in(c0, PROXY, long_pdu.data(), 21), 0);

    /* MTU exchange: both ends settle on the smaller value. */
    ASSERT_EQ(fn<sim_gatt_exchange_mtu_fn>(0, "sim_gatt_exchange_mtu")(c0), 0);
    EXPECT_NE(fn<sim_gatt_exchange_mtu_fn>(0, "sim_gatt_exchange_mtu")(c0), 0)
        << "a second request while one is outstanding";
    runner->refresh(0);
    ASSERT_TRUE(run_until([&] {
        return !gatt(0, SIM_LEKIT_GATT_MTU).empty() && !gatt(1, SIM_LEKIT_GATT_MTU).empty();
    }, 200));
    EXPECT_EQ(gatt(0, SIM_LEKIT_GATT_MTU)[0].ev.param, 69u);
    EXPECT_EQ(gatt(1, SIM_LEKIT_GATT_MTU)[0].ev.param, 69u);
    EXPECT_EQ(gatt(1, SIM_LEKIT_GATT_MTU)[0].ev.handle, c1);

    /* Primary service discovery finds both Mesh services with their handle ranges. */
    ASSERT_EQ(fn<sim_gatt_discover_services_fn>(0, "sim_gatt_discover_services")(c0), 0);
    runner->refresh(0);
    ASSERT_TRUE(run_until([&] { return !gatt(0, SIM_LEKIT_GATT_SERVICES).empty(); }, 200));
    const Heard found = gatt(0, SIM_LEKIT_GATT_SERVICES)[0];
    EXPECT_EQ(found.ev.param, 0u);
    const std::vector<uint8_t> want_services = {0x01, 0, 0x06, 0, 0x27, 0x18,
                                                0x07, 0, 0x0C, 0, 0x28, 0x18};
    EXPECT_EQ(found.data, want_services);

    /* Characteristic discovery: Data In writes without response, Data Out notifies. */
    ASSERT_EQ(fn<sim_gatt_exchange_mtu_fn>(0, "sim_gatt_discover_characteristics")(c0), 0);
    runner->refresh(0);
    ASSERT_TRUE(run_until([&] { return !gatt(0, SIM_LEKIT_GATT_CHARACTERISTICS).empty(); }, 200));
    const Heard chars = gatt(0, SIM_LEKIT_GATT_CHARACTERISTICS)[0];
    EXPECT_EQ(chars.ev.param, 0u);
    const std::vector<uint8_t> want_chars = {
        0x02, 0, 0x04, 0x03, 0, 0xDB, 0x2A, 0x04, 0, 0x10, 0x05, 0, 0xDC, 0x2A,
        0x08, 0, 0x04, 0x09, 0, 0xDD, 0x2A, 0x0A, 0, 0x10, 0x0B, 0, 0xDE, 0x2A};
    EXPECT_EQ(chars.data, want_chars);

    /* Notifications stay off until the client enables them. */
    EXPECT_NE(notify_out(c1, PROXY, long_pdu.data(), 10), 0);
    ASSERT_EQ(fn<sim_gatt_write_cccd_fn>(0, "sim_gatt_write_cccd")(c0, PROXY, 1), 0);
    runner->refresh(0);
    ASSERT_TRUE(run_until([&] { return !gatt(0, SIM_LEKIT_GATT_CCCD_WRITTEN).empty(); }, 200));
    EXPECT_EQ(gatt(0, SIM_LEKIT_GATT_CCCD_WRITTEN)[0].ev.param, 0u);
    EXPECT_EQ(gatt(0, SIM_LEKIT_GATT_CCCD_WRITTEN)[0].ev.cid, PROXY);
    ASSERT_EQ(gatt(1, SIM_LEKIT_GATT_NOTIFY_STATE).size(), 1u);
    EXPECT_EQ(gatt(1, SIM_LEKIT_GATT_NOTIFY_STATE)[0].ev.param, 1u);
    EXPECT_EQ(gatt(1, SIM_LEKIT_GATT_NOTIFY_STATE)[0].ev.cid, PROXY);

    /* Proxy PDUs (complete network PDUs) both ways, up to ATT_MTU - 3 octets. */
    std::vector<uint8_t> to_server = pattern(66, 2), to_client = pattern(66, 3);
    to_server[0] = 0x00;
    to_client[0] = 0x00;
    EXPECT_NE(write_in(c0, PROXY, to_server.data(), 67), 0);
    ASSERT_EQ(write_in(c0, PROXY, to_server.data(), 66), 0);
    runner->refresh(0);
    EXPECT_NE(notify_out(c1, PROXY, to_client.data(), 67), 0);
    ASSERT_EQ(notify_out(c1, PROXY, to_client.data(), 66), 0);
    EXPECT_NE(notify_out(c1, PROV, to_client.data(), 10), 0) << "provisioning CCCD still off";
    runner->refresh(1);
    ASSERT_TRUE(run_until([&] {
        return !gatt(1, SIM_LEKIT_GATT_DATA_IN).empty() && !gatt(0, SIM_LEKIT_GATT_DATA_OUT).empty();
    }, 500));
    EXPECT_EQ(gatt(1, SIM_LEKIT_GATT_DATA_IN)[0].data, to_server);
    EXPECT_EQ(gatt(1, SIM_LEKIT_GATT_DATA_IN)[0].ev.cid, PROXY);
    EXPECT_EQ(gatt(0, SIM_LEKIT_GATT_DATA_OUT)[0].data, to_client);
    EXPECT_EQ(gatt(0, SIM_LEKIT_GATT_DATA_OUT)[0].ev.cid, PROXY);

    /* The provisioning service the same way (a Provisioning Invite in a PB-GATT PDU). */
    ASSERT_EQ(fn<sim_gatt_write_cccd_fn>(0, "sim_gatt_write_cccd")(c0, PROV, 1), 0);
    runner->refresh(0);
    ASSERT_TRUE(run_until([&] { return gatt(1, SIM_LEKIT_GATT_NOTIFY_STATE).size() == 2; }, 200));
    const std::vector<uint8_t> invite = {0x03, 0x00, 0x05};
    const std::vector<uint8_t> caps = {0x03, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(write_in(c0, PROV, invite.data(), uint16_t(invite.size())), 0);
    runner->refresh(0);
    ASSERT_TRUE(run_until([&] { return gatt(1, SIM_LEKIT_GATT_DATA_IN).size() == 2; }, 200));
    EXPECT_EQ(gatt(1, SIM_LEKIT_GATT_DATA_IN)[1].data, invite);
    EXPECT_EQ(gatt(1, SIM_LEKIT_GATT_DATA_IN)[1].ev.cid, PROV);
    ASSERT_EQ(notify_out(c1, PROV, caps.data(), uint16_t(caps.size())), 0);
    runner->refresh(1);
    ASSERT_TRUE(run_until([&] { return gatt(0, SIM_LEKIT_GATT_DATA_OUT).size() == 2; }, 200));
    EXPECT_EQ(gatt(0, SIM_LEKIT_GATT_DATA_OUT)[1].data, caps);
    EXPECT_EQ(gatt(0, SIM_LEKIT_GATT_DATA_OUT)[1].ev.cid, PROV);

    /* The server ends the link: both applications hear of it, and the link's ATT state
     * is gone (nothing more can be sent on it). */
    const size_t mark = heard.size();
    ASSERT_EQ(fn<T_GAP_CAUSE (*)(uint8_t)>(1, "le_disconnect")(c1), GAP_CAUSE_SUCCESS);
    runner->refresh(1);
    ASSERT_TRUE(run_until([&] {
        return link_state(0, GAP_CONN_STATE_DISCONNECTED, mark) &&
               link_state(1, GAP_CONN_STATE_DISCONNECTED, mark);
    }, 500));
    EXPECT_FALSE(runner->medium().connected(0, 1));
    EXPECT_NE(notify_out(c1, PROXY, to_client.data(), 10), 0);
    EXPECT_NE(write_in(c0, PROXY, to_server.data(), 10), 0);
    runner->close_capture();

    if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
        const std::string lines =
            run("tshark -r '" + pcap +
                "' -T fields -E separator=/t -e _ws.col.Protocol -e _ws.col.Info "
                "-e btle.crc.incorrect 2>/dev/null");
        EXPECT_EQ(lines.find("\t1\n"), std::string::npos) << "a CRC tshark finds wrong";
        for (const char *what :
             {"CONNECT_IND", "Exchange MTU Request", "Exchange MTU Response",
              "Read By Group Type Request", "Read By Group Type Response", "Write Request",
              "Write Response", "LL_TERMINATE_IND"})
            EXPECT_NE(lines.find(what), std::string::npos) << what << "\n" << lines;
        const std::string detail = run("tshark -r '" + pcap + "' -V 2>/dev/null");
        for (const char *what : {"Bluetooth Attribute Protocol", "Opcode: Write Command (0x52)",
                                 "Opcode: Handle Value Notification (0x1b)"})
            EXPECT_NE(detail.find(what), std::string::npos) << what;
        /* Having followed the discovery, tshark names the characteristics and hands
         * their values to its Mesh dissectors. */
        for (const char *what : {"Mesh Proxy Data In", "Mesh Proxy Data Out",
                                 "Mesh Provisioning Data In", "Mesh Provisioning Data Out"})
            EXPECT_NE(detail.find(what), std::string::npos) << what;
        if (run("tshark -G protocols 2>/dev/null").find("btmproxy") != std::string::npos) {
            /* Two complete network PDUs (one each way) and the provisioning pair. */
            size_t proxy_pdus = 0;
            for (size_t at = lines.find("Network PDU (Complete)"); at != std::string::npos;
                 at = lines.find("Network PDU (Complete)", at + 1))
                ++proxy_pdus;
            EXPECT_EQ(proxy_pdus, 2u) << lines;
            EXPECT_NE(lines.find("Provisioning Invite PDU"), std::string::npos);
            EXPECT_NE(lines.find("Provisioning Capabilities PDU"), std::string::npos);
        }
    }
    if (getenv("KEEP_PCAP") == nullptr) {
        std::remove(pcap.c_str());
        rmdir(dir);
    }
}

}  // namespace
