/* Software timer use from the RTOS's wrapping create and delete counters. */
#include "trace_fixture.h"

#include <cstdint>

#include "os/os_kernel.h"
#include "os/os_timer.h"
#include "os/system_trace/trace_timer.h"
#include "platform/plt_reg.h"

using namespace host_rtos;

namespace {

using TimerUse = TraceTest;

void expire(void *) {}

bool other_create_hook()
{
    return false;
}

BOOL_PATCH_FUNC our_hook()
{
    return reinterpret_cast<BOOL_PATCH_FUNC>(
        reinterpret_cast<void (*)(void)>(&trace_os_timer_create));
}

void set_counters(uint16_t created, uint16_t deleted)
{
    plt_reg_write32(TIMER_COUNTER_ADDR, static_cast<uint32_t>(created) |
                                            (static_cast<uint32_t>(deleted) << 16));
}

TEST_F(TimerUse, InitSetsTheMinimumAndInstallsTheHookOnce)
{
    timer_info.minimum_ever_remain_num = 3;
    EXPECT_TRUE(trace_timer_init());
    EXPECT_EQ(timer_info.minimum_ever_remain_num, 32u);
    EXPECT_EQ(patch_osif_os_timer_create, our_hook());

    /* A second call: false, the first hook stays. */
    EXPECT_FALSE(trace_timer_init());
    EXPECT_EQ(patch_osif_os_timer_create, our_hook());

    /* Someone else's hook stays too. */
    patch_osif_os_timer_create = other_create_hook;
    EXPECT_FALSE(trace_timer_init());
    EXPECT_EQ(patch_osif_os_timer_create, &other_create_hook);
}

TEST_F(TimerUse, UsedAndMinimumFromWrappingCounters)
{
    struct Case {
        uint16_t created, deleted;
        uint16_t used, minimum;
    };
    const Case cases[] = {
        {3, 0xFFFF, 4, 28},      /* delete count wrapped */
        {0, 0, 0, 32},
        {7, 7, 0, 32},
        {0x0010, 0xFFF8, 24, 8}, /* both near the wrap */
        {0x8000, 0x7FE0, 32, 0}, /* pool exhausted */
        {40, 0, 40, 0},          /* more than the pool: none left, never a wrapped count */
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(trace_timer_init() || patch_osif_os_timer_create == our_hook());
        set_counters(c.created, c.deleted);
        trace_timer();
        EXPECT_EQ(timer_info.curr_used_num, c.used) << c.created << "/" << c.deleted;
        EXPECT_EQ(timer_info.minimum_ever_remain_num, c.minimum) << c.created << "/" << c.deleted;
    }
}

TEST_F(TimerUse, MinimumOnlyEverGoesDown)
{
    trace_timer_init();
    set_counters(3, 0xFFFF); /* 4 in use */
    trace_timer();
    set_counters(3, 1); /* 2 in use */
    trace_timer();
    EXPECT_EQ(timer_info.curr_used_num, 2u);
    EXPECT_EQ(timer_info.minimum_ever_remain_num, 28u);
}

/* Timers created and deleted through the RTOS with its counters starting just below the
 * wrap: each creation lowers the minimum to what is left once it exists. */
TEST_F(TimerUse, MinimumAcrossCreationsWhileTheCountersWrap)
{
    set_counters(0xFFFE, 0xFFFE);
    ASSERT_TRUE(trace_timer_init());
    void *t[5] = {};
    for (void *&h : t)
        ASSERT_TRUE(os_timer_create(&h, "t", 0, 10, false, expire));
    EXPECT_EQ(timer_info.minimum_ever_remain_num, 27u); /* 31 - 4 at the fifth creation */
    EXPECT_TRUE(os_timer_delete(&t[0]));
    EXPECT_TRUE(os_timer_delete(&t[1]));
    EXPECT_EQ(plt_reg_read32(TIMER_COUNTER_ADDR), 0x00000003u); /* both counters wrapped */

    trace_timer();
    EXPECT_EQ(timer_info.curr_used_num, 3u);
    EXPECT_EQ(timer_info.minimum_ever_remain_num, 27u);
    EXPECT_EQ(timer_count(), 3u); /* the hook let every creation through */
}

TEST_F(TimerUse, ExhaustedPoolRecordsNoneLeft)
{
    ASSERT_TRUE(trace_timer_init());
    void *t[33] = {};
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(os_timer_create(&t[i], "t", 0, 10, false, expire)) << i;
    EXPECT_EQ(timer_info.minimum_ever_remain_num, 0u);
    /* The 33rd is refused by the RTOS after the hook saw 32 in use. */
    EXPECT_FALSE(os_timer_create(&t[32], "t", 0, 10, false, expire));
    EXPECT_EQ(timer_info.minimum_ever_remain_num, 0u);
    trace_timer();
    EXPECT_EQ(timer_info.curr_used_num, 32u);
    EXPECT_EQ(timer_info.minimum_ever_remain_num, 0u);
}

TEST_F(TimerUse, HookAlwaysLetsTheCreationGoOn)
{
    bool ret = true;
    void *h = nullptr;
    EXPECT_FALSE(trace_os_timer_create(&h, "x", 1, 2, true, expire, &ret));
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(ret); /* the RTOS's result word is not touched */
}

TEST_F(TimerUse, CountersAreReadAsOneWordAtTheirFixedAddress)
{
    trace_timer_init();
    set_counters(9, 4);
    sim_bus::clear_accesses();
    sim_bus::record(true);
    trace_timer();
    sim_bus::record(false);
    ASSERT_EQ(sim_bus::accesses().size(), 1u);
    const sim_bus::Access &a = sim_bus::accesses()[0];
    EXPECT_FALSE(a.write);
    EXPECT_EQ(a.addr, 0x00200E54u);
    EXPECT_EQ(a.width, 4u);
    EXPECT_EQ(timer_info.curr_used_num, 5u);
}

}  // namespace
