/*
 * RF frequency calibration against the host radio model: the register sequences of one
 * measurement and of the search, the offset computed from the modem's readings, and the
 * search's outcome on crystals with known optima.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "auto_k_rf.h"
#include "host_rtos.h"
#include "radio_model.h"
#include "rf_log_capture.h"
#include "rf_platform.h"

namespace {

using radio_model::Event;
using radio_model::Op;


/* Compact form of a recorded platform call, for readable sequence comparisons. */
std::string show(const Event &e)
{
    char buf[64];
    switch (e.op) {
    case Op::AonUpdate:
        std::snprintf(buf, sizeof buf, "AU %03X %02X %02X", e.reg, e.mask, e.value);
        break;
    case Op::AonRead:
        std::snprintf(buf, sizeof buf, "AR %03X", e.reg);
        break;
    case Op::AonWrite:
        std::snprintf(buf, sizeof buf, "AW %03X %02X", e.reg, e.value);
        break;
    case Op::ModemRead:
        std::snprintf(buf, sizeof buf, "R%u.%u%s", e.page, e.reg, e.ok ? "" : " fail");
        break;
    case Op::ModemWrite:
        std::snprintf(buf, sizeof buf, "W%u.%u=%04X%s", e.page, e.reg, e.value, e.ok ? "" : " fail");
        break;
    case Op::RxTest:
        std::snprintf(buf, sizeof buf, "RX %04X %u %u", e.reg, e.page, e.value);
        break;
    case Op::DelayMs:
        std::snprintf(buf, sizeof buf, "D%u", e.value);
        break;
    case Op::GateOff:
        return "GOFF";
    case Op::GateOn:
        return "GON";
    case Op::SystemCall:
        std::snprintf(buf, sizeof buf, "SC %u %u", e.reg, e.value);
        break;
    }
    return buf;
}

std::vector<std::string> shown(const std::vector<Event> &events)
{
    std::vector<std::string> out;
    for (const Event &e : events)
        out.push_back(show(e));
    return out;
}

/* Crystal codes at each receiver test, as loaded through 0x14D / 0x14E and 0x150 / 0x151
 * (both pairs must agree). */
std::vector<int> measured_codes(const std::vector<Event> &events, uint8_t lo0 = 0x81, uint8_t hi0 = 0x80)
{
    uint8_t reg[4] = {lo0, hi0, static_cast<uint8_t>(lo0 & 0xFE), static_cast<uint8_t>(hi0 & 0x01)};
    std::vector<int> codes;
    for (const Event &e : events) {
        if (e.op == Op::AonWrite) {
            if (e.reg == 0x14D)
                reg[0] = static_cast<uint8_t>(e.value);
            if (e.reg == 0x14E)
                reg[1] = static_cast<uint8_t>(e.value);
            if (e.reg == 0x150)
                reg[2] = static_cast<uint8_t>(e.value);
            if (e.reg == 0x151)
                reg[3] = static_cast<uint8_t>(e.value);
        }
        if (e.op == Op::RxTest) {
            int a = (reg[0] >> 1) | ((reg[1] & 1) << 7);
            int b = (reg[2] >> 1) | ((reg[3] & 1) << 7);
            EXPECT_EQ(a, b) << "the two load capacitors got different codes";
            codes.push_back(a);
        }
    }
    return codes;
}

size_t count_op(const std::vector<Event> &events, Op op)
{
    size_t n = 0;
    for (const Event &e : events)
        n += e.op == op;
    return n;
}

/* The capacitance code with the smallest |offset| among those the search can reach,
 * by brute force over the model. */
int best_reachable_code(const radio_model::OffsetFn &f)
{
    int best = 1;
    for (int c = 1; c <= 127; ++c)
        if (std::fabs(f(c)) < std::fabs(f(best)))
            best = c;
    return best;
}

radio_model::Config crystal(double optimum, double slope, double noise = 0.0, uint32_t seed = 1)
{
    radio_model::Config cfg;
    cfg.offset = radio_model::linear_crystal(optimum, slope);
    cfg.noise_khz = noise;
    cfg.seed = seed;
    return cfg;
}

