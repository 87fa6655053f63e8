/*
 * Mesh network PDUs across the simulated air: nodes given the Mesh Profile sample keys
 * directly, a network PDU relayed hop by hop with its TTL, the cache and own-source
 * rules at work, seeded loss with repetitions; and tshark, given the keys file written
 * beside the capture, decoding every network PDU as Bluetooth Mesh and decrypting it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "runner.h"
#include "sim_test_util.h"

namespace {

using sim_test::MS;
using sim_test::command_output;
using sim_test::have_tshark;

const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};
/* Message #18 of the samples: Health Current Status from 0x1201 to all nodes, SEQ 7,
 * IV index 0x12345678, as its lower-transport PDU (upper transport encrypted with the
 * AppKey). */
const std::vector<uint8_t> kMessage18 = {0x66, 0x5a, 0x8b, 0xde, 0x6d, 0x91, 0x06, 0xea, 0x07, 0x8a};

/* Nodes in a line, each hearing only its neighbours; node 0 is 0x1201, node i is
 * 0x1201 + i. */
struct MeshLine {
    std::unique_ptr<sim::Runner> r;

    MeshLine(uint32_t nodes, uint64_t seed, double loss, uint8_t repeats)
    {
        sim::RunnerOptions o;
        o.nodes = nodes;
        o.seed = seed;
        r = std::make_unique<sim::Runner>(o);
        EXPECT_TRUE(r->ok()) << r->error();
        for (uint32_t a = 0; a + 1 < nodes; ++a)
            r->medium().connect(a, a + 1, -50, loss);
        for (uint32_t i = 0; i < nodes; ++i) {
            sim_mesh_setup_t m;
            std::memset(&m, 0, sizeof(m));
            m.unicast_addr = static_cast<uint16_t>(0x1201 + i);
            m.iv_index = 0x12345678;
            m.ttl = 7;
            m.relay = 1;
            std::memcpy(m.net_key, kNetKey, 16);
            m.has_app_key = 1;
            std::memcpy(m.app_key, kAppKey, 16);
            m.net_trans_count = repeats;
            m.net_trans_steps = 1;
            m.relay_retrans_count = repeats;
            m.relay_retrans_steps = 1;
            m.seq = i == 0 ? 7 : 1000;
            r->mesh_setup(i, m);
        }
        r->run_for(50 * MS);
    }
};

