/*
 * Checks plt_time_diff on a table of readings and checks the time sources driven by the virtual
 * clock. The microsecond counter is 26 bits wide at 40 MHz and wraps after 1677721 µs, while the
 * millisecond clock is 32 bits wide. A difference carries the kUs flag when it is given in
 * microseconds; without the flag it is in milliseconds.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "platform_fixture.h"
#include "platform_os.h"

namespace {

// The flag bit is set in a plt_time_diff result that counts microseconds rather than milliseconds.
constexpr uint32_t kUs = PLT_TIME_DIFF_US_FLAG;

struct DiffCase {
    const char *name;
    uint32_t begin_ms, begin_us, end_ms, end_us;
    uint32_t expected;
    // Lets gtest print a failing case by its name.
    friend std::ostream &operator<<(std::ostream &o, const DiffCase &c) { return o << c.name; }
};

class TimeDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(TimeDiff, Answers)
{
    const DiffCase &c = GetParam();
    // The result is also printed in hex, so the flag bit stays readable.
    EXPECT_EQ(plt_time_diff(c.begin_ms, c.begin_us, c.end_ms, c.end_us), c.expected)
        << std::hex << "got 0x" << plt_time_diff(c.begin_ms, c.begin_us, c.end_ms, c.end_us);
}

// Worked cases: us_wrap gives 500 + 1677721 - 1677000 = 1221 µs. In ms_wrap, 0x10 - 0xFFFFFFF0
// wraps to 32 ms, answered as 33000 - 1000 = 32000 µs. In ms_wrap_large the difference is 0x710
// ms, which is above 1600, so it comes back in milliseconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeDiff,
    ::testing::Values(
        /* At exactly 1600 ms the answer is still in microseconds. */
        DiffCase{"ms_1600_in_us", 1000, 100, 2600, 1600100, kUs | 1600000},
        DiffCase{"ms_1601_in_ms", 1000, 5, 2601, 7, 1601},
        DiffCase{"large_ms", 0, 0, 3600000, 0, 3600000},
        /* Equal readings: a full counter period, not zero. */
        DiffCase{"equal_us_same_ms", 500, 1234, 500, 1234, kUs | 1677721},
        DiffCase{"equal_us_within_1600", 500, 1234, 1500, 1234, kUs | 1677721},
        DiffCase{"plain_us", 10, 100, 10, 350, kUs | 250},
        /* The counter wrapped between the readings. */
        DiffCase{"us_wrap", 10, 1677000, 11, 500, kUs | (500 + 1677721 - 1677000)},
        /* The millisecond clock wrapped: 32 ms, answered from the counter. */
        DiffCase{"ms_wrap", 0xFFFFFFF0u, 1000, 0x10, 33000, kUs | 32000},
        DiffCase{"ms_wrap_large", 0xFFFFFFF0u, 0, 0x00000700u, 0, 0x710}),
    [](const ::testing::TestParamInfo<DiffCase> &i) { return std::string(i.param.name); });

// Uses the platform fixture, so the virtual clock starts at zero.
class TimeSources : public PlatformTest {};

TEST_F(TimeSources, MicrosecondCounterFollowsTheVirtualClockAt40MHz)
{
    // After 1000 ms plus 677721 µs the counter reaches 1677721, its highest reading, and one more
    // microsecond wraps it.
    EXPECT_EQ(plt_time_read_us(), 0u);
    host_rtos::run_for(host_rtos::ms(1000));
    EXPECT_EQ(plt_time_read_us(), 1000000u);
    EXPECT_EQ(plt_time_read_ms(), 1000u);
    host_rtos::run_for(host_rtos::us(677721));
    EXPECT_EQ(plt_time_read_us(), 1677721u);
    /* Past the 26-bit wrap (2^26 / 40 us = 1677721.6 us): the counter starts again. */
    host_rtos::run_for(host_rtos::us(1));
    EXPECT_LT(plt_time_read_us(), 2u);
}

TEST_F(TimeSources, ReadingTheCounterIsOneRegisterRead)
{
    // Recording starts and earlier accesses are cleared, so only this read is counted: a single
    // 4-byte bus read.
    sim_bus::record(true);
    sim_bus::clear_accesses();
    (void)plt_time_read_us();
    ASSERT_EQ(sim_bus::accesses().size(), 1u);
    EXPECT_FALSE(sim_bus::accesses()[0].write);
    EXPECT_EQ(sim_bus::accesses()[0].addr, 0x40058000u + 0x17Cu);
    EXPECT_EQ(sim_bus::accesses()[0].width, 4u);
    sim_bus::record(false);
}

TEST_F(TimeSources, DifferenceOfRealReadingsAcrossACounterWrap)
{
    // At 1500 ms the counter reads 1500000. At 2000 ms it has wrapped to about 322278, and the
    // formula gives 322278 + 1677721 - 1500000 ≈ 499999, within 1 of 500000.
    host_rtos::run_for(host_rtos::ms(1500));
    uint32_t b_ms = plt_time_read_ms(), b_us = plt_time_read_us();
    host_rtos::run_for(host_rtos::ms(500));
    uint32_t e_ms = plt_time_read_ms(), e_us = plt_time_read_us();
    ASSERT_LT(e_us, b_us); /* wrapped */
    uint32_t d = plt_time_diff(b_ms, b_us, e_ms, e_us);
    ASSERT_TRUE(d & kUs);
    /* The counter period is 1677721.6 us; the formula counts 1677721. */
    EXPECT_NEAR(static_cast<double>(d & ~kUs), 500000.0, 1.0);
}

TEST_F(TimeSources, MillisecondClockWrapsAt32Bits)
{
    // The virtual clock starts 16 ms before the 32-bit millisecond wrap, so after 32 ms the clock
    // reads 0x10.
    host_rtos::Config cfg;
    cfg.start = host_rtos::ms(0xFFFFFFF0ull);
    host_rtos::reset(cfg);
    uint32_t b_ms = plt_time_read_ms(), b_us = plt_time_read_us();
    EXPECT_EQ(b_ms, 0xFFFFFFF0u);
    host_rtos::run_for(host_rtos::ms(32));
    uint32_t e_ms = plt_time_read_ms(), e_us = plt_time_read_us();
    EXPECT_EQ(e_ms, 0x10u);
    uint32_t d = plt_time_diff(b_ms, b_us, e_ms, e_us);
    EXPECT_EQ(d, kUs | 32000u);
}

TEST_F(TimeSources, DelayUsDoesNotTouchTheRtosClock)
{
    // The microsecond delay leaves the RTOS clock unchanged, while the millisecond delay advances
    // it by exactly 25 ms.
    host_rtos::Time t = host_rtos::now();
    plt_delay_us(50);
    EXPECT_EQ(host_rtos::now(), t);
    plt_delay_ms(25);
    EXPECT_EQ(host_rtos::now(), t + host_rtos::ms(25));
}

}  // namespace
