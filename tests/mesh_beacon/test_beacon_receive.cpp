/* Receiving beacons: the published samples accepted, unprovisioned device beacons handed
 * to the application, and a table of received beacons that must change nothing. */
#include <cstring>

#include "beacon_fixture.h"
#include "beacon_samples.h"
#include "host_crypto.h"
#include "host_mesh.h"
#include "mesh_security.h"

namespace beacon_test {
namespace {

const Bytes kKeyA = hex("7dd7364cd842ad18c17c2b820c84c3d6");
const Bytes kKeyB = hex("f7a2a44f8e8a8029064f173ddc1e2b00");
const Bytes kKeyC = hex("3bbb6f1fbd53e157417f308ce7aec58f");
const Bytes kKeyD = hex("00112233445566778899aabbccddeeff"); /* a network the node is not on */

void capture_info(uint8_t *addr, uint8_t addr_type, int8_t rssi, device_info_t *info)
{
    DeviceInfo d;
    d.addr = addr != nullptr ? Bytes(addr, addr + 6) : Bytes();
    d.addr_type = addr_type;
    d.rssi = rssi;
    d.type = info->type;
    d.data.assign(info->pdata, info->pdata + info->len);
    d.pdata = info->pdata;
    doubles::device_info.push_back(d);
}

/* Everything a received beacon could change. */
struct Snapshot {
    uint32_t iv_index, seq, iv_timer_count;
    int iv_update_flag, iv_pend_flag;
    std::vector<int> key_states;
    std::vector<std::string> slots;
    size_t journal, proxy, rpl_clears, nmc_clears, flash_events;

