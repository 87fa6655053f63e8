#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_rtos.h"
#include "os/os_timer.h"
#include "sim_bus.h"

using namespace host_rtos;

namespace {

struct Fire {
    uint32_t id;
    Time at;
    bool operator==(const Fire &o) const { return id == o.id && at == o.at; }
};
std::ostream &operator<<(std::ostream &o, const Fire &f) { return o << "{" << f.id << "@" << f.at / ms(1) << "ms}"; }

std::vector<Fire> fires;

void record(void *h)
{
    uint32_t id = 0;
    os_timer_id_get(&h, &id);
    fires.push_back({id, now()});
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_bus::reset();
        reset();
        fires.clear();
    }
    void *make(uint32_t id, uint32_t period_ms, bool reload)
    {
        void *h = nullptr;
        EXPECT_TRUE(os_timer_create(&h, "t", id, period_ms, reload, record));
        return h;
    }
};

TEST_F(Timers, OneShotFiresOnceAtItsTime)
{
    void *t = make(1, 300, false);
    EXPECT_TRUE(os_timer_start(&t));
    run_for(sec(10));
    EXPECT_EQ(fires, (std::vector<Fire>{{1, ms(300)}}));
    uint32_t state = 99;
    EXPECT_TRUE(os_timer_state_get(&t, &state));
    EXPECT_EQ(state, 0u);
}

TEST_F(Timers, ReloadKeepsItsCadence)
{
    void *t = make(2, 250, true);
    os_timer_start(&t);
    run_for(ms(1000));
    EXPECT_EQ(fires, (std::vector<Fire>{{2, ms(250)}, {2, ms(500)}, {2, ms(750)}, {2, ms(1000)}}));
    uint32_t state = 0;
    os_timer_state_get(&t, &state);
    EXPECT_NE(state, 0u);
}

TEST_F(Timers, StoppedTimerNeverFires)
{
    void *t = make(3, 100, true);
    os_timer_start(&t);
    run_for(ms(150));
    EXPECT_TRUE(os_timer_stop(&t));
    run_for(sec(5));
    EXPECT_EQ(fires.size(), 1u);
}

TEST_F(Timers, DeletedTimerNeverFiresAndItsHandleIsRefused)
{
    void *t = make(4, 100, false);
    os_timer_start(&t);
    void *copy = t;
    EXPECT_TRUE(os_timer_delete(&t));
    run_for(sec(1));
    EXPECT_TRUE(fires.empty());
    uint32_t state = 7;
    EXPECT_FALSE(os_timer_state_get(&copy, &state));
    EXPECT_FALSE(os_timer_start(&copy));
    EXPECT_EQ(timer_count(), 0u);
}

TEST_F(Timers, RestartWithNewPeriodFiresOnceAtTheNewTime)
{
    void *t = make(5, 1000, false);
    os_timer_start(&t);
    run_for(ms(600));
    EXPECT_TRUE(os_timer_restart(&t, 2000));
    run_for(sec(10));
    EXPECT_EQ(fires, (std::vector<Fire>{{5, ms(2600)}}));
}

TEST_F(Timers, StartingARunningTimerCountsFromNow)
{
    void *t = make(6, 500, false);
    os_timer_start(&t);
    run_for(ms(400));
    os_timer_start(&t);
    run_for(sec(2));
    EXPECT_EQ(fires, (std::vector<Fire>{{6, ms(900)}}));
}

TEST_F(Timers, SameTimeFiresInTheOrderTheyWereStarted)
{
    void *a = make(10, 100, false), *b = make(11, 100, false), *c = make(12, 50, false);
    os_timer_start(&b);
    os_timer_start(&a);
    run_for(ms(50)); /* c starts at 50 and is due at 100 too */
    os_timer_start(&c);
    run_for(ms(100));
    EXPECT_EQ(fires, (std::vector<Fire>{{11, ms(100)}, {10, ms(100)}, {12, ms(100)}}));
}

TEST_F(Timers, RunsAreReproducible)
{
    auto scenario = [] {
        reset();
        fires.clear();
        std::vector<void *> ts;
        for (uint32_t i = 0; i < 10; ++i) {
            void *h = nullptr;
            os_timer_create(&h, "r", i, 70 + 13 * i, i % 2 == 0, record);
            os_timer_start(&h);
            ts.push_back(h);
        }
        run_for(sec(3));
        return fires;
    };
    auto first = scenario();
    auto second = scenario();
    EXPECT_GT(first.size(), 50u);
    EXPECT_EQ(first, second);
}

TEST_F(Timers, CreationRefusals)
{
    void *h = nullptr;
    EXPECT_FALSE(os_timer_create(&h, "zero", 1, 0, false, record));
    EXPECT_FALSE(os_timer_create(&h, "nocb", 1, 10, false, nullptr));
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(os_timer_restart(&h, 10));
    /* The pool holds 32 timers. */
    std::vector<void *> all(32, nullptr);
    for (auto &t : all)
        ASSERT_TRUE(os_timer_create(&t, "p", 0, 10, false, record));
    void *extra = nullptr;
    EXPECT_FALSE(os_timer_create(&extra, "p", 0, 10, false, record));
    EXPECT_EQ(extra, nullptr);
    os_timer_delete(&all[0]);
    EXPECT_TRUE(os_timer_create(&extra, "p", 0, 10, false, record));
}

/* A callback may stop, restart or delete its own timer. */
void *self_timer;
int self_count;
void self_stopper(void *h)
{
    ++self_count;
    if (self_count == 2)
        os_timer_stop(&h);
}
void self_restarter(void *h)
{
    ++self_count;
    if (self_count == 1)
        os_timer_restart(&h, 1000);
}
void self_deleter(void *h)
{
    ++self_count;
    os_timer_delete(&h);
    self_timer = nullptr;
}

TEST_F(Timers, CallbackControlsItsOwnTimer)
{
    self_count = 0;
    os_timer_create(&self_timer, "s", 0, 100, true, self_stopper);
    os_timer_start(&self_timer);
    run_for(sec(2));
    EXPECT_EQ(self_count, 2);

    reset();
    self_count = 0;
    os_timer_create(&self_timer, "s", 0, 100, true, self_restarter);
    os_timer_start(&self_timer);
    run_for(ms(1100)); /* 100, then 1100 */
    EXPECT_EQ(self_count, 2);

    reset();
    self_count = 0;
    os_timer_create(&self_timer, "s", 0, 100, true, self_deleter);
    os_timer_start(&self_timer);
    run_for(sec(2));
    EXPECT_EQ(self_count, 1);
    EXPECT_EQ(timer_count(), 0u);
}

int iv_ticks;
void iv_tick(void *) { ++iv_ticks; }

TEST_F(Timers, TenMinuteReloadTimerAcross96Hours)
{
    iv_ticks = 0;
    void *t = nullptr;
    ASSERT_TRUE(os_timer_create(&t, "iv", 0, 600000, true, iv_tick));
    os_timer_start(&t);
    run_for(hours(96));
    EXPECT_EQ(iv_ticks, 576);
    EXPECT_EQ(now(), hours(96));
}

}  // namespace