/* One measurement with the PHY clocks running, as the search makes it; the record then
 * holds only the measurement's own calls. */
bool measure()
{
    phy_auto_gated_off();
    radio_model::clear_events();
    return freq_ofs_adjust();
}

class RfCal : public ::testing::Test {
protected:
    void SetUp() override
    {
        radio_model::reset();
        rf_log_capture_start();
    }
    void TearDown() override { rf_log_capture_stop(); }
};

/* ---------------------------------------------------------------- one measurement */

TEST_F(RfCal, MeasurementRegisterSequenceExactlyAsListed)
{
    radio_model::reset(crystal(64.0, 4.0)); /* reading period 2 ms */
    hci_rx_channel = 17;
    host_rtos::Time start = host_rtos::now();
    ASSERT_TRUE(measure());

    /* Power-on values: word 0 = 0x0001, word 23 = 0x0100, word 28 = 0. */
    const std::vector<std::string> expect = {
        /* set-up */
        "W1.0=0000",
        "R1.23", "W1.23=2100", /* A=46 bit 13 <- 1 */
        "W1.0=0003",
        "R1.28", "W1.28=0001", /* A=56 bit 0 <- 1 */
        "R1.28", "W1.28=0003", /* A=56 bit 1 <- 1 */
        "R1.28", "W1.28=0017", /* A=56 bits 2-4 <- 5 */
        "RX 201D 1 17",
        "D1",
        "W1.0=0000",
        /* polls 1 ms apart; a reading every 2 ms */
        "R1.60", "D1",
        "R1.60", "D1",
        "R1.60", "R1.58", "R1.59", "D1",
        "R1.60", "D1",
        "R1.60", "R1.58", "R1.59", "D1",
        "R1.60", "D1",
        "R1.60", "R1.58", "R1.59",
        /* restore */
        "R1.23", "W1.23=2000", /* A=46 bit 8 <- 0 */
        "W1.0=0003",
        "R1.28", "W1.28=0016", /* A=56 bit 0 <- 0 */
        "W1.0=0000",
    };
    EXPECT_EQ(shown(radio_model::events()), expect);
    EXPECT_EQ(radio_model::readings_produced(), 3u);
    /* The platform delays moved the model's time and the RTOS's virtual clock alike. */
    EXPECT_EQ(radio_model::now_ms(), 7u);
    EXPECT_EQ(host_rtos::now() - start, host_rtos::ms(7));
}

/* The offset from the sums of the readings the library itself read, evaluated here. */
double offset_from_recorded_readings(const std::vector<Event> &events, int *readings)
{
    double si = 0, sq = 0;
    *readings = 0;
    for (const Event &e : events) {
        if (e.op == Op::ModemRead && e.page == 1 && e.reg == 58) {
            si += static_cast<int16_t>(e.value);
            ++*readings;
        }
        if (e.op == Op::ModemRead && e.page == 1 && e.reg == 59)
            sq += static_cast<int16_t>(e.value);
    }
    return std::atan2(sq, si) * 53.05169; /* 1000 / (6 pi), as the calibration rounds it */
}

TEST_F(RfCal, DriftIsPhaseOfSummedReadingsInKilohertz)
{
    /* At code 64 the offset is slope * (optimum - 64). Beyond +-1000/6 kHz the phase wraps. */
    struct Case {
        double offset;
        double expect;
    } cases[] = {
        {0.0, 0.0},        {12.3, 12.3},   {-0.5, -0.5},   {37.5, 37.5},   {-100.0, -100.0},
        {150.0, 150.0},    {-160.0, -160.0}, {166.0, 166.0}, {200.0, 200.0 - 1000.0 / 3.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        radio_model::reset(crystal(64.0 + c.offset / 4.0, 4.0));
        ASSERT_TRUE(measure());
        /* Phase resolution of the model's readings is 1 / 8192 rad, about 6.5 Hz. */
        EXPECT_NEAR(GetFrequencyDrift(), c.expect, 0.01);
    }
}

TEST_F(RfCal, DriftMatchesIndependentEvaluationOfNoisyReadings)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        radio_model::reset(crystal(50.0, 5.0, 8.0, seed)); /* 70 kHz with 8 kHz noise */
        ASSERT_TRUE(measure());
        int readings;
        double ref = offset_from_recorded_readings(radio_model::events(), &readings);
        EXPECT_EQ(readings, 3);
        EXPECT_EQ(GetFrequencyDrift(), static_cast<float>(ref));
    }
}