    static Snapshot take()
    {
        Snapshot s;
        s.iv_index = mesh_node.iv_index;
        s.seq = mesh_node.seq;
        s.iv_timer_count = mesh_node.iv_timer_count;
        s.iv_update_flag = mesh_node.iv_update_flag;
        s.iv_pend_flag = mesh_node.iv_pend_flag;
        for (uint16_t i = 0; i < mesh_node.net_key_num; ++i) {
            const net_key_list_t &e = mesh_node.net_key_list[i];
            s.key_states.push_back(e.key_state);
            for (const net_key_t *k : e.pnet_key)
                s.slots.push_back(k != nullptr ? to_hex(k->net_key, 16) : "-");
        }
        for (uint16_t i = 0; i < mesh_node.app_key_num; ++i)
            s.key_states.push_back(mesh_node.app_key_list[i].key_state);
        s.journal = doubles::journal.size();
        s.proxy = doubles::proxy.size();
        s.rpl_clears = host_mesh::rpl_clear_count();
        s.nmc_clears = host_mesh::nmc_clear_count();
        s.flash_events = host_mesh::flash_events().size();
        return s;
    }
    bool operator==(const Snapshot &o) const
    {
        return iv_index == o.iv_index && seq == o.seq && iv_timer_count == o.iv_timer_count &&
               iv_update_flag == o.iv_update_flag && iv_pend_flag == o.iv_pend_flag &&
               key_states == o.key_states && slots == o.slots && journal == o.journal &&
               proxy == o.proxy && rpl_clears == o.rpl_clears && nmc_clears == o.nmc_clears &&
               flash_events == o.flash_events;
    }
};

using BeaconReceiveTest = BeaconTest;

TEST_F(BeaconReceiveTest, SecureNetworkBeaconSamplesAreAccepted)
{
    const auto samples = beacon_samples::snb();
    ASSERT_EQ(samples.size(), 3u);
    const auto &normal = samples[0];   /* 8.4.3: 12345678, normal */
    const auto &update = samples[1];   /* 8.4.4: 12345679, in progress */
    const auto &complete = samples[2]; /* 8.4.5: 12345679, normal */
    ASSERT_TRUE(update.iv_update && !complete.iv_update && normal.iv_index + 1 == update.iv_index);

    provision(normal.iv_index);
    add_net_key(0, normal.net_key);
    run_for(hours(96));

    /* The node's own state: nothing proposed, nothing authenticated. */
    const uint64_t cmacs = host_crypto::counters().cmac;
    receive(normal.beacon);
    EXPECT_EQ(host_crypto::counters().cmac, cmacs);
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 0-0, iv update = 0, key refresh = 0"), 1u);
    const Bytes body(normal.beacon.begin() + 1, normal.beacon.end());
    EXPECT_EQ(to_hex(dump_after("beacon_handle_snb: snb =")), to_hex(body));

    /* The update starts: the node announces it over the proxy connection with the very
     * beacon of the sample. */
    receive(update.beacon);
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 0-0, iv update = 1, key refresh = 0"), 1u);
    EXPECT_EQ(mesh_node.iv_index, update.iv_index);
    EXPECT_EQ(mesh_node.iv_update_flag, 1);
    ASSERT_EQ(doubles::proxy.size(), 1u);
    EXPECT_EQ(to_hex(doubles::proxy[0].data), to_hex(update.beacon));

    /* Its end, received 95 hours on, is refused; at 96 hours the node returns to normal
     * by itself and announces that with the beacon of the next sample; receiving that
     * one then changes nothing. */
    run_for(hours(95));
    receive(complete.beacon);
    EXPECT_EQ(log_count("ret = 1888"), 1u);
    EXPECT_EQ(mesh_node.iv_update_flag, 1);
    EXPECT_EQ(doubles::proxy.size(), 1u);
    run_for(hours(1));
    EXPECT_EQ(mesh_node.iv_index, complete.iv_index);
    EXPECT_EQ(mesh_node.iv_update_flag, 0);
    ASSERT_EQ(doubles::proxy.size(), 2u);
    EXPECT_EQ(to_hex(doubles::proxy[1].data), to_hex(complete.beacon));
    const Snapshot before = Snapshot::take();
    receive(complete.beacon);
    EXPECT_TRUE(Snapshot::take() == before);
    EXPECT_EQ(log_count("beacon_handle_snb: fail, Auth Value Error!"), 0u);
}

TEST_F(BeaconReceiveTest, UnprovisionedDeviceBeaconsGoToTheApplication)
{
    pf_device_info_cb = capture_info;
    const auto samples = beacon_samples::udb();
    ASSERT_FALSE(samples.empty());

    /* An unprovisioned node ignores every beacon. */
    receive(samples[0].beacon);
    EXPECT_TRUE(doubles::device_info.empty());

    provision(0);
    for (const auto &s : samples) {
        SCOPED_TRACE(s.label);
        doubles::device_info.clear();
        receive(s.beacon);
        ASSERT_EQ(doubles::device_info.size(), 1u);
        const DeviceInfo &d = doubles::device_info[0];
        EXPECT_EQ(to_hex(d.addr), "112233445566");
        EXPECT_EQ(d.addr_type, 1);
        EXPECT_EQ(d.rssi, -40);
        EXPECT_EQ(d.type, DEVICE_INFO_UDB);
        /* The body, and exactly the octets received after the type octet. */
        EXPECT_EQ(d.pdata, last_block + 1);
        EXPECT_EQ(d.data.size(), last_block_size - 1);
        EXPECT_EQ(to_hex(d.data), to_hex(Bytes(s.beacon.begin() + 1, s.beacon.end())));
        EXPECT_EQ(to_hex(dump_after("beacon_receive: Scan DevUUID = ")), to_hex(s.dev_uuid));
        const host_log::Record *r = host_log::find_last("beacon_receive: Scan DevUUID = ");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->module, "MM_BEACON");
    }

    /* From a proxy connection: no address. */
    doubles::device_info.clear();
    Bytes b = samples[0].beacon;
    beacon_receive(nullptr, 0, 127, b.data(), uint8_t(b.size()));
    ASSERT_EQ(doubles::device_info.size(), 1u);
    EXPECT_TRUE(doubles::device_info[0].addr.empty());
    EXPECT_EQ(doubles::device_info[0].rssi, 127);