TEST(SimMesh, PduIsRelayedHopByHopUntilItsTtlRunsOut)
{
    MeshLine line(5, 11, 0.0, 0);
    /* TTL 3: node 1 relays with TTL 2, node 2 with TTL 1, node 3 receives TTL 1 and
     * does not relay; node 4 never hears it. */
    ASSERT_EQ(line.r->net_send(0, 0xFFFF, 3, false, kMessage18), 0);
    line.r->run_for(2000 * MS);
    const sim_mesh_stats_t s[5] = {line.r->mesh_stats(0), line.r->mesh_stats(1),
                                   line.r->mesh_stats(2), line.r->mesh_stats(3),
                                   line.r->mesh_stats(4)};
    EXPECT_EQ(s[0].net_tx, 1u);
    EXPECT_EQ(s[1].relayed, 1u);
    EXPECT_EQ(s[2].relayed, 1u);
    EXPECT_EQ(s[3].relayed, 0u);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(s[i].net_rx_ok, 1u) << "node " << i << " takes the PDU exactly once";
    EXPECT_EQ(s[4].net_rx, 0u);
    /* Node 0 hears its own PDU relayed back: dropped as its own. Node 1 hears node 2's
     * relay of what it relayed itself: dropped by the cache. Node 3 does not relay, so
     * node 2 hears nothing more. */
    EXPECT_EQ(s[0].net_rx_own, 1u);
    EXPECT_EQ(s[1].net_rx_cached, 1u);
    EXPECT_EQ(s[2].net_rx_cached, 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(s[i].net_rx_no_key, 0u);
}

TEST(SimMesh, LossIsOvercomeByRepetitionsAndTheCacheKeepsItToOnce)
{
    /* Five relay hops, a third of the PDUs lost on every link, each PDU sent four times
     * by the source and by every relay. */
    MeshLine line(6, 5, 0.33, 3);
    ASSERT_EQ(line.r->net_send(0, 0x1206, 7, false, kMessage18), 0);
    line.r->run_for(3000 * MS);
    for (uint32_t i = 1; i < 6; ++i) {
        const sim_mesh_stats_t s = line.r->mesh_stats(i);
        EXPECT_EQ(s.net_rx_ok, 1u) << "node " << i;
        EXPECT_GT(s.net_rx_cached, 0u) << "node " << i << " heard repetitions";
    }
    EXPECT_GT(line.r->medium().stats().lost, 0u);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

TEST(SimMesh, TsharkDecodesAndDecryptsEveryNetworkPduWithTheKeysFile)
{
    ASSERT_TRUE(have_tshark())
        << "tshark is not installed (it is listed in deps/apt.txt)";
    const std::string dir = sim_test::temp_dir();
    const std::string cap = dir + "/mesh.pcap";
    {
        MeshLine line(4, 3, 0.0, 1);
        ASSERT_TRUE(line.r->open_capture(cap));
        ASSERT_EQ(line.r->net_send(0, 0xFFFF, 3, false, kMessage18), 0);
        line.r->run_for(1500 * MS);
        line.r->close_capture();
        ASSERT_TRUE(line.r->write_keys_file(cap));
        const std::string cmd = line.r->tshark_command(cap);
        EXPECT_NE(cmd.find("-o 'uat:btmesh_nw_keys:\"0x7dd7364cd842ad18c17c2b820c84c3d6\","
                           "\"0x63964771734fbd76e3b40519d1d94a48\",\"0x12345678\"'"),
                  std::string::npos)
            << cmd;
    }
    /* The keys file: one row, as Wireshark's table takes it. */
    std::ifstream keys(cap + ".keys");
    std::stringstream k;
    k << keys.rdbuf();
    const auto rows = lines_of(k.str());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "btmesh_nw_keys:\"0x7dd7364cd842ad18c17c2b820c84c3d6\","
                       "\"0x63964771734fbd76e3b40519d1d94a48\",\"0x12345678\"");

    /* Every advertising packet with a mesh network AD structure... */
    const std::string all = command_output("tshark -r '" + cap +
                                    "' -Y 'btcommon.eir_ad.entry.type == 0x2a' -T fields "
                                    "-e frame.number 2>/dev/null");
    const auto frames = lines_of(all);
    ASSERT_GE(frames.size(), 6u); /* source and two relays, each twice */
    /* ...decodes as Bluetooth Mesh with the keys: the network layer decrypted (SRC, SEQ,
     * TTL and DST shown) and the access payload decrypted with the AppKey. */
    std::string cmd = "tshark -r '" + cap + "'";
    for (const std::string &row : rows)
        cmd += " -o 'uat:" + row + "'";
    cmd += " -Y 'btcommon.eir_ad.entry.type == 0x2a' -T fields -E separator=, "
           "-e frame.number -e btmesh.src -e btmesh.seq -e btmesh.ttl -e btmesh.dst "
           "-e btmesh.model.opcode 2>/dev/null";
    const auto decoded = lines_of(command_output(cmd));
    ASSERT_EQ(decoded.size(), frames.size());
    std::set<std::string> ttls;
    for (const std::string &d : decoded) {
        std::vector<std::string> f;
        std::stringstream ss(d);
        std::string item;
        while (std::getline(ss, item, ','))
            f.push_back(item);
        ASSERT_EQ(f.size(), 6u) << d;
        /* tshark prints the addresses in decimal: 0x1201 and 0xFFFF. */
        EXPECT_EQ(f[1], "4609") << d;
        EXPECT_EQ(f[2], "7") << d;
        EXPECT_EQ(f[4], "65535") << d;
        EXPECT_EQ(f[5], "0x0004") << d; /* Health Current Status */
        ttls.insert(f[3]);
    }
    EXPECT_EQ(ttls, (std::set<std::string>{"1", "2", "3"}));
    sim_test::remove_dir(dir);
}

}  // namespace