TEST_F(RfCal, FewerReadingsThanThreeAreAveraged)
{
    radio_model::Config cfg = crystal(60.0, 10.0, 5.0, 7);
    cfg.reading_period_ms = 4; /* readings 4 and 8 ms after the start: two of them in 10 polls */
    radio_model::reset(cfg);
    ASSERT_TRUE(measure());
    const auto &ev = radio_model::events();
    int readings;
    double ref = offset_from_recorded_readings(ev, &readings);
    EXPECT_EQ(readings, 2);
    size_t polls = 0;
    for (const Event &e : ev)
        polls += e.op == Op::ModemRead && e.reg == 60;
    EXPECT_EQ(polls, 10u);
    EXPECT_EQ(GetFrequencyDrift(), static_cast<float>(ref));
}

TEST_F(RfCal, MeasurementWithoutAnyReadingFails)
{
    radio_model::Config cfg = crystal(64.0, 4.0);
    cfg.reference_channel = 5; /* nothing to receive on channel 17 */
    radio_model::reset(cfg);
    hci_rx_channel = 17;
    EXPECT_FALSE(measure());
    /* The modem is still put back. */
    auto ev = shown(radio_model::events());
    ASSERT_GE(ev.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(ev.end() - 6, ev.end()),
              (std::vector<std::string>{"R1.23", "W1.23=2000", "W1.0=0003", "R1.28", "W1.28=0016",
                                        "W1.0=0000"}));
    EXPECT_EQ(radio_model::readings_produced(), 0u);

    /* The receiver test on the right channel does get readings. */
    radio_model::reset(cfg);
    hci_rx_channel = 5;
    EXPECT_TRUE(measure());
}

TEST_F(RfCal, FailedModemAccessFailsMeasurementAndStopsAccess)
{
    radio_model::reset(crystal(64.0, 4.0));
    ASSERT_TRUE(measure());
    size_t accesses = count_op(radio_model::events(), Op::ModemRead) +
                      count_op(radio_model::events(), Op::ModemWrite);
    ASSERT_GT(accesses, 20u);
    for (unsigned n = 1; n <= accesses; ++n) {
        SCOPED_TRACE(n);
        radio_model::reset(crystal(64.0, 4.0));
        radio_model::fail_modem_access(n);
        EXPECT_FALSE(measure());
        const auto &ev = radio_model::events();
        size_t seen = 0;
        for (const Event &e : ev)
            if (e.op == Op::ModemRead || e.op == Op::ModemWrite)
                ++seen;
        EXPECT_EQ(seen, n) << "modem accessed after a failed access";
        const Event *last = nullptr;
        for (const Event &e : ev)
            if (e.op == Op::ModemRead || e.op == Op::ModemWrite)
                last = &e;
        ASSERT_NE(last, nullptr);
        EXPECT_FALSE(last->ok);
    }
}