    /* Wrong lengths are dropped; without a callback nothing is reported. */
    doubles::device_info.clear();
    for (size_t len : {0u, 1u, 18u, 20u, 22u, 24u}) {
        Bytes cut = samples.back().beacon;
        cut.resize(len, 0);
        receive(cut);
    }
    EXPECT_TRUE(doubles::device_info.empty());
    pf_device_info_cb = nullptr;
    receive(samples[0].beacon);
    EXPECT_TRUE(doubles::device_info.empty());
}

TEST_F(BeaconReceiveTest, FilterAcceptsKnownTypesOfTheirLengthsOnly)
{
    struct Case {
        uint8_t type;
        uint8_t len;
        bool ok;
    };
    const Case cases[] = {{0, 19, true},  {0, 23, true},  {0, 18, false}, {0, 20, false},
                          {0, 22, false}, {1, 22, true},  {1, 21, false}, {1, 23, false},
                          {1, 19, false}, {2, 22, false}, {0xFF, 19, false}};
    for (const Case &c : cases) {
        Bytes b(c.len, 0);
        b[0] = c.type;
        EXPECT_EQ(beacon_filter(b.data(), c.len), c.ok) << int(c.type) << "/" << int(c.len);
    }
    EXPECT_FALSE(beacon_filter(nullptr, 22));
    const uint8_t one = 1;
    EXPECT_FALSE(beacon_filter(&one, 0));
    beacon_snb_t snb{};
    EXPECT_TRUE(beacon_filter_snb(&snb));
}

/* Received beacons that must change nothing, against a node at N in normal operation
 * for long enough, holding the primary subnet (entry 0, in phase 1 of a refresh from
 * key A to key B), a secondary subnet (entry 1, key C) and friendship credentials
 * (entry 2). A control beacon at the end does change the node. */
TEST_F(BeaconReceiveTest, BeaconsThatChangeNothing)
{
    constexpr uint32_t N = 0x12345678;
    provision(N);
    ASSERT_EQ(add_net_key(0, kKeyA), 0u);
    ASSERT_TRUE(net_key_update(0, 0, kKeyB.data()));
    ASSERT_EQ(add_net_key(1, kKeyC), 1u);
    ASSERT_EQ(add_frnd_key(0), 2u);
    ASSERT_EQ(app_key_add(0, 0, kKeyD.data()), 0u);
    run_for(hours(24 * 30));

    auto flip = [](Bytes b, size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    auto resized = [](Bytes b, size_t len) {
        b.resize(len, 0);
        return b;
    };
    auto with_type = [](Bytes b, uint8_t type) {
        b[0] = type;
        return b;
    };
    /* Authenticated with the all-zero beacon key of an unfilled record, Network ID zero. */
    auto on_zero_key = [](uint32_t iv) {
        Bytes msg{0x02, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(iv >> 24), uint8_t(iv >> 16),
                  uint8_t(iv >> 8), uint8_t(iv)};
        uint8_t zero[16] = {0}, mac[16];
        AES_CMAC(zero, msg.data(), int(msg.size()), mac);
        Bytes b{1};
        b.insert(b.end(), msg.begin(), msg.end());
        b.insert(b.end(), mac, mac + 8);
        return b;
    };
    /* Would take the new key to phase 2 and start an IV update. */
    const Bytes genuine = make_snb(kKeyB, true, true, N + 1);

    struct Case {
        const char *name;
        Bytes beacon;
        uint32_t timer_count; /* 0: as it is */
        const char *log;      /* expected in the log, or null */
    };
    const Case cases[] = {
        {"wrong authentication value, first octet", flip(genuine, 14), 0,
         "beacon_handle_snb: fail, Auth Value Error!"},
        {"wrong authentication value, last octet", flip(genuine, 21), 0,
         "beacon_handle_snb: fail, Auth Value Error!"},
        {"flags changed after authentication", flip(genuine, 1), 0,
         "beacon_handle_snb: fail, Auth Value Error!"},
        {"IV index changed after authentication", flip(genuine, 13), 0,
         "beacon_handle_snb: fail, Auth Value Error!"},
        {"wrong length 21", resized(genuine, 21), 0, nullptr},
        {"wrong length 23", resized(genuine, 23), 0, nullptr},
        {"wrong length 19", resized(genuine, 19), 0, nullptr},
        {"wrong length 1", resized(genuine, 1), 0, nullptr},
        {"wrong length 0", Bytes(), 0, nullptr},
        {"unknown type", with_type(genuine, 2), 0, nullptr},
        {"unknown Network ID", make_snb(kKeyD, true, true, N + 1), 0, nullptr},
        {"IV index lower", make_snb(kKeyA, false, false, N - 1), 0, nullptr},
        {"IV index more than 42 ahead", make_snb(kKeyA, false, false, N + 43), 0, "ret = 1876"},
        {"IV index far ahead, wrapping", make_snb(kKeyA, false, true, N + 0x80000000u), 0,
         "ret = 1876"},
        {"IV update before 96 hours", make_snb(kKeyA, false, true, N + 1), 575, "ret = 1888"},
        {"recovery by two before 192 hours", make_snb(kKeyA, false, false, N + 1), 1151,
         "ret = 1888"},
        {"same IV index with the flag set", make_snb(kKeyA, false, true, N), 0, nullptr},
        {"secondary subnet proposing an IV update", make_snb(kKeyC, false, true, N + 1), 0,
         nullptr},
        {"old key's Key Refresh flag", make_snb(kKeyA, true, false, N), 0, nullptr},
        {"friendship credentials forged with the zero key", on_zero_key(N + 1), 0, nullptr},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t saved_count = mesh_node.iv_timer_count;
        if (c.timer_count != 0)
            mesh_node.iv_timer_count = c.timer_count;
        host_log::clear();
        const Snapshot before = Snapshot::take();
        receive(c.beacon);
        EXPECT_TRUE(Snapshot::take() == before);
        if (c.log != nullptr) {
            EXPECT_EQ(log_count(c.log), 1u);
        }
        EXPECT_EQ(log_count("beacon_handle_snb: fail, Auth Value Error!"),
                  c.log != nullptr && std::strstr(c.log, "Auth") != nullptr ? 1u : 0u);
        mesh_node.iv_timer_count = saved_count;
    }

    /* An unprovisioned node takes nothing either. */
    mesh_node.node_state = UNPROV_DEVICE;
    Snapshot before = Snapshot::take();
    receive(genuine);
    EXPECT_TRUE(Snapshot::take() == before);
    mesh_node.node_state = PROV_NODE;

    /* The control: the same beacon unaltered moves both procedures. */
    receive(genuine);
    EXPECT_EQ(mesh_node.iv_index, N + 1);
    EXPECT_EQ(mesh_node.iv_update_flag, 1);
    EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_NORMAL1); /* nothing to refresh */
}

TEST_F(BeaconReceiveTest, MatchThatProposesNothingIsNotAuthenticated)
{
    constexpr uint32_t N = 0x100;
    provision(N);
    add_net_key(0, kKeyA);
    run_for(hours(200));
    Bytes b = make_snb(kKeyA, false, false, N);
    b[20] ^= 0xFF; /* a wrong value that nobody checks */
    const uint64_t cmacs = host_crypto::counters().cmac;
    const Snapshot before = Snapshot::take();
    receive(b);
    EXPECT_EQ(host_crypto::counters().cmac, cmacs);
    EXPECT_TRUE(Snapshot::take() == before);
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 0-0, iv update = 0, key refresh = 0"), 1u);
    EXPECT_EQ(log_count("beacon_handle_snb: fail, Auth Value Error!"), 0u);
    const host_log::Record *r = host_log::find_last("beacon_handle_snb: NetKey 0-0");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->module, "MM_BEACON");
}

