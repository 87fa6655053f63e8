/*
 * Benchmarks of the simulator.
 *
 * BM_Medium/N: the radio medium alone with N scanning nodes in range of each other:
 * advertising events (and the reports they give) handled per second of real time.
 *
 * BM_Network/N: N whole nodes (private module copies), all in range, each scanning in
 * the background and sending one scheduler task a second: virtual seconds simulated per
 * real second ("vsec/s"), advertising events and delivered reports per real second.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "medium.h"
#include "runner.h"
#include "sim_test_util.h"

namespace {

using sim_test::MS;

void BM_Medium(benchmark::State &state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    sim::Medium m(n, 1);
    m.connect_all();
    uint64_t reports = 0;
    m.set_receiver([&reports](uint32_t, sim::Time, const sim_rx_t &) { reports++; });
    for (uint32_t i = 0; i < n; ++i)
        m.scan(i, 0, true, 0x20, 0x20);
    sim_adv_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.pdu_type = 0x2;
    ev.payload_len = 20;
    sim::Time t = MS;
    uint64_t events = 0;
    for (auto _ : state) {
        const uint32_t sender = static_cast<uint32_t>(events % n);
        ev.serial = static_cast<uint32_t>(events);
        ev.adv_addr[0] = static_cast<uint8_t>(sender);
        ev.pdu_count = 3;
        for (uint8_t c = 0; c < 3; ++c) {
            ev.pdus[c].start_ns = t + c * 500000u;
            ev.pdus[c].end_ns = t + c * 500000u + 336000u;
            ev.pdus[c].channel = static_cast<uint8_t>(37 + c);
        }
        /* The sender stops listening while it advertises, as its scheduler makes it. */
        m.scan(sender, t - 1, false, 0, 0);
        m.transmit(sender, ev);
        t += 2 * MS;
        m.run_until(t);
        m.scan(sender, t, true, 0x20, 0x20);
        events++;
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["reports/s"] = benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Medium)->Arg(10)->Arg(100);

void BM_Network(benchmark::State &state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    sim::RunnerOptions o;
    o.nodes = n;
    o.seed = 1;
    sim::Runner r(o);
    if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        return;
    }
    r.record(false);
    r.medium().connect_all();
    std::mt19937_64 rng(1);
    for (uint32_t i = 0; i < n; ++i)
        r.traffic(i, 1000, 10 + static_cast<uint32_t>(rng() % 1000),
                  sim_test::message(static_cast<uint8_t>(i), 0));
    r.run_for(1000 * MS); /* every node up and sending */
    const sim::MediumStats before = r.medium().stats();
    uint64_t seconds = 0;
    for (auto _ : state) {
        r.run_for(1000 * MS);
        seconds++;
    }
    const sim::MediumStats &after = r.medium().stats();
    state.counters["vsec/s"] = benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsRate);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(after.events - before.events), benchmark::Counter::kIsRate);
    state.counters["reports/s"] = benchmark::Counter(
        static_cast<double>(after.deliveries - before.deliveries), benchmark::Counter::kIsRate);
    state.counters["collided"] = static_cast<double>(after.collisions - before.collisions);
    r.stop();
}
BENCHMARK(BM_Network)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
