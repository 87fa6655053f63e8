/* Whole nodes (each a private copy of the node module) over the medium: who hears a
 * node's advertisement and when, collisions between nodes, private module state,
 * reproducibility from the seed. */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runner.h"
#include "sim_test_util.h"

namespace {

using sim::Runner;
using sim::RunnerOptions;
using sim::Time;
using sim_test::MS;

// Collects each node that got a bearer reception whose fifth data byte (index 4) equals sender;
// data of four bytes or fewer is skipped, and the set counts a node once however many PDUs it
// heard.
std::set<uint32_t> receivers_of(const Runner &r, uint8_t sender)
{
    std::set<uint32_t> s;
    for (const sim::BearerRx &rx : r.bearer_rx())
        if (rx.data.size() > 4 && rx.data[4] == sender)
            s.insert(rx.node);
    return s;
}

/* Ten nodes: node 0 reaches 1-6, 8 and 9; 7 is out of its range; 8 does not scan. */
struct TenNodes : ::testing::Test {
    // The runner is built here and checked in SetUp, where ASSERT_TRUE can end the test if it did
    // not load.
    TenNodes()
    {
        RunnerOptions o;
        o.nodes = 10;
        o.seed = 42;
        runner = std::make_unique<Runner>(o);
    }
    void SetUp() override
    {
        ASSERT_TRUE(runner->ok()) << runner->error();
        Runner &r = *runner;
        r.medium().record_air(true);
        r.medium().record_deliveries(true);
        // Each link's RSSI encodes the receiver, for example node 9 at -49, so the test body can
        // check each reception against its own link; node 7 gets no link and so is out of range.
        for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u})
            r.medium().connect(0, n, static_cast<int8_t>(-40 - int(n)));
        // Node 8 stops scanning only after the nodes have run for 5 ms, and the extra 5 ms lets
        // that settle, so each test body starts at 10 ms with node 8 silent.
        r.run_until(5 * MS);
        r.scan(8, false);
        r.run_for(5 * MS);
    }
    std::unique_ptr<Runner> runner;
};

TEST_F(TenNodes, AdvertisementIsHeardByExactlyTheScanningNodesInRangeAtTheEndOfItsFirstPdu)
{
    Runner &r = *runner;
    const Time t0 = r.now();
    r.send(0, sim_test::message(0, 1));
    r.run_for(100 * MS);

    /* On air: one event of three PDUs from node 0, started after the background scan
     * stopped (1 ms), the parameters were loaded (1 ms) and the event was asked for (1 ms). */
    ASSERT_EQ(r.medium().air().size(), 3u);
    const Time start = t0 + 3 * MS;
    // Receivers are expected to deliver at the end of the first PDU, not the last, so this is the
    // time every reception is checked against.
    const Time first_end = start + sim_test::air_ns(sim_test::message(0, 1).adv_len);
    EXPECT_EQ(r.medium().air()[0].start, start);
    EXPECT_EQ(r.medium().air()[0].end, first_end);
    for (const sim::AirRecord &a : r.medium().air())
        EXPECT_EQ(a.sender, 0u);

    // Node 8 is linked but not scanning and node 7 is not linked, so seven receivers remain.
    EXPECT_EQ(receivers_of(r, 0), (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 9}));
    // Seven receptions for seven receivers shows that the second and third PDUs of the event were
    // not delivered again.
    ASSERT_EQ(r.bearer_rx().size(), 7u); /* once each */
    const sim_send_t msg = sim_test::message(0, 1);
    uint8_t addr0[6];
    Runner::address_of(0, addr0);
    for (const sim::BearerRx &rx : r.bearer_rx()) {
        SCOPED_TRACE(rx.node);
        EXPECT_EQ(rx.at, first_end);
        EXPECT_EQ(rx.data, std::vector<uint8_t>(msg.adv_data, msg.adv_data + msg.adv_len));
        EXPECT_EQ(std::vector<uint8_t>(rx.addr, rx.addr + 6), std::vector<uint8_t>(addr0, addr0 + 6));
        EXPECT_EQ(rx.adv_type, 3); /* non-connectable */
        EXPECT_EQ(rx.rssi, -40 - int(rx.node));
    }
    /* Out of range and not scanning: the controllers saw nothing at all. */
    for (uint32_t n : {7u, 8u}) {
        // rx_dropped also being zero shows the frames never reached these controllers, rather than
        // arriving and being filtered.
        EXPECT_EQ(r.stats(n).bearer_rx, 0u);
        EXPECT_EQ(r.stats(n).rx_dropped, 0u);
    }
    ASSERT_EQ(r.sent().size(), 1u);
    EXPECT_EQ(r.sent()[0].node, 0u);
    // The sender reports completion only when its third PDU ends on air, not when the first is
    // heard.
    EXPECT_EQ(r.sent()[0].at, r.medium().air()[2].end);
    EXPECT_EQ(r.stop(), 0u);
}