TEST_F(BeaconReceiveTest, ForgedBeaconOnFriendshipCredentialsIsIgnored)
{
    /* A node on a secondary subnet only: a beacon of that subnet may move its IV index,
     * but an entry with friendship credentials (no Network ID, no beacon key of its own)
     * never authenticates a beacon. */
    constexpr uint32_t N = 0x2000;
    provision(N);
    ASSERT_EQ(add_net_key(5, kKeyA), 0u);
    ASSERT_EQ(add_frnd_key(0), 1u);
    run_for(hours(100));

    Bytes msg{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x20, 0x01};
    uint8_t zero[16] = {0}, mac[16];
    AES_CMAC(zero, msg.data(), int(msg.size()), mac);
    Bytes forged{1};
    forged.insert(forged.end(), msg.begin(), msg.end());
    forged.insert(forged.end(), mac, mac + 8);
    receive(forged);
    EXPECT_EQ(mesh_node.iv_index, N);
    EXPECT_EQ(mesh_node.iv_update_flag, 0);
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 1-"), 0u);

    receive(make_snb(kKeyA, false, true, N + 1));
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 0-0, iv update = 1, key refresh = 0"), 1u);
    EXPECT_EQ(mesh_node.iv_index, N + 1);
    EXPECT_EQ(mesh_node.iv_update_flag, 1);
}

}  // namespace
}  // namespace beacon_test