TEST_F(RfCal, ModemFieldAccess)
{
    radio_model::reset();
    /* A field write keeps the other bits; a full-width write does not read first. */
    ASSERT_TRUE(SetMDRegMaskBits(40, 15, 0, 0xA5C3));
    ASSERT_TRUE(SetMDRegMaskBits(40, 11, 8, 0x6));
    EXPECT_EQ(radio_model::modem(1, 20), 0xA6C3);
    ASSERT_TRUE(SetMDRegMaskBits(40, 15, 15, 0x3)); /* value bits beyond the field are dropped */
    EXPECT_EQ(radio_model::modem(1, 20), 0xA6C3);
    ASSERT_TRUE(SetMDRegMaskBits(40, 0, 0, 0));
    EXPECT_EQ(radio_model::modem(1, 20), 0xA6C2);
    EXPECT_EQ(shown(radio_model::events()),
              (std::vector<std::string>{"W1.20=A5C3", "R1.20", "W1.20=A6C3", "R1.20", "W1.20=A6C3",
                                        "R1.20", "W1.20=A6C2"}));
    uint16_t v = 0;
    ASSERT_TRUE(GetMDRegMaskBits(40, 11, 4, &v));
    EXPECT_EQ(v, 0x6C);
    ASSERT_TRUE(GetMDRegMaskBits(40, 15, 0, &v));
    EXPECT_EQ(v, 0xA6C2);
    /* A field that does not fit the register is refused without any access. */
    radio_model::clear_events();
    EXPECT_FALSE(SetMDRegMaskBits(40, 16, 0, 1));
    EXPECT_FALSE(SetMDRegMaskBits(40, 3, 4, 1));
    EXPECT_FALSE(GetMDRegMaskBits(40, 3, 4, &v));
    EXPECT_TRUE(radio_model::events().empty());
    /* A failing bus is reported. */
    radio_model::fail_modem_access(1);
    EXPECT_FALSE(GetMDRegMaskBits(40, 15, 0, &v));
    radio_model::fail_modem_access(2);
    EXPECT_FALSE(SetMDRegMaskBits(40, 3, 0, 1)); /* read passes, write fails */
    EXPECT_EQ(radio_model::modem(1, 20), 0xA6C2);
}

/* ---------------------------------------------------------------- the search */

TEST_F(RfCal, SearchRegisterSequence)
{
    radio_model::reset(crystal(41.3, 7.0));
    uint8_t xtal = 0xEE;
    EXPECT_EQ(Auto_K_RF(9, 10, &xtal), AUTO_K_RF_OK);
    const auto &ev = radio_model::events();
    auto s = shown(ev);

    /* Always-on set-up first, in order, and the last call sets 0x26 bit 3 again. */
    ASSERT_GE(s.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4),
              (std::vector<std::string>{"AU 026 08 00", "AU 140 01 00", "AU 148 F0 F0",
                                        "AU 149 03 01"}));
    EXPECT_EQ(s.back(), "AU 026 08 08");

    /* Each step: load the code into both pairs, wait 1 ms, ungate, measure, gate, system call. */
    size_t i = 4;
    for (int step = 0; step < 7; ++step) {
        SCOPED_TRACE(step);
        std::vector<std::string> head;
        for (size_t k = 0; k < 10 && i + k < s.size(); ++k)
            head.push_back(s[i + k].substr(0, 6));
        EXPECT_EQ(head, (std::vector<std::string>{"AR 14D", "AW 14D", "AR 14E", "AW 14E", "AR 150",
                                                  "AW 150", "AR 151", "AW 151", "D1", "GOFF"}));
        i += 10;
        while (i < s.size() && s[i] != "GON")
            ++i;
        ASSERT_LT(i + 1, s.size());
        EXPECT_EQ(s[i + 1], "SC 2 0");
        i += 2;
    }
    EXPECT_EQ(i, s.size() - 1);
    EXPECT_EQ(count_op(ev, Op::RxTest), 7u);
    for (const Event &e : ev) {
        if (e.op == Op::RxTest) {
            EXPECT_EQ(show(e), "RX 201D 1 9");
        }
    }

    /* Register bits outside the fields are kept. */
    EXPECT_EQ(radio_model::aon(0x26), 0x0C);
    EXPECT_EQ(radio_model::aon(0x140), 0x00);
    EXPECT_EQ(radio_model::aon(0x148), 0xF5);
    EXPECT_EQ(radio_model::aon(0x149), 0x01);
    EXPECT_EQ(radio_model::aon(0x14D) & 1, 1);
    EXPECT_EQ(radio_model::aon(0x14E) & 0xFE, 0x80);
    EXPECT_EQ(radio_model::aon(0x150) & 1, 0);
    EXPECT_TRUE(radio_model::phy_gated());
}

