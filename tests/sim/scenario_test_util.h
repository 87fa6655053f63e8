/* A meshsim scenario run in a test: the scenario's nodes and links, its roles,
 * provisioning, configuration and events; the test sends the messages. */
#ifndef SCENARIO_TEST_UTIL_H
#define SCENARIO_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runner.h"
#include "scenario.h"
#include "scenario_run.h"
#include "sim_test_util.h"

namespace sim_test {

/* A scenario run as meshsim runs one: links from the positions, the scenario's nodes,
 * roles, configuration and events; the test sends the messages. */
struct ScenarioRunner {
    sim::Scenario s;
    std::unique_ptr<sim::Runner> r;
    std::unique_ptr<sim::ScenarioRun> run;
    std::vector<std::string> lines;
    std::map<uint8_t, std::set<uint32_t>> got; /* receivers by message tag */

    /* images: the node image of each node as meshsim picks it (provisioner and device
     * images for provisioning), or the default one when empty. */
    explicit ScenarioRunner(const std::string &json, const std::string &provisioner_image = "",
                            const std::string &device_image = "")
    {
        s = sim::default_scenario();
        std::string err;
        EXPECT_TRUE(sim::parse_scenario(json, "t.json", s, err)) << err;
        sim::RunnerOptions o;
        o.nodes = static_cast<uint32_t>(s.nodes.size());
        o.seed = s.seed;
        o.adv_delay_max_us = s.adv_delay_ms * 1000u;
        for (uint32_t i = 0; i < o.nodes && !provisioner_image.empty(); ++i) {
            o.node_modules.resize(o.nodes);
            if (s.nodes[i].role == sim::Role::provisioner)
                o.node_modules[i] = provisioner_image;
            else if (sim::prov_device_of(s, i) != nullptr)
                o.node_modules[i] = device_image;
        }
        r = std::make_unique<sim::Runner>(o);
        EXPECT_TRUE(r->ok()) << r->error();
        r->record(false);
        for (uint32_t a = 0; a < o.nodes; ++a)
            for (uint32_t b = a + 1; b < o.nodes; ++b) {
                const double d = std::hypot(s.nodes[a].x - s.nodes[b].x, s.nodes[a].y - s.nodes[b].y);
                if (sim::linked(s, d))
                    r->medium().connect(a, b, static_cast<int8_t>(std::lround(sim::rssi_at(s, d))));
            }
        r->on_access([this](const sim::AccessRx &rx) {
            if (rx.payload.size() >= 4 && rx.payload[0] == 0xC1)
                got[rx.payload[3]].insert(rx.node);
        });
        run = std::make_unique<sim::ScenarioRun>(
            *r, s, [this](sim::Time, const char *word, const std::string &text) {
                lines.push_back(std::string(word) + " " + text);
            });
        run->start();
    }

    ~ScenarioRunner()
    {
        if (r != nullptr) {
            EXPECT_EQ(r->stop(), 0u);
        }
    }

    void until(sim::Time t)
    {
        while (r->now() < t) {
            sim::Time next = std::min(t, r->now() + 50 * MS);
            next = std::min(next, std::max(r->now(), run->next_due()));
            r->run_until(next);
            run->step();
        }
    }

    /* Sends a tagged message and gives it two seconds. */
    int send(uint32_t from, uint16_t dst, uint8_t tag, size_t size = 8)
    {
        std::vector<uint8_t> p(size, tag);
        p[0] = 0xC1;
        p[1] = 0x5D;
        p[2] = 0x00;
        p[3] = tag;
        const int cause = r->access_send(from, dst, s.ttl, p);
        until(r->now() + 2000 * MS);
        return cause;
    }

    size_t count(const std::string &part) const
    {
        size_t n = 0;
        for (const std::string &l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }

    std::string timeline() const
    {
        std::string t;
        for (const std::string &l : lines)
            t += l + "\n";
        return t;
    }
};

}  // namespace sim_test

#endif
