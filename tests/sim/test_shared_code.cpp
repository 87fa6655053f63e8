/* One loaded copy of the node code with each node's data swapped in runs the nodes
 * exactly as private copies do, whatever the runner is asked between its steps (reports
 * for a node wait for its next turn there; a call into the node must see them first). */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runner.h"
#include "sim_test_util.h"

namespace {

using sim_test::MS;

/* What a run leaves: every report a node's bearer took, every completed task, every
 * delivery on the medium, node by node figures. */
struct Trace {
    std::vector<std::string> rows;
    uint64_t steps = 0;
};

/* Between steps of `step_ms` the runner is asked what `poke` does. */
using Poke = std::function<void(sim::Runner &, uint32_t step)>;

Trace run(bool shared, uint32_t nodes, uint32_t step_ms, uint32_t steps, const Poke &poke)
{
    sim::RunnerOptions o;
    o.nodes = nodes;
    o.seed = 11;
    o.share_code = shared;
    o.adv_delay_max_us = 10000;
    sim::Runner r(o);
    EXPECT_TRUE(r.ok()) << r.error();
    Trace t;
    if (!r.ok())
        return t;
    r.medium().record_deliveries(true);
    /* A line, each node hearing two to either side, some links losing PDUs. */
    for (uint32_t a = 0; a < nodes; ++a)
        for (uint32_t b = a + 1; b < nodes && b - a <= 2; ++b)
            r.medium().connect(a, b, static_cast<int8_t>(-40 - 10 * int(b - a)), (a % 3) * 0.1);
    std::mt19937_64 rng(5);
    for (uint32_t i = 0; i < nodes; ++i)
        r.traffic(i, 60, 5 + static_cast<uint32_t>(rng() % 60),
                  sim_test::message(static_cast<uint8_t>(i), 0));
    for (uint32_t s = 0; s < steps; ++s) {
        r.run_for(step_ms * MS);
        if (poke)
            poke(r, s);
    }
    for (const sim::BearerRx &rx : r.bearer_rx())
        t.rows.push_back("rx " + std::to_string(rx.at) + " " + std::to_string(rx.node) + " " +
                         std::to_string(rx.rssi) + " " +
                         std::string(rx.data.begin(), rx.data.end()));
    for (const sim::SentTask &st : r.sent())
        t.rows.push_back("sent " + std::to_string(st.at) + " " + std::to_string(st.node) + " " +
                         std::to_string(st.cb_data) + " " + std::to_string(st.stat));
    for (const sim::Delivery &d : r.medium().deliveries())
        t.rows.push_back("air " + std::to_string(d.at) + " " + std::to_string(d.sender) + " " +
                         std::to_string(d.receiver) + " " + std::to_string(d.pdu));
    for (uint32_t i = 0; i < nodes; ++i) {
        const sim_node_stats_t st = r.stats(i);
        t.rows.push_back("node " + std::to_string(i) + " " + std::to_string(st.submitted) + " " +
                         std::to_string(st.completed) + " " + std::to_string(st.bearer_rx) + " " +
                         std::to_string(st.adv_events) + " " + std::to_string(st.rx_dropped));
    }
    t.steps = r.node_steps();
    r.stop();
    return t;
}

TEST(SharedCode, SameRunAsPrivateCopiesWhateverIsAskedBetweenSteps)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "shared node code gives back only one node's memory at exit";
#endif
    struct Case {
        const char *name;
        uint32_t step_ms;
        Poke poke;
    };
    const std::vector<Case> cases = {
        {"left alone", 500, nullptr},
        /* Queries call into nodes that may have reports waiting. */
        {"queried", 7,
         [](sim::Runner &r, uint32_t s) { (void)r.stats(s % r.nodes()); }},
        {"sent from outside", 13,
         [](sim::Runner &r, uint32_t s) {
             r.send((s * 3) % r.nodes(), sim_test::message(static_cast<uint8_t>(s), 1));
         }},
        {"scanning switched", 11,
         [](sim::Runner &r, uint32_t s) { r.scan((s / 2) % r.nodes(), s % 2 == 1); }},
        {"power cycled", 97,
         [](sim::Runner &r, uint32_t s) {
             if (s % 3 == 0)
                 (void)r.power_off(s % r.nodes());
             else if (s % 3 == 1)
                 (void)r.power_on((s - 1) % r.nodes());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t steps = 3000 / c.step_ms;
        const Trace shared = run(true, 8, c.step_ms, steps, c.poke);
        const Trace private_copies = run(false, 8, c.step_ms, steps, c.poke);
        /* Something happened, and the same. */
        ASSERT_GT(shared.rows.size(), 100u);
        EXPECT_EQ(shared.steps, private_copies.steps);
        ASSERT_EQ(shared.rows.size(), private_copies.rows.size());
        for (size_t i = 0; i < shared.rows.size(); ++i)
            ASSERT_EQ(shared.rows[i], private_copies.rows[i]) << "row " << i;
    }
}

}  // namespace
