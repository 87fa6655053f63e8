/*
 * ADC calibration: eFuse layouts, version detection, coefficient decoding and the
 * voltage's rounding sequence, checked against eFuse images built by hand here and an
 * evaluation of the polynomial written independently of the library.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "adc_k_lib.h"
#include "efuse_ram.h"
#include "sim_bus.h"

namespace {

constexpr uint32_t kAdcOffset = 0xDD; /* eFuse offset of E[1] */

/* One polynomial as production would compute it; b must fit 24 signed bits. */
struct Poly {
    int a;
    int b;
    int c;
};

/* E[1..31] of a calibration area; index 0 is E[1]. */
using Area = std::array<uint8_t, 31>;

uint8_t &at(Area &e, int i)
{
    return e[static_cast<size_t>(i - 1)];
}

void put_le(Area &e, int pos, const Poly &p)
{
    uint32_t b = static_cast<uint32_t>(p.b) & 0xFFFFFFu;
    at(e, pos) = static_cast<uint8_t>(p.a);
    at(e, pos + 1) = static_cast<uint8_t>(p.a >> 8);
    at(e, pos + 2) = static_cast<uint8_t>(b);
    at(e, pos + 3) = static_cast<uint8_t>(b >> 8);
    at(e, pos + 4) = static_cast<uint8_t>(b >> 16);
    at(e, pos + 5) = static_cast<uint8_t>(p.c);
    at(e, pos + 6) = static_cast<uint8_t>(p.c >> 8);
}

void put_be(Area &e, int pos, const Poly &p)
{
    uint32_t b = static_cast<uint32_t>(p.b) & 0xFFFFFFu;
    at(e, pos) = static_cast<uint8_t>(p.a >> 8);
    at(e, pos + 1) = static_cast<uint8_t>(p.a);
    at(e, pos + 2) = static_cast<uint8_t>(b >> 16);
    at(e, pos + 3) = static_cast<uint8_t>(b >> 8);
    at(e, pos + 4) = static_cast<uint8_t>(b);
    at(e, pos + 5) = static_cast<uint8_t>(p.c >> 8);
    at(e, pos + 6) = static_cast<uint8_t>(p.c);
}

Area blank()
{
    Area e;
    e.fill(0xFF);
    return e;
}

/* Layout versions 0 and 1: four polynomials, resistance, version. */
Area layout_v01(int version, const Poly &ds, const Poly &bs, const Poly &dd, const Poly &bd,
                uint16_t resistance)
{
    Area e = blank();
    put_le(e, 1, ds);
    put_le(e, 8, bs);
    put_le(e, 15, dd);
    put_le(e, 22, bd);
    at(e, 29) = static_cast<uint8_t>(resistance);
    at(e, 30) = static_cast<uint8_t>(resistance >> 8);
    at(e, 31) = static_cast<uint8_t>(version);
    return e;
}

/* Version -1: bypass single-ended little-endian at E[8..14]; E[23..31] FF FF FF FF .. FF FF 00. */
Area layout_minus1(const Poly &bs)
{
    Area e = blank();
    put_le(e, 8, bs);
    at(e, 31) = 0x00;
    return e;
}

/* Version -2: bypass single-ended big-endian at E[9..15]; E[29..31] = FF 00 FF. */
Area layout_minus2(const Poly &bs)
{
    Area e = blank();
    put_be(e, 9, bs);
    at(e, 29) = 0xFF;
    at(e, 30) = 0x00;
    at(e, 31) = 0xFF;
    return e;
}

/* The polynomial as the calibration defines it: a * (x^2 / 1e8) rounded to float, then
 * + b * x / 1e5 and + c / 10, each sum done in double and rounded to float. Evaluated
 * from the production values, not from anything the library decoded. */
float reference_volts(const Poly &p, int x)
{
    double x2_scaled = static_cast<double>(x) * static_cast<double>(x) / 1e8;
    float v = static_cast<float>(p.a * x2_scaled);
    double linear = static_cast<double>(p.b) * x / 1e5;
    v = static_cast<float>(static_cast<double>(v) + linear);
    v = static_cast<float>(static_cast<double>(v) + p.c / 10.0);
    return v;
}