struct SearchCase {
    const char *name;
    double optimum;
    double slope;
    int expect_code;
    std::vector<int> first_codes; /* start of the measured code sequence */
};

TEST_F(RfCal, SearchFindsSmallestOffset)
{
    const SearchCase cases[] = {
        {"optimum low", 2.3, 2.6, 2, {64, 32, 16, 8, 4, 2, 3}},
        {"optimum low, steeper", 9.4, 2.9, 9, {64, 32, 16, 8, 12, 10, 9}},
        {"optimum middle", 41.3, 7.0, 41, {64, 32, 48, 40, 44, 42, 41}},
        {"optimum high", 117.6, 3.0, 118, {64, 96, 112, 120, 116, 118, 117}},
        {"first reading narrows to 32..96, above", 71.6, 4.0, 72, {64, 80, 72}},
        {"first reading narrows to 32..96, below", 50.2, 6.0, 50, {64, 48, 56, 52, 50}},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.name);
        radio_model::Config cfg = crystal(c.optimum, c.slope);
        radio_model::reset(cfg);
        ASSERT_EQ(best_reachable_code(cfg.offset), c.expect_code);
        uint8_t xtal = 0xEE;
        EXPECT_EQ(Auto_K_RF(3, 5, &xtal), AUTO_K_RF_OK);
        EXPECT_EQ(xtal, c.expect_code);
        auto codes = measured_codes(radio_model::events());
        ASSERT_EQ(codes.size(), 7u);
        EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + static_cast<long>(c.first_codes.size())),
                  c.first_codes);
    }
}

TEST_F(RfCal, SearchSweepOfOptimaAndSlopes)
{
    /* For slopes where readings stay unambiguous and the 32..96 window holds the optimum
     * whenever the first reading narrows it, the search lands on the best code. */
    int runs = 0;
    for (double slope : {5.0, 6.5, 8.0}) {
        for (double opt = 64.013 - 150.0 / slope; opt <= 64.0 + 150.0 / slope; opt += 0.37) {
            SCOPED_TRACE(::testing::Message() << "slope " << slope << " optimum " << opt);
            radio_model::Config cfg = crystal(opt, slope);
            radio_model::reset(cfg);
            uint8_t xtal = 0;
            ASSERT_EQ(Auto_K_RF(0, 1000, &xtal), AUTO_K_RF_OK);
            ASSERT_EQ(xtal, best_reachable_code(cfg.offset));
            ++runs;
        }
    }
    EXPECT_GT(runs, 200);
}

TEST_F(RfCal, SearchWithNoiseStaysNextToOptimum)
{
    for (uint32_t seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE(seed);
        radio_model::reset(crystal(41.3, 7.0, 1.5, seed));
        uint8_t xtal = 0;
        EXPECT_EQ(Auto_K_RF(0, 20, &xtal), AUTO_K_RF_OK);
        EXPECT_LE(std::abs(xtal - 41), 1);
    }
}

TEST_F(RfCal, FirstReadingDecidesWindow)
{
    struct Case {
        double first;
        int second_code;
    } cases[] = {
        {100.0, 80}, /* narrowed to 32..96, then up */
        {-100.0, 48},
        {154.9, 80},
        {155.5, 96}, /* not narrowed: 0..128 */
        {-160.0, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        radio_model::reset(crystal(64.0, 5.0));
        radio_model::override_offset(0, c.first);
        uint8_t xtal;
        Auto_K_RF(0, 10, &xtal);
        auto codes = measured_codes(radio_model::events());
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes[0], 64);
        EXPECT_EQ(codes[1], c.second_code);
    }
}