TEST_F(TenNodes, SimultaneousAdvertisementsCollideWhereBothAreInRange)
{
    Runner &r = *runner;
    // Node 5 gets links to 4 and 6, which node 0 also reaches, and to 7, which only 5 reaches.
    r.medium().connect(5, 4);
    r.medium().connect(5, 6);
    r.medium().connect(5, 7);
    r.send(0, sim_test::message(0, 1));
    r.send(5, sim_test::message(5, 1));
    r.run_for(100 * MS);
    ASSERT_EQ(r.medium().air().size(), 6u);
    // Equal start times make every PDU of one event overlap the matching PDU of the other.
    EXPECT_EQ(r.medium().air()[0].start, r.medium().air()[1].start);
    /* 4 and 6 are reached by both and hear neither; 7 only by 5. */
    EXPECT_EQ(receivers_of(r, 0), (std::set<uint32_t>{1, 2, 3, 9}));
    EXPECT_EQ(receivers_of(r, 5), (std::set<uint32_t>{7}));
    // One collision per lost sender at each receiver: nodes 4 and 6 each lose both senders, 2 x 2
    // = 4.
    EXPECT_EQ(r.medium().stats().collisions, 4u);
    /* Both still complete: a sender does not know. */
    EXPECT_EQ(r.sent().size(), 2u);
}

TEST_F(TenNodes, RepeatedTaskIsHeardAtEachRepetition)
{
    Runner &r = *runner;
    sim_send_t m = sim_test::message(0, 7);
    // With two retransmissions the task goes out 3 times, 30 apart, so 3 events of 3 PDUs give the
    // 9 air records.
    m.retrans_count = 2;
    m.retrans_interval = 30;
    r.send(0, m);
    r.run_for(300 * MS);
    ASSERT_EQ(r.medium().air().size(), 9u);
    for (uint32_t n : {1u, 2u, 9u}) {
        std::vector<Time> at;
        for (const sim::BearerRx &rx : r.bearer_rx())
            if (rx.node == n)
                at.push_back(rx.at);
        ASSERT_EQ(at.size(), 3u) << n;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(at[i], r.medium().air()[3 * i].end);
    }
}

/* More nodes than the loader's separate namespaces allow, each with its own scheduler
 * and counters: node i sends i % 10 tasks at once (a burst the pool of ten holds) and
 * reports exactly that many. */
TEST(NodeCopies, EveryNodeKeepsItsOwnModuleState)
{
    RunnerOptions o;
    o.nodes = 20;
    // Background scanning is off so nothing but the sent tasks reaches the medium.
    o.bg_scan = false;
    Runner r(o);
    ASSERT_TRUE(r.ok()) << r.error();
    // Node 19 sends 9 tasks, node 13 sends 3, and nodes 0 and 10 send none, so any state shared
    // between copies would show up as a wrong count.
    for (uint32_t i = 0; i < o.nodes; ++i)
        for (uint32_t k = 0; k < i % 10; ++k)
            r.send(i, sim_test::message(static_cast<uint8_t>(i), static_cast<uint8_t>(k)));
    r.run_for(2000 * MS);
    for (uint32_t i = 0; i < o.nodes; ++i) {
        const sim_node_stats_t s = r.stats(i);
        EXPECT_EQ(s.submitted, i % 10) << i;
        EXPECT_EQ(s.completed, i % 10) << i;
        EXPECT_EQ(s.adv_events, i % 10) << i;
        // Each node runs its mesh layer once, even one that sends nothing.
        EXPECT_EQ(s.mesh_run, 1u) << i;
        EXPECT_EQ(s.no_task, 0u);
    }
    EXPECT_EQ(r.stop(), 0u);
}

