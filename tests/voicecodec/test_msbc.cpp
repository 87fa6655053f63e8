// mSBC encoder: call contract, exact frames for known inputs, the analysis filter against
// the A2DP equations, and decoding by BlueZ's SBC library compared with its own encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>

#include "msbc_encode.h"
#include "msbc_internal.h"
#include "sbc_peer.h"
#include "sbc_reference.h"
#include "signals.h"

namespace {

using vc::Frames;
using vc::Pcm;

// SBC CRC-8 computed bit by bit: polynomial 0x1D, initial value 0x0F, MSB first.
uint8_t crc8_bitwise(const uint8_t *data, size_t len)
{
    uint8_t crc = 0x0F;
    for (size_t i = 0; i < len; i++) {
        for (int b = 7; b >= 0; b--) {
            uint8_t in = static_cast<uint8_t>((data[i] >> b) & 1);
            uint8_t top = static_cast<uint8_t>(crc >> 7);
            crc = static_cast<uint8_t>(crc << 1);
            if (top ^ in) {
                crc ^= 0x1D;
            }
        }
    }
    return crc;
}

// Writes values MSB first.
struct BitWriter {
    std::vector<uint8_t> out;
    int used = 0;
    void put(uint32_t value, int bits)
    {
        for (int b = bits - 1; b >= 0; b--) {
            if (used % 8 == 0) {
                out.push_back(0);
            }
            out.back() |= static_cast<uint8_t>(((value >> b) & 1) << (7 - used % 8));
            used++;
        }
    }
};

class MsbcTest : public ::testing::Test {
protected:
    void SetUp() override { msbc_deinit(); }
    void TearDown() override { msbc_deinit(); }
};

TEST_F(MsbcTest, CallContractResults)
{
    std::vector<uint8_t> in(MSBC_PCM_OCTETS, 0);
    std::vector<uint8_t> out(MSBC_FRAME_OCTETS, 0xEE);
    uint32_t written = 0;

    // Not initialised: before msbc_init.
    EXPECT_EQ(msbc_encode(in.data(), 240, out.data(), 57, &written), MSBC_ERR_NOT_INIT);

    ASSERT_EQ(msbc_init(), &msbc_global_data);
    EXPECT_EQ(msbc_global_data.position, MSBC_X_START);
    EXPECT_EQ(msbc_global_data.initialised, 1);

    struct Case {
        const char *name;
        const void *input;
        uint32_t input_len;
        void *output;
        uint32_t output_len;
    } cases[] = {
        {"NULL input", nullptr, 240, out.data(), 57},
        {"NULL output", in.data(), 240, nullptr, 57},
        {"input 239 octets", in.data(), 239, out.data(), 57},
        {"input empty", in.data(), 0, out.data(), 57},
        {"output 56 octets", in.data(), 240, out.data(), 56},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        written = 1234;
        EXPECT_EQ(msbc_encode(c.input, c.input_len, c.output, c.output_len, &written), MSBC_ERR_PARAM);
        EXPECT_EQ(written, 1234u);
        EXPECT_EQ(out[0], 0xEE) << "output touched on error";
        EXPECT_EQ(msbc_global_data.position, MSBC_X_START) << "state changed on error";
        EXPECT_EQ(msbc_global_data.analysis_count % 15, 0u);
    }

    // Longer buffers are fine: exactly 240 octets are consumed and 57 written.
    std::vector<uint8_t> big_in(1000, 0);
    std::vector<uint8_t> big_out(100, 0xEE);
    EXPECT_EQ(msbc_encode(big_in.data(), 1000, big_out.data(), 100, &written), 240);
    EXPECT_EQ(written, 57u);
    EXPECT_EQ(big_out[57], 0xEE);
    EXPECT_EQ(msbc_encode(in.data(), 240, out.data(), 57, nullptr), 240);

    EXPECT_EQ(msbc_deinit(), 0);
    EXPECT_EQ(msbc_encode(in.data(), 240, out.data(), 57, &written), MSBC_ERR_NOT_INIT);
}

TEST_F(MsbcTest, InitClearsHistoryButKeepsTheCallCounter)
{
    msbc_init();
    Pcm loud = vc::noise(0.05, 20000, 7);
    std::vector<uint8_t> in = vc::to_le(loud);
    uint8_t frame[MSBC_FRAME_OCTETS];
    uint32_t before = msbc_global_data.analysis_count;
    ASSERT_EQ(msbc_encode(in.data(), 240, frame, sizeof frame, nullptr), 240);
    ASSERT_EQ(msbc_encode(in.data() + 240, 240, frame, sizeof frame, nullptr), 240);
    EXPECT_EQ(msbc_global_data.analysis_count, before + 30);

    msbc_init();
    EXPECT_EQ(msbc_global_data.analysis_count, before + 30);
    EXPECT_EQ(msbc_global_data.position, MSBC_X_START);
    for (int16_t v : msbc_global_data.x) {
        ASSERT_EQ(v, 0);
    }
}

// Silence: all scale factors 0, allocation 4,4,3,3,3,3,3,3 and codes 7,7,3,3,3,3,3,3.
TEST_F(MsbcTest, SilentInputGivesTheKnownFrame)
{
    const uint8_t allocation[8] = {4, 4, 3, 3, 3, 3, 3, 3};
    const uint32_t codes[8] = {7, 7, 3, 3, 3, 3, 3, 3};
    BitWriter w;
    w.put(0xAD, 8);
    w.put(0x00, 8);
    w.put(0x00, 8);
    w.put(0x00, 8);  // CRC, filled below
    w.put(0, 32);    // eight 4-bit scale factors
    for (int blk = 0; blk < 15; blk++) {
        for (int sb = 0; sb < 8; sb++) {
            w.put(codes[sb], allocation[sb]);
        }
    }
    std::vector<uint8_t> expected = w.out;
    expected.resize(MSBC_FRAME_OCTETS, 0);
    const uint8_t crc_input[6] = {0, 0, 0, 0, 0, 0};
    expected[3] = crc8_bitwise(crc_input, sizeof crc_input);

    uint32_t zero_sf[8] = {};
    uint8_t bits[8];
    sbc_calculate_bits(zero_sf, bits);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 8), std::vector<uint8_t>(allocation, allocation + 8));

    // Every frame of a silent stream, across both history alignments and the move.
    Frames frames = vc::kit_msbc_encode(vc::silence(0.1));
    ASSERT_EQ(frames.size(), 13u);
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i], expected) << "frame " << i;
    }
    // And libsbc decodes it back to silence.
    for (int16_t s : vc::libsbc_msbc_decode(frames)) {
        ASSERT_EQ(s, 0);
    }
}