/* The same polynomial with a single rounding at the end: what a careless evaluation gives. */
float single_rounding_volts(const Poly &p, int x)
{
    double xd = x;
    return static_cast<float>(p.a * (xd * xd / 1e8) + p.b * xd / 1e5 + p.c / 10.0);
}

uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

class AdcCal : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_bus::reset();
        efuse_ram::install();
        /* Power-on state of the module. */
        std::memset(EFUSE_ADC_Read_Value, 0, sizeof EFUSE_ADC_Read_Value);
        ADC_K_Version = ADC_K_VERSION_NOT_READ;
        ADC_Divide_Single_Value = ADC_K_Value{};
        ADC_Bypass_Single_Value = ADC_K_Value{};
        ADC_Divide_Diff_Value = ADC_K_Value{};
        ADC_Bypass_Diff_Value = ADC_K_Value{};
        ADC_Resistance_Value = 0;
    }
    void TearDown() override { sim_bus::reset(); }

    static void program(const Area &e) { efuse_ram::write(kAdcOffset, e.data(), e.size()); }

    /* Voltage with the status checked to be left alone. */
    static float volts(ADC_SampleMode mode, uint16_t sample)
    {
        ADC_ErrorStatus st = 99;
        float v = ADC_GetVoltage(mode, sample, &st);
        EXPECT_EQ(st, 99) << "status written on success, mode " << mode << " sample " << sample;
        return v;
    }

    static ADC_ErrorStatus error_of(ADC_SampleMode mode, uint16_t sample)
    {
        ADC_ErrorStatus st = 99;
        float v = ADC_GetVoltage(mode, sample, &st);
        EXPECT_EQ(bits(v), bits(0.0f));
        return st;
    }
};

const Poly kDs{-1203, 80612, 35};
const Poly kBs{512, 79950, -12};
const Poly kDd{-87, 161234, 7};
const Poly kBd{33, -80777, -41};

TEST_F(AdcCal, ReadsEachOctetAsLowOctetOfWordInEfuseRamCopy)
{
    program(layout_v01(1, kDs, kBs, kDd, kBd, 0x1234));
    sim_bus::record(true);
    ASSERT_TRUE(ADC_CalibrationInit());
    sim_bus::record(false);

    /* One read per octet, at the octet's own address (base + offset). The low octet of
     * the little-endian word there is that octet, and most offsets are not multiples
     * of four: a 32-bit access would be unaligned, so each read is an aligned one that
     * covers the octet. */
    const auto &acc = sim_bus::accesses();
    ASSERT_EQ(acc.size(), 31u);
    for (size_t i = 0; i < acc.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(acc[i].write);
        EXPECT_EQ(acc[i].addr, 0x002027B4u + 0xDDu + i);
        EXPECT_EQ(acc[i].addr % acc[i].width, 0u);
        EXPECT_EQ(static_cast<uint8_t>(acc[i].value), EFUSE_ADC_Read_Value[i + 1]);
    }
    EXPECT_EQ(EFUSE_ADC_Read_Value[0], 0x55);
    EXPECT_EQ(EFUSE_ADC_Read_Value[32], 0xAA);
    EXPECT_EQ(EFUSE_ADC_Read_Value[1], static_cast<uint8_t>(kDs.a));
    EXPECT_EQ(EFUSE_ADC_Read_Value[29], 0x34);
    EXPECT_EQ(EFUSE_ADC_Read_Value[30], 0x12);
    EXPECT_EQ(EFUSE_ADC_Read_Value[31], 1);
    /* Octets outside the area play no part. */
    EXPECT_EQ(efuse_ram::read(0xDC), 0xFF);
}

void expect_poly(const ADC_K_Value &v, const Poly &p, const char *what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(v.Coefficient_A, p.a);
    EXPECT_EQ(v.Coefficient_B, p.b);
    EXPECT_EQ(v.Coefficient_C, p.c);
    EXPECT_EQ(v.Sign_Bit_B, p.b < 0 ? 1 : 0);
}