TEST(NodeCopies, ModuleExportsOnlyItsEntry)
{
    // RTLD_LOCAL keeps the module's symbols out of the global namespace, so only dlsym on this
    // handle can find them.
    void *h = dlopen(sim::NodeLoader::default_module().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "sim_node_bind"), nullptr);
    for (const char *internal : {"gap_sched_try", "gap_scheduler", "mesh_node", "gap_device_state",
                                 "le_scan_start", "os_timer_create"})
        EXPECT_EQ(dlsym(h, internal), nullptr) << internal;
    sim_node_api_t api;
    auto bind = reinterpret_cast<sim_node_bind_fn>(dlsym(h, "sim_node_bind"));
    ASSERT_NE(bind, nullptr);
    // A version one above the current one is refused with -1; the current one is accepted and
    // fills api.
    EXPECT_EQ(bind(SIM_NODE_ABI_VERSION + 1, &api), -1);
    EXPECT_EQ(bind(SIM_NODE_ABI_VERSION, &api), 0);
    dlclose(h);
}

TEST(NodeCopies, MissingModuleIsReported)
{
    RunnerOptions o;
    o.nodes = 2;
    o.module = "/nonexistent/libsim_node.so";
    Runner r(o);
    EXPECT_FALSE(r.ok());
    // Failure shows through ok() and the text of error(), not through an exception from the
    // constructor.
    EXPECT_NE(r.error().find("cannot read the node module"), std::string::npos) << r.error();
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything a run yields that two runs are compared on with ==: the capture file's bytes, each
// reception as (time, node, data), and the medium's counters.
struct Outcome {
    std::vector<uint8_t> capture;
    std::vector<std::tuple<Time, uint32_t, std::vector<uint8_t>>> receptions;
    sim::MediumStats stats;
};

Outcome run_scenario(uint64_t seed, const std::string &path)
{
    Outcome out;
    sim_test::Scenario s = sim_test::line_scenario(seed, 10, 2, 0.2, 100);
    // The capture is opened before the run and closed before slurp reads it back.
    s.runner->open_capture(path);
    s.runner->run_until(3000 * MS);
    s.runner->close_capture();
    out.capture = slurp(path);
    for (const sim::BearerRx &rx : s.runner->bearer_rx())
        out.receptions.emplace_back(rx.at, rx.node, rx.data);
    out.stats = s.runner->medium().stats();
    EXPECT_EQ(s.runner->stop(), 0u);
    return out;
}

TEST(Reproducibility, SameSeedGivesTheSameCaptureByteForByte)
{
    const std::string dir = sim_test::temp_dir();
    const Outcome a = run_scenario(99, dir + "/a.pcap");
    const Outcome b = run_scenario(99, dir + "/b.pcap");
    const Outcome c = run_scenario(100, dir + "/c.pcap");
    // A lower bound of 12024 bytes keeps two empty or near-empty captures from passing as equal.
    ASSERT_GT(a.capture.size(), 24u + 100u * 3u * 40u);
    EXPECT_EQ(a.capture, b.capture);
    EXPECT_EQ(a.receptions, b.receptions);
    // The run with another seed must differ, so the equalities above are not because the seed is
    // ignored.
    EXPECT_NE(a.capture, c.capture);
    EXPECT_NE(a.receptions, c.receptions);
    // Some loss must have happened, so the random loss decisions took part in what was reproduced.
    EXPECT_GT(a.stats.lost, 0u);
    sim_test::remove_dir(dir);
}

}  // namespace