TEST(MsbcTables, CrcTableIsTheSbcCrc8)
{
    for (unsigned i = 0; i < 256; i++) {
        // The table entry is the CRC register after shifting in i from a zero register.
        uint8_t reg = static_cast<uint8_t>(i);
        for (int b = 0; b < 8; b++) {
            reg = static_cast<uint8_t>((reg & 0x80) ? (reg << 1) ^ 0x1D : reg << 1);
        }
        ASSERT_EQ(crc_table[i], reg) << "entry " << i;
    }
}

TEST(MsbcTables, LoudnessOffsetsFor16kHz)
{
    const int8_t expected[8] = {-2, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(msbc_offset, expected, sizeof expected));
}

// Loudness allocation known answers, worked by hand from the A2DP procedure.
TEST(MsbcAllocation, KnownAnswers)
{
    struct Case {
        uint32_t sf[8];
        uint8_t bits[8];
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, {4, 4, 3, 3, 3, 3, 3, 3}},
        // bitneed 6, -5 x7: slices stop at -6 with 12 bits; 2 bits to sb1..6, +1 +1 to sb0.
        {{10, 0, 0, 0, 0, 0, 0, 0}, {14, 2, 2, 2, 2, 2, 2, 0}},
        // bitneed 4, 3 x6, 2: slices stop at 0 with 24 bits (4, 3 x6, 2); +1 to sb0, sb1.
        {{6, 6, 6, 6, 6, 6, 6, 6}, {5, 4, 3, 3, 3, 3, 3, 2}},
        // bitneed 8, 0 x7: slices stop at -2 with 24 bits (10, 2 x7); +1 to sb0, sb1.
        {{15, 1, 1, 1, 1, 1, 1, 1}, {11, 3, 2, 2, 2, 2, 2, 2}},
        // bitneed 15 alone: capped at 16 bits, the other subbands get the other 10.
        {{15, 0, 0, 0, 0, 0, 0, 0}, {16, 2, 2, 2, 2, 2, 0, 0}},
    };
    for (const Case &c : cases) {
        uint8_t bits[8];
        sbc_calculate_bits(c.sf, bits);
        EXPECT_EQ(std::vector<uint8_t>(bits, bits + 8), std::vector<uint8_t>(c.bits, c.bits + 8))
            << "scale factors " << c.sf[0] << "," << c.sf[1] << ",...," << c.sf[7];
    }
}

