/* The statistics of meshsim sweep: Student's t quantiles, the confidence interval of a
 * mean, and the figures read from a run's JSON summary. */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include <cjson/cJSON.h>

#include "sweep.h"

namespace {

TEST(Sweep, TQuantilesMatchTheTable)
{
    /* Two-sided 95 % quantiles of Student's t (published tables). */
    const struct {
        size_t df;
        double t;
    } cases[] = {{1, 12.706}, {2, 4.303}, {4, 2.776}, {9, 2.262}, {30, 2.042},
                 {40, 2.021}, {60, 2.000}, {120, 1.980}, {100000, 1.960}};
    for (const auto &c : cases)
        EXPECT_NEAR(sim::t95(c.df), c.t, 0.0015) << "df " << c.df;
    /* Decreasing towards the normal quantile. */
    for (size_t df = 1; df < 200; ++df)
        EXPECT_GT(sim::t95(df), sim::t95(df + 1)) << "df " << df;
}

TEST(Sweep, ConfidenceIntervalOfTheMean)
{
    /* Mean 5, sample variance 32/7; half width t(7) * s / sqrt(8). */
    const sim::FigureStats s = sim::summarize({2, 4, 4, 4, 5, 5, 7, 9});
    EXPECT_EQ(s.n, 8u);
    EXPECT_DOUBLE_EQ(s.mean, 5.0);
    EXPECT_NEAR(s.stddev, 2.13809, 1e-5);
    EXPECT_NEAR(s.ci_low, 5.0 - 2.365 * 2.13809 / std::sqrt(8.0), 1e-4);
    EXPECT_NEAR(s.ci_high, 5.0 + 2.365 * 2.13809 / std::sqrt(8.0), 1e-4);
    EXPECT_EQ(s.min, 2.0);
    EXPECT_EQ(s.max, 9.0);

    /* One value: no spread, the interval is the value; none: all zero. */
    const sim::FigureStats one = sim::summarize({0.75});
    EXPECT_EQ(one.n, 1u);
    EXPECT_EQ(one.mean, 0.75);
    EXPECT_EQ(one.stddev, 0.0);
    EXPECT_EQ(one.ci_low, 0.75);
    EXPECT_EQ(one.ci_high, 0.75);
    EXPECT_EQ(sim::summarize({}).n, 0u);

    /* Equal values: a zero-width interval. */
    const sim::FigureStats same = sim::summarize({3, 3, 3});
    EXPECT_EQ(same.ci_low, 3.0);
    EXPECT_EQ(same.ci_high, 3.0);
}

TEST(Sweep, FiguresOfARunSummary)
{
    const char *text = R"({
        "scenario": "x", "seed": 4, "real_s": 0.5, "stopped_early": false,
        "messages": {"sent": 10, "delivered": 18, "delivery_ratio": 0.9},
        "latency_ms": {"p50": 12.5, "max": 40},
        "hops": {"1": 8, "3": 10},
        "medium": {"collisions": 7},
        "nodes": [
            {"node": 0, "device_address": "c0:00:00:00:00:01", "relayed": 2, "duty_cycle": 0.01,
             "airtime_ms": 5, "network_pdus_sent": 3, "collisions": 1},
            {"node": 1, "device_address": "c0:00:00:00:00:02", "relayed": 6, "duty_cycle": 0.03,
             "airtime_ms": 9, "network_pdus_sent": 5, "collisions": 0}
        ]})";
    cJSON *root = cJSON_Parse(text);
    ASSERT_NE(root, nullptr);
    const std::map<std::string, double> f = sim::run_figures(root);
    cJSON_Delete(root);
    const std::map<std::string, double> want = {
        {"messages.sent", 10},         {"messages.delivered", 18},
        {"messages.delivery_ratio", 0.9}, {"latency_ms.p50", 12.5},
        {"latency_ms.max", 40},        {"hops.1", 8},
        {"hops.3", 10},                {"medium.collisions", 7},
        {"nodes.relayed_mean", 4},     {"nodes.relayed_max", 6},
        {"nodes.duty_cycle_mean", 0.02}, {"nodes.duty_cycle_max", 0.03},
        {"nodes.airtime_ms_mean", 7},  {"nodes.airtime_ms_max", 9},
        {"nodes.network_pdus_sent_mean", 4}, {"nodes.network_pdus_sent_max", 5},
        {"nodes.collisions_mean", 0.5}, {"nodes.collisions_max", 1},
    };
    ASSERT_EQ(f.size(), want.size());
    for (const auto &kv : want) {
        auto it = f.find(kv.first);
        ASSERT_NE(it, f.end()) << kv.first;
        EXPECT_DOUBLE_EQ(it->second, kv.second) << kv.first;
    }
    /* The seed and the real time are not figures of the scenario. */
    EXPECT_EQ(f.count("seed"), 0u);
    EXPECT_EQ(f.count("real_s"), 0u);
}

}  // namespace