TEST_F(AdcCal, Versions0And1LoadFourModesAndResistance)
{
    for (int version : {0, 1}) {
        SetUp();
        SCOPED_TRACE(version);
        program(layout_v01(version, kDs, kBs, kDd, kBd, 0xBEEF));
        ASSERT_TRUE(ADC_CalibrationInit());
        EXPECT_EQ(ADC_K_Version, version);
        expect_poly(ADC_Divide_Single_Value, kDs, "divide single");
        expect_poly(ADC_Bypass_Single_Value, kBs, "bypass single");
        expect_poly(ADC_Divide_Diff_Value, kDd, "divide diff");
        expect_poly(ADC_Bypass_Diff_Value, kBd, "bypass diff");
        EXPECT_EQ(ADC_Resistance_Value, 0xBEEF);
        EXPECT_EQ(ADC_GetResistance(), version == 1 ? 0xBEEF : 0);
    }
}

TEST_F(AdcCal, OlderLayoutsLoadOnlyBypassSingle)
{
    const Poly p{-300, -70001, 123};
    struct Case {
        const char *name;
        Area area;
        int version;
    } cases[] = {
        {"version -1, little-endian", layout_minus1(p), -1},
        {"version -2, big-endian", layout_minus2(p), -2},
    };
    for (const Case &c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        program(c.area);
        ASSERT_TRUE(ADC_CalibrationInit());
        EXPECT_EQ(ADC_K_Version, c.version);
        expect_poly(ADC_Bypass_Single_Value, p, "bypass single");
        expect_poly(ADC_Divide_Single_Value, Poly{0, 0, 0}, "divide single untouched");
        EXPECT_EQ(ADC_GetResistance(), 0);
        EXPECT_EQ(bits(volts(BYPASS_SINGLE_MODE, 3000)), bits(std::max(reference_volts(p, 3000), 0.0f)));
        for (ADC_SampleMode m : {DIVIDE_SINGLE_MODE, DIVIDE_DIFFERENTIAL_MODE, BYPASS_DIFFERENTIAL_MODE})
            EXPECT_EQ(error_of(m, 3000), PARAMETER_ERROR) << m;
    }
}

