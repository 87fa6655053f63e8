/* Virtual-clock throughput: how much device time the host RTOS runs per second of real
 * time. */
#include <benchmark/benchmark.h>

#include "host_rtos.h"
#include "os/os_msg.h"
#include "os/os_timer.h"

using namespace host_rtos;

namespace {

uint64_t ticks;
void tick(void *) { ++ticks; }

/* The IV Update timer: a ten-minute reload timer over 96 hours (576 expiries). */
void BM_TenMinuteTimerOver96Hours(benchmark::State &state)
{
    for (auto _ : state) {
        reset();
        ticks = 0;
        void *t = nullptr;
        os_timer_create(&t, "iv", 0, 600000, true, tick);
        os_timer_start(&t);
        run_for(hours(96));
        if (ticks != 576)
            state.SkipWithError("wrong number of expiries");
    }
    state.counters["expiries_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 576, benchmark::Counter::kIsRate);
    state.counters["virtual_h_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 96, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TenMinuteTimerOver96Hours)->Unit(benchmark::kMicrosecond);

void *queue;
void drain(void *)
{
    uint32_t v;
    while (os_msg_recv(queue, &v, 0))
        benchmark::DoNotOptimize(v);
}
void post(void *)
{
    uint32_t v = 1;
    os_msg_send(queue, &v, 0);
}

/* A busy node: N timers of different periods each posting to a task's queue. */
void BM_TimersPostingToATask(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    uint64_t events = 0;
    for (auto _ : state) {
        reset();
        os_msg_queue_create(&queue, 64, sizeof(uint32_t));
        TaskHandle_t task = task_create("mesh", drain, nullptr, 1);
        task_bind_queue(task, queue);
        for (int i = 0; i < n; ++i) {
            void *t = nullptr;
            os_timer_create(&t, "p", static_cast<uint32_t>(i), 20 + 7 * static_cast<uint32_t>(i), true, post);
            os_timer_start(&t);
        }
        events += run_for(sec(60));
    }
    state.counters["runs_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimersPostingToATask)->Arg(4)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