TEST(MsbcAllocation, AlwaysSpendsTheWholeBitpool)
{
    std::mt19937 gen(11);
    std::uniform_int_distribution<uint32_t> d(0, 15);
    for (int n = 0; n < 20000; n++) {
        uint32_t sf[8];
        for (auto &v : sf) {
            v = d(gen);
        }
        uint8_t bits[8];
        sbc_calculate_bits(sf, bits);
        int total = 0;
        for (int sb = 0; sb < 8; sb++) {
            ASSERT_LE(bits[sb], 16);
            if (sf[sb] == 0) {
                ASSERT_LE(bits[sb], 5) << "a silent subband never gets more than its share";
            }
            total += bits[sb];
        }
        ASSERT_EQ(total, MSBC_BITPOOL);
    }
}

// The fixed-point filter bank against the A2DP equations in double precision, through
// the permuted history over many frames (both window alignments and the history move).
TEST(MsbcAnalysis, MatchesTheSpecificationFilterBank)
{
    Pcm input = vc::noise(0.2, 32767, 3);  // worst case for overflow: full-scale noise
    Pcm tone = vc::sweep(50, 7900, 0.2, 30000);
    input.insert(input.end(), tone.begin(), tone.end());
    msbc_global_data_t *st = msbc_init();
    vc::ReferenceAnalysis ref;
    double err2 = 0;
    double max_err = 0;
    size_t count = 0;
    for (size_t off = 0; off + 120 <= input.size(); off += 120) {
        std::vector<uint8_t> le = vc::to_le(Pcm(input.begin() + off, input.begin() + off + 120));
        msbc_prepare_x_buffer(st, le.data());
        msbc_analyze_frame(st);
        for (int blk = 0; blk < 15; blk++) {
            std::array<double, 8> s = ref.block(&input[off + 8 * blk]);
            for (int k = 0; k < 8; k++) {
                double got = st->sb_sample[blk][k] / 32768.0;
                double e = got - s[k];
                err2 += e * e;
                max_err = std::max(max_err, std::fabs(e));
                count++;
            }
        }
    }
    msbc_deinit();
    // In PCM units: the 16-bit intermediate sums add about 0.4 rms.
    EXPECT_LT(std::sqrt(err2 / count), 0.6);
    EXPECT_LT(max_err, 2.5);
}