TEST_F(RfCal, ZeroThatDoesNotRepeatIsDiscarded)
{
    /* Measurement 0 at code 64 reads exactly 0; the window does not move, so code 64 is
     * measured again and reads its true -133.5 kHz: the zero is dropped and the search
     * goes on to the real optimum. */
    radio_model::reset(crystal(37.3, 5.0));
    radio_model::override_offset(0, 0.0);
    uint8_t xtal = 0;
    EXPECT_EQ(Auto_K_RF(0, 5, &xtal), AUTO_K_RF_OK);
    EXPECT_EQ(xtal, 37);
    auto codes = measured_codes(radio_model::events());
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[0], 64);
    EXPECT_EQ(codes[1], 64);
    EXPECT_EQ(codes[2], 48);
    auto warn = rf_log_find("Warning: cur xtal: %d, cur freq offset: %d Hz");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, 1u);
    ASSERT_EQ(warn[0].args.size(), 2u);
    EXPECT_EQ(warn[0].args[0], 64u);
    EXPECT_NEAR(static_cast<int32_t>(warn[0].args[1]), -133500, 10);
}

TEST_F(RfCal, ZeroThatRepeatsIsKept)
{
    /* An integer optimum reads exactly 0 there, twice (the last two steps). */
    radio_model::reset(crystal(37.0, 5.0));
    uint8_t xtal = 0;
    EXPECT_EQ(Auto_K_RF(0, 0, &xtal), AUTO_K_RF_OK);
    EXPECT_EQ(xtal, 37);
    auto codes = measured_codes(radio_model::events());
    EXPECT_EQ(codes, (std::vector<int>{64, 48, 40, 36, 38, 37, 37}));
    EXPECT_TRUE(rf_log_find("Warning: cur xtal: %d, cur freq offset: %d Hz").empty());
}

TEST_F(RfCal, ZeroDiscardedLateLeavesNoCode)
{
    /* Only zeros at code 64 and nothing better afterwards within the search: every step
     * after the first one measures 64 again, the last one non-zero. */
    radio_model::reset(crystal(64.0, 5.0));
    for (unsigned k = 0; k < 6; ++k)
        radio_model::override_offset(k, 0.0);
    radio_model::override_offset(6, 3.0);
    uint8_t xtal = 0xEE;
    EXPECT_EQ(Auto_K_RF(0, 1000, &xtal), AUTO_K_RF_OUT_OF_THRESHOLD);
    EXPECT_EQ(xtal, 0);
    EXPECT_EQ(measured_codes(radio_model::events()), (std::vector<int>(7, 64)));
}

TEST_F(RfCal, ThresholdZeroNeedsAnExactZero)
{
    radio_model::reset(crystal(37.3, 5.0));
    uint8_t xtal = 0;
    EXPECT_EQ(Auto_K_RF(0, 0, &xtal), AUTO_K_RF_OUT_OF_THRESHOLD);
    EXPECT_EQ(xtal, 37); /* the best code is still reported */
}

TEST_F(RfCal, ResultsAndThreshold)
{
    /* Best offset at code 37 is 1.5 kHz. */
    struct Case {
        uint32_t threshold;
        uint8_t result;
    } cases[] = {{1, AUTO_K_RF_OUT_OF_THRESHOLD}, {2, AUTO_K_RF_OK}, {100, AUTO_K_RF_OK}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threshold);
        radio_model::reset(crystal(37.3, 5.0));
        uint8_t xtal = 0;
        EXPECT_EQ(Auto_K_RF(0, c.threshold, &xtal), c.result);
        EXPECT_EQ(xtal, 37);
        EXPECT_EQ(radio_model::aon(0x26) & 0x08, 0x08);
    }
}

TEST_F(RfCal, FailedMeasurementEndsSearch)
{
    /* Let two measurements pass, then break the modem in the third, at its first poll. */
    radio_model::reset(crystal(41.3, 7.0));
    ASSERT_TRUE(measure());
    size_t per_measurement = count_op(radio_model::events(), Op::ModemRead) +
                             count_op(radio_model::events(), Op::ModemWrite);
    radio_model::reset(crystal(41.3, 7.0));
    radio_model::fail_modem_access(static_cast<unsigned>(2 * per_measurement + 12));
    uint8_t xtal = 0xEE;
    EXPECT_EQ(Auto_K_RF(0, 1000, &xtal), AUTO_K_RF_MEASURE_FAIL);
    const auto &ev = radio_model::events();
    EXPECT_EQ(count_op(ev, Op::RxTest), 3u);
    EXPECT_EQ(count_op(ev, Op::SystemCall), 2u);
    /* Best so far: 64 (-159.1 kHz), then 32 (+65.1 kHz). */
    EXPECT_EQ(xtal, 32);
    EXPECT_TRUE(radio_model::phy_gated());
    EXPECT_EQ(radio_model::aon(0x26) & 0x08, 0x08);
    EXPECT_EQ(show(ev.back()), "AU 026 08 08");
    auto result = rf_log_find("auto k rf result: %d");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].args, (std::vector<uint32_t>{1}));
}

