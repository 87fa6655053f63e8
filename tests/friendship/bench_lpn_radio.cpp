/*
 * Radio use of a low power node on the virtual clock: the share of an hour that its
 * radio is on (advertising events plus receiver on) with a friend answering every poll,
 * for poll intervals of 1 s, 10 s and 100 s, next to a node that scans all the time.
 * The figures come from the simulated controller's records of a node running the real
 * GAP scheduler and the low power role, so they are the same on every run; the time per
 * iteration is only the cost of simulating the hour.
 *
 * Counters: radio_on_pct (transmit + receive as a share of the hour, in percent),
 * tx_ms and rx_ms (their parts), polls.
 */
#include <benchmark/benchmark.h>

#include "lpn_radio.h"

namespace {

void report(benchmark::State &state, const lpn_radio::Usage &u)
{
    state.counters["radio_on_pct"] = 100.0 * u.share();
    state.counters["tx_ms"] = double(u.tx_ns) / 1e6;
    state.counters["rx_ms"] = double(u.rx_ns) / 1e6;
    state.counters["polls"] = double(u.polls);
}

void run(benchmark::State &state, const lpn_radio::Options &o)
{
    lpn_radio::Usage u;
    for (auto _ : state) {
        if (!lpn_radio::start(o)) {
            state.SkipWithError("the node did not come up");
            lpn_radio::stop();
            return;
        }
        const host_rtos::Time t0 = host_rtos::now();
        host_rtos::run_for(host_rtos::hours(1));
        u = lpn_radio::usage(t0, host_rtos::now());
        if (!lpn_radio::stop().empty()) {
            state.SkipWithError("heap blocks left");
            return;
        }
    }
    report(state, u);
}

/* Argument: the poll interval in units of 100 ms. */
void BM_LpnRadioOnShare(benchmark::State &state)
{
    lpn_radio::Options o;
    o.poll_interval = uint32_t(state.range(0));
    run(state, o);
}
BENCHMARK(BM_LpnRadioOnShare)->ArgName("poll_100ms")->Arg(10)->Arg(100)->Arg(1000)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ScanningNodeRadioOnShare(benchmark::State &state)
{
    lpn_radio::Options o;
    o.lpn = false;
    run(state, o);
}
BENCHMARK(BM_ScanningNodeRadioOnShare)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