// The window coefficients and cosine matrix of both tables, derived again from the
// published prototype filter and the analysis matrix formula.
TEST(MsbcTables, AnalysisTablesFollowFromThePrototypeFilterAndCosineMatrix)
{
    // History order within a group: slot -> time of the sample stored there (0 oldest).
    const int slot_time[16] = {15, 7, 14, 8, 13, 9, 12, 10, 11, 3, 6, 0, 5, 1, 4, 2};
    for (int table = 0; table < 2; table++) {
        SCOPED_TRACE(table == 0 ? "analysis_consts_1 (window on a group)" : "analysis_consts_2 (mid-group)");
        const int16_t *consts = table == 0 ? analysis_consts_1 : analysis_consts_2;
        const int start_slot = table == 0 ? 0 : 8;
        // The newest sample the window covers: time 15 of the first group, or time 7 of
        // it when the window starts mid-group (the group's newer half has not arrived).
        const int newest = table == 0 ? 15 : 7;
        int fold_of_acc[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        for (int n = 0; n < 80; n++) {
            int slot = (start_slot + n) % 16;
            int group = (start_slot + n) / 16;
            int age = newest - slot_time[slot] + 16 * group;  // SBC X index (0 newest)
            double expected = 0;
            int fold = -1;
            if (age >= 0 && age < 80) {
                fold = age % 16;
                // Y[i] with i = 12 has a zero column; i = 13..15 enter with the opposite
                // sign of their partners 11..9 (cos is odd about i = 12).
                if (fold != 12) {
                    double sign = fold >= 13 ? -1.0 : 1.0;
                    expected = std::round(sign * vc::kProto8[age] * (1 << MSBC_WINDOW_SCALE_BITS));
                }
            }
            ASSERT_EQ(consts[n], expected) << "window coefficient " << n;
            // Each accumulator folds Y pairs whose matrix columns agree: i / 8 - i, i / 24 - i.
            if (fold >= 0 && fold != 12) {
                int base = fold <= 8 ? std::min(fold, 8 - fold) : std::min(fold, 24 - fold);
                if (fold == 8) {
                    base = 0;
                }
                int acc = (n % 16) / 2;
                if (fold_of_acc[acc] < 0) {
                    fold_of_acc[acc] = base;
                }
                EXPECT_EQ(fold_of_acc[acc], base) << "accumulator " << acc << " mixes columns";
            }
        }
        for (int k = 0; k < 8; k++) {
            for (int j = 0; j < 8; j++) {
                ASSERT_GE(fold_of_acc[j], 0);
                double expected = std::round(vc::analysis_cos(k, fold_of_acc[j]) * (1 << MSBC_COS_SCALE_BITS));
                EXPECT_EQ(consts[80 + 8 * k + j], expected) << "matrix row " << k << " column " << j;
            }
        }
    }
}

// Scale factors: the bit length of max |sample| - 1 (with a floor of 2^15), minus 16.
TEST(MsbcScaleFactors, BoundTheSubbandSamples)
{
    msbc_global_data_t st{};
    // 2^16 is 2.0 in PCM units, the range of scale factor 0.
    const int32_t peaks[8] = {0, 1, 65536, 65537, 131072, -131073, 1 << 30, INT32_MIN + 1};
    const uint32_t expected[8] = {0, 0, 0, 1, 1, 2, 14, 15};
    for (int sb = 0; sb < 8; sb++) {
        st.sb_sample[7][sb] = peaks[sb];
        st.sb_sample[2][sb] = peaks[sb] / 3;
    }
    msbc_calc_scale_factores(&st);
    for (int sb = 0; sb < 8; sb++) {
        EXPECT_EQ(st.scale_factor[sb], expected[sb]) << "peak " << peaks[sb];
    }
}

// Quantiser extremes: -2^(sf + 16) maps to code 0 and +2^(sf + 16) to 2^bits - 1; the
// widest scale factor (15) takes the whole 32-bit sample range without overflowing.
TEST(MsbcPack, QuantiserCoversTheScaleFactorRange)
{
    struct Case {
        uint32_t sf;
        int32_t low;
        int32_t high;
        uint32_t high_code_below_top;  // 0: top code, 1: one below
    } cases[] = {
        {14, -(1 << 30), 1 << 30, 0},
        {15, INT32_MIN, INT32_MAX, 1},
        {0, -(1 << 16), 1 << 16, 0},
    };
    const uint8_t bits[8] = {16, 2, 2, 2, 2, 2, 0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sf);
        msbc_global_data_t st{};
        for (int sb = 0; sb < 8; sb++) {
            st.scale_factor[sb] = c.sf;
        }
        for (int blk = 0; blk < 15; blk++) {
            for (int sb = 0; sb < 8; sb++) {
                st.sb_sample[blk][sb] = (blk % 2) ? c.high : c.low;
            }
        }
        uint8_t frame[MSBC_FRAME_OCTETS];
        msbc_pack_frame(&st, bits, frame);
        BitWriter w;
        for (int blk = 0; blk < 15; blk++) {
            for (int sb = 0; sb < 8; sb++) {
                if (bits[sb]) {
                    uint32_t top = (1u << bits[sb]) - 1;
                    w.put((blk % 2) ? top - c.high_code_below_top : 0, bits[sb]);
                }
            }
        }
        std::vector<uint8_t> expected = w.out;
        expected.resize(MSBC_FRAME_OCTETS - 8, 0);
        EXPECT_EQ(std::vector<uint8_t>(frame + 8, frame + MSBC_FRAME_OCTETS), expected);
        uint8_t sf_octet = static_cast<uint8_t>(c.sf << 4 | c.sf);
        EXPECT_EQ(frame[4], sf_octet);
        EXPECT_EQ(frame[7], sf_octet);
        const uint8_t crc_in[6] = {0, 0, sf_octet, sf_octet, sf_octet, sf_octet};
        EXPECT_EQ(frame[3], crc8_bitwise(crc_in, 6));
    }
}