TEST_F(RfCal, NoReferenceTransmitterFailsInsteadOfReportingZero)
{
    radio_model::Config cfg = crystal(41.3, 7.0);
    cfg.reference_channel = 20;
    radio_model::reset(cfg);
    uint8_t xtal = 0xEE;
    EXPECT_EQ(Auto_K_RF(3, 1000, &xtal), AUTO_K_RF_MEASURE_FAIL);
    EXPECT_EQ(xtal, 0);
    EXPECT_EQ(count_op(radio_model::events(), Op::RxTest), 1u);

    radio_model::reset(cfg);
    EXPECT_EQ(Auto_K_RF(20, 1000, &xtal), AUTO_K_RF_OK);
    EXPECT_EQ(xtal, 41);
}

TEST_F(RfCal, LogMessages)
{
    radio_model::reset(crystal(117.6, 3.0));
    uint8_t xtal = 0;
    ASSERT_EQ(Auto_K_RF(0, 5, &xtal), AUTO_K_RF_OK);
    ASSERT_EQ(xtal, 118);
    auto cur = rf_log_find("cur xtal: %d, cur freq offset: %d Hz");
    ASSERT_EQ(cur.size(), 7u);
    auto codes = measured_codes(radio_model::events());
    for (size_t k = 0; k < cur.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(cur[k].level, 2u);
        ASSERT_EQ(cur[k].args.size(), 2u);
        EXPECT_EQ(static_cast<int>(cur[k].args[0]), codes[k]);
        EXPECT_NEAR(static_cast<int32_t>(cur[k].args[1]), 3000.0 * (117.6 - codes[k]), 10);
    }
    auto last = rf_log_find("last_freq_drift: %d Hz, last_xtal: %d");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_NEAR(static_cast<int32_t>(last[0].args.at(0)), -1200, 10);
    EXPECT_EQ(last[0].args.at(1), 118u);
    auto hex = rf_log_find("last_xtal = %x");
    ASSERT_EQ(hex.size(), 1u);
    EXPECT_EQ(hex[0].args, (std::vector<uint32_t>{118}));
    auto result = rf_log_find("auto k rf result: %d");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].args, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(rf_log_find("bt_hci_le_xtal_report: No Xtal crystall value ranges in threshold").empty());
    /* Order of the closing records. */
    auto all = rf_log_all();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 3].fmt, "last_freq_drift: %d Hz, last_xtal: %d");
    EXPECT_EQ(all[all.size() - 2].fmt, "last_xtal = %x");
    EXPECT_EQ(all[all.size() - 1].fmt, "auto k rf result: %d");
    for (const auto &r : all)
        EXPECT_EQ(r.info >> 8, 0x211030u) << r.fmt; /* Kesto2, formatted, application module */

    radio_model::reset(crystal(117.6, 3.0));
    rf_log_capture_start();
    ASSERT_EQ(Auto_K_RF(0, 1, &xtal), AUTO_K_RF_OUT_OF_THRESHOLD);
    auto none = rf_log_find("bt_hci_le_xtal_report: No Xtal crystall value ranges in threshold");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].level, 0u);
    EXPECT_TRUE(none[0].args.empty());
    EXPECT_EQ(rf_log_find("auto k rf result: %d").at(0).args, (std::vector<uint32_t>{2}));
}

TEST_F(RfCal, NullResultPointerIsTolerated)
{
    radio_model::reset(crystal(41.3, 7.0));
    EXPECT_EQ(Auto_K_RF(0, 5, nullptr), AUTO_K_RF_OK);
}

}  // namespace