TEST_F(AdcCal, BigEndianLayoutTakesMostSignificantOctetFirst)
{
    /* Hand-written octets: a = 0x0102, b = 0x030405, c = 0x0607 in E[9..15]. */
    Area e = blank();
    const uint8_t be[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    std::copy(std::begin(be), std::end(be), &at(e, 9));
    at(e, 30) = 0x00;
    program(e);
    ASSERT_TRUE(ADC_CalibrationInit());
    EXPECT_EQ(ADC_K_Version, -2);
    EXPECT_EQ(ADC_Bypass_Single_Value.Coefficient_A, 0x0102);
    EXPECT_EQ(ADC_Bypass_Single_Value.Coefficient_B, 0x030405);
    EXPECT_EQ(ADC_Bypass_Single_Value.Coefficient_C, 0x0607);
}

TEST_F(AdcCal, CoefficientBIsSignExtendedFrom24Bits)
{
    struct Case {
        uint8_t b0, b1, b2;
        int32_t b;
        uint8_t sign;
    } cases[] = {
        {0xFF, 0xFF, 0xFF, -1, 1},
        {0x00, 0x00, 0x80, -8388608, 1},
        {0xFF, 0xFF, 0x7F, 8388607, 0},
        {0x01, 0x00, 0x00, 1, 0},
        {0x80, 0xC7, 0xFE, -80000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.b);
        /* Little-endian (version 1, every mode) and big-endian (version -2). */
        SetUp();
        Area le = layout_v01(1, kDs, kBs, kDd, kBd, 0);
        at(le, 3) = c.b0, at(le, 4) = c.b1, at(le, 5) = c.b2;
        at(le, 24) = c.b0, at(le, 25) = c.b1, at(le, 26) = c.b2;
        program(le);
        ASSERT_TRUE(ADC_CalibrationInit());
        EXPECT_EQ(ADC_Divide_Single_Value.Coefficient_B, c.b);
        EXPECT_EQ(ADC_Divide_Single_Value.Sign_Bit_B, c.sign);
        EXPECT_EQ(ADC_Bypass_Diff_Value.Coefficient_B, c.b);

        SetUp();
        Area be = layout_minus2(kBs);
        at(be, 11) = c.b2, at(be, 12) = c.b1, at(be, 13) = c.b0;
        program(be);
        ASSERT_TRUE(ADC_CalibrationInit());
        EXPECT_EQ(ADC_Bypass_Single_Value.Coefficient_B, c.b);
        EXPECT_EQ(ADC_Bypass_Single_Value.Sign_Bit_B, c.sign);
    }
}

/* Version detection for every rule, with what ADC_GetVoltage then reports. */
TEST_F(AdcCal, VersionDetection)
{
    auto with = [](Area e, std::initializer_list<std::pair<int, uint8_t>> octets) {
        for (auto [i, v] : octets)
            at(e, i) = v;
        return e;
    };
    const Area v1 = layout_v01(1, kDs, kBs, kDd, kBd, 0x0102);
    struct Case {
        const char *name;
        Area area;
        bool loaded;
        int version;
        ADC_ErrorStatus status; /* of a divide single voltage; NO_ERROR when it succeeds */
    } cases[] = {
        {"unprogrammed area", blank(), false, -3, VERSION_ERROR},
        {"version 0", layout_v01(0, kDs, kBs, kDd, kBd, 7), true, 0, NO_ERROR},
        {"version 1", v1, true, 1, NO_ERROR},
        {"FF 00 FF is the big-endian layout", with(v1, {{29, 0xFF}, {30, 0x00}, {31, 0xFF}}), true, -2,
         PARAMETER_ERROR},
        {"FF FF 00 with E[23..26] FF is the old little-endian layout",
         with(v1, {{23, 0xFF}, {24, 0xFF}, {25, 0xFF}, {26, 0xFF}, {29, 0xFF}, {30, 0xFF}, {31, 0x00}}),
         true, -1, PARAMETER_ERROR},
        {"FF FF 00 without E[23..26] all FF is version 0",
         with(v1, {{23, 0xFF}, {24, 0xFF}, {25, 0xFF}, {26, 0xFE}, {29, 0xFF}, {30, 0xFF}, {31, 0x00}}),
         true, 0, NO_ERROR},
        {"version octet FF", with(v1, {{31, 0xFF}}), false, 0xAA, NO_CALIBRATION},
        {"first octet of every polynomial FF", with(v1, {{1, 0xFF}, {8, 0xFF}, {15, 0xFF}, {22, 0xFF}}),
         false, 0xAA, NO_CALIBRATION},
        {"three of four first octets FF", with(v1, {{1, 0xFF}, {8, 0xFF}, {15, 0xFF}}), true, 1, NO_ERROR},
        {"version octet AA", with(v1, {{31, 0xAA}}), false, 0xAA, NO_CALIBRATION},
        {"version octet 55 is stored", with(v1, {{31, 0x55}}), false, 0x55, NO_CALIBRATION},
        {"version 2 is stored", with(v1, {{31, 0x02}}), false, 2, VERSION_ERROR},
        {"version 0xFE is stored", with(v1, {{31, 0xFE}}), false, 0xFE, VERSION_ERROR},
    };
    for (const Case &c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        program(c.area);
        EXPECT_EQ(ADC_CalibrationInit(), c.loaded);
        EXPECT_EQ(ADC_K_Version, c.version);
        ADC_ErrorStatus st = 99;
        float v = ADC_GetVoltage(DIVIDE_SINGLE_MODE, 1000, &st);
        if (c.status == NO_ERROR) {
            EXPECT_EQ(st, 99);
        } else {
            EXPECT_EQ(st, c.status);
            EXPECT_EQ(bits(v), bits(0.0f));
        }
    }
}

TEST_F(AdcCal, ParameterErrors)
{
    program(layout_v01(1, kDs, kBs, kDd, kBd, 0));
    ASSERT_TRUE(ADC_CalibrationInit());
    struct Case {
        int mode;
        uint16_t sample;
    } bad[] = {{0, 100}, {5, 100}, {7, 100}, {1, 4096}, {4, 4096}, {2, 0xFFFF}};
    for (const Case &c : bad)
        EXPECT_EQ(error_of(static_cast<ADC_SampleMode>(c.mode), c.sample), PARAMETER_ERROR)
            << c.mode << " " << c.sample;
    /* The limits themselves are accepted. */
    volts(DIVIDE_SINGLE_MODE, 4095);
    volts(BYPASS_DIFFERENTIAL_MODE, 0);
    /* A caller that does not want the status may pass none. */
    EXPECT_EQ(bits(ADC_GetVoltage(DIVIDE_SINGLE_MODE, 4096, nullptr)), bits(0.0f));
}

TEST_F(AdcCal, ParameterCheckComesBeforeTheRead)
{
    /* An out-of-range sample is refused without touching the eFuse. */
    program(layout_v01(1, kDs, kBs, kDd, kBd, 0));
    sim_bus::record(true);
    EXPECT_EQ(error_of(DIVIDE_SINGLE_MODE, 4096), PARAMETER_ERROR);
    EXPECT_TRUE(sim_bus::accesses().empty());
    EXPECT_EQ(ADC_K_Version, ADC_K_VERSION_NOT_READ);
}

TEST_F(AdcCal, FirstUseReadsTheEfuseOnce)
{
    program(layout_v01(1, kDs, kBs, kDd, kBd, 0x0203));
    sim_bus::record(true);
    float v = volts(DIVIDE_SINGLE_MODE, 1234);
    EXPECT_EQ(bits(v), bits(std::max(reference_volts(kDs, 1234), 0.0f)));
    EXPECT_EQ(sim_bus::accesses().size(), 31u);
    volts(BYPASS_SINGLE_MODE, 10);
    EXPECT_EQ(ADC_GetResistance(), 0x0203);
    EXPECT_EQ(sim_bus::accesses().size(), 31u);
}

TEST_F(AdcCal, ResistanceReadsTheEfuseWhenNothingWasRead)
{
    program(layout_v01(1, kDs, kBs, kDd, kBd, 0x9A0B));
    EXPECT_EQ(ADC_GetResistance(), 0x9A0B);
    EXPECT_EQ(ADC_K_Version, 1);
}

TEST_F(AdcCal, BlankPartReportsVersionErrorAndNoResistance)
{
    EXPECT_FALSE(ADC_CalibrationInit());
    EXPECT_EQ(ADC_K_Version, -3);
    EXPECT_EQ(ADC_GetResistance(), 0);
    for (int m = 1; m <= 4; ++m)
        EXPECT_EQ(error_of(static_cast<ADC_SampleMode>(m), 2048), VERSION_ERROR);
}

TEST_F(AdcCal, Version0PartReportsNoResistance)
{
    program(layout_v01(0, kDs, kBs, kDd, kBd, 0x4321));
    EXPECT_EQ(ADC_GetResistance(), 0);
    EXPECT_EQ(ADC_Resistance_Value, 0x4321);
}

TEST_F(AdcCal, EdgeSamples)
{
    const Poly pos{100, 80000, 57};   /* c / 10 = 5.7 */
    const Poly neg{100, 80000, -57};  /* c / 10 = -5.7 */
    struct Case {
        int version;
        Poly poly;
        ADC_SampleMode mode;
        uint16_t sample;
        float expect;
    } cases[] = {
        /* Sample 0 single-ended: max(c / 10, 0). */
        {1, pos, DIVIDE_SINGLE_MODE, 0, static_cast<float>(5.7)},
        {1, neg, DIVIDE_SINGLE_MODE, 0, 0.0f},
        {0, neg, BYPASS_SINGLE_MODE, 0, 0.0f},
        /* Differential zero (2048): c / 10 on version 1, -c / 10 on version 0. */
        {1, pos, DIVIDE_DIFFERENTIAL_MODE, 2048, static_cast<float>(5.7)},
        {0, pos, DIVIDE_DIFFERENTIAL_MODE, 2048, -static_cast<float>(5.7)},
        {1, neg, BYPASS_DIFFERENTIAL_MODE, 2048, -static_cast<float>(5.7)},
        {0, neg, BYPASS_DIFFERENTIAL_MODE, 2048, static_cast<float>(5.7)},
    };
    for (const Case &c : cases) {
        SetUp();
        SCOPED_TRACE(::testing::Message() << "version " << c.version << " mode " << c.mode
                                          << " sample " << c.sample << " c " << c.poly.c);
        program(layout_v01(c.version, c.poly, c.poly, c.poly, c.poly, 0));
        ASSERT_TRUE(ADC_CalibrationInit());
        EXPECT_EQ(bits(volts(c.mode, c.sample)), bits(c.expect));
    }
}

/* Every sample of every mode, bit for bit against the independent evaluation. */
TEST_F(AdcCal, VoltageMatchesReferenceBitForBitEverywhere)
{
    const std::vector<std::array<Poly, 4>> sets = {
        {kDs, kBs, kDd, kBd},
        /* Extremes of the stored widths, where b * x leaves 32 bits. */
        {Poly{-32768, 8388607, 32767}, Poly{32767, -8388608, -32768}, Poly{-32768, -8388608, 0},
         Poly{32767, 8388607, -1}},
        {Poly{1, 1, 1}, Poly{-1, -1, -1}, Poly{0, 0, 0}, Poly{7777, -123456, 2222}},
    };
    long differs_from_single_rounding = 0;
    for (int version : {0, 1}) {
        for (const auto &set : sets) {
            SetUp();
            program(layout_v01(version, set[0], set[1], set[2], set[3], 0));
            ASSERT_TRUE(ADC_CalibrationInit());
            for (int m = 1; m <= 4; ++m) {
                const Poly &p = set[static_cast<size_t>(m - 1)];
                bool diff = m >= 3;
                for (int s = 0; s <= 4095; ++s) {
                    int x = diff ? s - 2048 : s;
                    float ref = reference_volts(p, x);
                    if (!diff)
                        ref = ref < 0.0f ? 0.0f : ref;
                    else if (version == 0)
                        ref = -ref;
                    float got = volts(static_cast<ADC_SampleMode>(m), static_cast<uint16_t>(s));
                    ASSERT_EQ(bits(got), bits(ref))
                        << "version " << version << " mode " << m << " sample " << s << " a " << p.a
                        << " b " << p.b << " c " << p.c << ": " << got << " vs " << ref;
                    if (bits(reference_volts(p, x)) != bits(single_rounding_volts(p, x)))
                        ++differs_from_single_rounding;
                }
            }
        }
    }
    /* The rounding sequence decides the last bit often enough for this test to see it. */
    EXPECT_GT(differs_from_single_rounding, 100);
}

TEST_F(AdcCal, SingleEndedNeverNegativeDifferentialKeepsSign)
{
    const Poly down{0, -80000, 0}; /* V = -0.8 * x */
    program(layout_v01(1, down, down, down, down, 0));
    ASSERT_TRUE(ADC_CalibrationInit());
    EXPECT_EQ(bits(volts(DIVIDE_SINGLE_MODE, 4000)), bits(0.0f));
    EXPECT_EQ(bits(volts(DIVIDE_DIFFERENTIAL_MODE, 4000)), bits(reference_volts(down, 4000 - 2048)));
    EXPECT_LT(volts(DIVIDE_DIFFERENTIAL_MODE, 4000), 0.0f);
    EXPECT_GT(volts(BYPASS_DIFFERENTIAL_MODE, 100), 0.0f);
}

}  // namespace