// msbc_init after an odd number of frames must not pair windows with the wrong table.
TEST_F(MsbcTest, ReinitAfterAnOddNumberOfFramesEncodesLikeAFreshEncoder)
{
    Pcm input = vc::sweep(100, 7000, 0.3, 20000);
    Frames fresh = vc::kit_msbc_encode(input);
    for (int extra : {1, 2, 3}) {
        msbc_init();
        std::vector<uint8_t> in(240, 0x11);
        uint8_t frame[57];
        for (int i = 0; i < extra; i++) {
            ASSERT_EQ(msbc_encode(in.data(), 240, frame, 57, nullptr), 240);
        }
        msbc_deinit();
        EXPECT_EQ(vc::kit_msbc_encode(input), fresh) << extra << " frames before msbc_init";
    }
}

struct Signal {
    const char *name;
    Pcm (*make)();
    double min_snr_db;  // sanity floor for libsbc's own result
};

Pcm scaled(const Pcm &in, double gain)
{
    Pcm out(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        out[i] = static_cast<int16_t>(std::lround(in[i] * gain));
    }
    return out;
}

const Pcm &speech_signal()
{
    static const Pcm s = vc::speech("The quick brown fox jumps over the lazy dog. Wideband speech at sixteen kilohertz.");
    return s;
}
Pcm make_speech() { return speech_signal(); }
Pcm make_quiet_speech() { return scaled(speech_signal(), 0.01); }  // -40 dB
Pcm make_sweep() { return vc::sweep(30, 7900, 2.0, 16000); }
Pcm make_low_sweep() { return vc::sweep(30, 7900, 1.0, 3000); }
Pcm make_square() { return vc::full_scale_square(440, 1.0); }
Pcm make_noise() { return vc::noise(1.0, 12000, 5); }

void PrintTo(const Signal &s, std::ostream *os) { *os << s.name; }

class MsbcAgainstLibsbc : public ::testing::TestWithParam<Signal> {};

TEST_P(MsbcAgainstLibsbc, SnrWithinOneDecibelOfLibsbcEncoder)
{
    const Signal &sig = GetParam();
    Pcm input = sig.make();
    ASSERT_GE(input.size(), 120u * 50) << "signal too short";

    Frames kit = vc::kit_msbc_encode(input);
    Frames ref = vc::libsbc_msbc_encode(input);
    ASSERT_EQ(kit.size(), ref.size());
    for (const auto &f : kit) {
        ASSERT_EQ(f[0], 0xAD);
        ASSERT_EQ(f[1], 0x00);
        ASSERT_EQ(f[2], 0x00);
        const uint8_t crc_in[6] = {f[1], f[2], f[4], f[5], f[6], f[7]};
        ASSERT_EQ(f[3], crc8_bitwise(crc_in, 6));
    }
    Pcm kit_out = vc::libsbc_msbc_decode(kit);
    Pcm ref_out = vc::libsbc_msbc_decode(ref);
    ASSERT_EQ(kit_out.size(), kit.size() * 120);

    vc::Alignment a_kit = vc::align_snr(input, kit_out, 400, 240);
    vc::Alignment a_ref = vc::align_snr(input, ref_out, 400, 240);
    size_t same = 0;
    for (size_t i = 0; i < kit.size(); i++) {
        same += kit[i] == ref[i];
    }
    RecordProperty("kit_snr_db", std::to_string(a_kit.snr_db));
    RecordProperty("libsbc_snr_db", std::to_string(a_ref.snr_db));
    std::printf("    %-12s kit %.2f dB (delay %d), libsbc %.2f dB (delay %d), identical frames %zu/%zu\n",
                sig.name, a_kit.snr_db, a_kit.delay, a_ref.snr_db, a_ref.delay, same, kit.size());
    EXPECT_EQ(a_kit.delay, a_ref.delay);
    EXPECT_GT(a_ref.snr_db, sig.min_snr_db);
    EXPECT_NEAR(a_kit.snr_db, a_ref.snr_db, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, MsbcAgainstLibsbc,
                         ::testing::Values(Signal{"speech", make_speech, 10.0},
                                           Signal{"quiet_speech", make_quiet_speech, 10.0},
                                           Signal{"sweep", make_sweep, 10.0},
                                           Signal{"low_sweep", make_low_sweep, 10.0},
                                           Signal{"square", make_square, 5.0},
                                           Signal{"noise", make_noise, 5.0}),
                         [](const ::testing::TestParamInfo<Signal> &info) { return std::string(info.param.name); });

}  // namespace
