// IMA ADPCM encoders: the 4-bit stream against a plain reference written from the IMA
// "Recommended Practices for Enhancing Digital Audio Compatibility in Multimedia Systems"
// algorithm, decoding by sox (an independent IMA decoder), predictor clamping, and the
// 2/3/4-bit packing of Adpcm_Coder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>

#include "adpcm_coder.h"
#include "ima_adpcm_encode.h"
#include "signals.h"

namespace {

using vc::Pcm;

// IMA step sizes: 7 * 1.1^n rounded, as published (89 entries).
const int kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Index change per magnitude code 0..7 (the sign bit does not matter).
const int kImaIndexShift[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// The published IMA algorithm: the encoder quantises the difference into a sign and three
// magnitude bits, then runs the decoder to get its next prediction.
struct ImaReference {
    int predicted = 0;
    int index = 0;

    int decode(int code)
    {
        int step = kImaSteps[index];
        int diffq = step >> 3;
        if (code & 4) {
            diffq += step;
        }
        if (code & 2) {
            diffq += step >> 1;
        }
        if (code & 1) {
            diffq += step >> 2;
        }
        predicted += (code & 8) ? -diffq : diffq;
        predicted = std::max(-32768, std::min(32767, predicted));
        index = std::max(0, std::min(88, index + kImaIndexShift[code & 7]));
        return predicted;
    }

    int encode(int sample)
    {
        int step = kImaSteps[index];
        int diff = sample - predicted;
        int code = 0;
        if (diff < 0) {
            code = 8;
            diff = -diff;
        }
        int threshold = step;
        for (int bit = 4; bit != 0; bit >>= 1) {
            if (diff >= threshold) {
                code |= bit;
                diff -= threshold;
            }
            threshold >>= 1;
        }
        decode(code);
        return code;
    }
};

std::vector<uint8_t> reference_ima(const Pcm &pcm)
{
    ImaReference ref;
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        int hi = ref.encode(pcm[i]);
        int lo = ref.encode(pcm[i + 1]);
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

Pcm reference_ima_decode(const std::vector<uint8_t> &codes)
{
    ImaReference ref;
    Pcm out;
    for (uint8_t b : codes) {
        out.push_back(static_cast<int16_t>(ref.decode(b >> 4)));
        out.push_back(static_cast<int16_t>(ref.decode(b & 15)));
    }
    return out;
}

struct Signal {
    const char *name;
    Pcm (*make)();
};
void PrintTo(const Signal &s, std::ostream *os) { *os << s.name; }

const Pcm &speech_signal()
{
    static const Pcm s = vc::speech("Adaptive differential pulse code modulation for a voice remote control.");
    return s;
}

Pcm make_speech() { return speech_signal(); }
Pcm make_sweep() { return vc::sweep(30, 7900, 1.0, 20000); }
Pcm make_square() { return vc::full_scale_square(300, 0.5); }
Pcm make_noise() { return vc::noise(0.5, 32767, 9); }
Pcm make_silence() { return vc::silence(0.2); }

class ImaStream : public ::testing::TestWithParam<Signal> {};

TEST_P(ImaStream, EqualsThePublishedAlgorithmBitForBit)
{
    Pcm pcm = GetParam().make();
    ASSERT_GE(pcm.size(), 1000u);
    pcm.resize(pcm.size() & ~size_t{1});
    std::vector<uint8_t> expected = reference_ima(pcm);

    // One call over the whole signal.
    std::vector<uint8_t> out(pcm.size() / 2 + 1, 0xEE);
    ima_adpcm_state_t st{0, 0};
    EXPECT_EQ(ima_adpcm_encode(pcm.data(), out.data(), static_cast<uint32_t>(pcm.size()), &st), pcm.size() / 2);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past sample_count / 2 octets";
    out.pop_back();
    EXPECT_EQ(out, expected);

    // The same stream in uneven pieces through the global state.
    ima_adpcm_global_state = {0, 0};
    std::vector<uint8_t> pieces;
    size_t pos = 0;
    for (size_t len = 2; pos < pcm.size(); len = (len * 3) % 998 + 2) {
        size_t n = std::min(len, pcm.size() - pos);
        std::vector<uint8_t> part(n / 2);
        ima_adpcm_encode(pcm.data() + pos, part.data(), static_cast<uint32_t>(n), &ima_adpcm_global_state);
        pieces.insert(pieces.end(), part.begin(), part.end());
        pos += n;
    }
    EXPECT_EQ(pieces, expected);
}

void put16(std::vector<uint8_t> &v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

// Re-wraps the encoder's stream as a Microsoft IMA ADPCM WAV file (format 0x11, 256-octet
// blocks of 505 samples) so that an independent decoder can read it: each block header
// carries the encoder's state before the block (as the block's first, uncoded sample and
// step index), followed by the block's 504 codes with the nibbles swapped (WAV IMA puts
// the earlier sample in the low nibble).
std::vector<uint8_t> ima_wav(const Pcm &pcm, size_t *blocks_out)
{
    const size_t per_block = 504;
    const size_t blocks = pcm.size() / per_block;
    std::vector<uint8_t> data;
    ima_adpcm_state_t st{0, 0};
    for (size_t b = 0; b < blocks; b++) {
        put16(data, static_cast<uint16_t>(st.valprev));
        data.push_back(st.index);
        data.push_back(0);
        std::vector<uint8_t> codes(per_block / 2);
        ima_adpcm_encode(&pcm[b * per_block], codes.data(), per_block, &st);
        for (uint8_t c : codes) {
            data.push_back(static_cast<uint8_t>((c >> 4) | (c << 4)));
        }
    }
    std::vector<uint8_t> f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    put32(f, 20);
    put16(f, 0x11);  // IMA ADPCM
    put16(f, 1);
    put32(f, vc::kRate);
    put32(f, vc::kRate * 256 / 505);
    put16(f, 256);  // block size
    put16(f, 4);
    put16(f, 2);
    put16(f, 505);  // samples per block
    f.insert(f.end(), {'f', 'a', 'c', 't'});
    put32(f, 4);
    put32(f, static_cast<uint32_t>(blocks * 505));
    f.insert(f.end(), {'d', 'a', 't', 'a'});
    put32(f, static_cast<uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    uint32_t riff = static_cast<uint32_t>(f.size() - 8);
    std::memcpy(&f[4], &riff, 4);
    *blocks_out = blocks;
    return f;
}

// sox's IMA ADPCM WAV reader, an independent decoder, reproduces the encoder's own
// predictions exactly, and the result is a sensible rendering of the input.
TEST_P(ImaStream, DecodesWithSox)
{
    const Signal &sig = GetParam();
    Pcm pcm = sig.make();
    size_t blocks = 0;
    std::vector<uint8_t> wav = ima_wav(pcm, &blocks);
    ASSERT_GE(blocks, 5u);

    vc::TempDir dir;
    vc::write_file(dir.path + "/in.wav", wav);
    ASSERT_TRUE(vc::run(std::string(VC_SOX) + " " + dir.path + "/in.wav -t raw -e signed-integer -b 16 " + dir.path +
                        "/out.raw"))
        << "sox could not decode the IMA ADPCM WAV file";
    Pcm decoded = vc::from_le(vc::read_file(dir.path + "/out.raw"));
    ASSERT_EQ(decoded.size(), blocks * 505);

    Pcm input(pcm.begin(), pcm.begin() + static_cast<long>(blocks * 504));
    Pcm from_sox;
    for (size_t b = 0; b < blocks; b++) {
        from_sox.insert(from_sox.end(), decoded.begin() + static_cast<long>(b * 505 + 1),
                        decoded.begin() + static_cast<long>(b * 505 + 505));
    }
    std::vector<uint8_t> codes(input.size() / 2);
    ima_adpcm_state_t st{0, 0};
    ima_adpcm_encode(input.data(), codes.data(), static_cast<uint32_t>(input.size()), &st);
    EXPECT_EQ(from_sox, reference_ima_decode(codes));

    if (std::string(sig.name) != "silence") {
        double snr = vc::snr_at(input, from_sox, 0);
        std::printf("    %-8s %.2f dB\n", sig.name, snr);
        // A full-scale square wave outruns the step adaptation on every edge.
        EXPECT_GT(snr, std::string(sig.name) == "square" ? 5.0 : 14.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ImaStream,
                         ::testing::Values(Signal{"speech", make_speech}, Signal{"sweep", make_sweep},
                                           Signal{"square", make_square}, Signal{"noise", make_noise},
                                           Signal{"silence", make_silence}),
                         [](const ::testing::TestParamInfo<Signal> &info) { return std::string(info.param.name); });

TEST(ImaAdpcm, TwoZerosFromTheInitialStateGiveOneZeroOctet)
{
    const int16_t in[2] = {0, 0};
    uint8_t out[2] = {0xAA, 0xAA};
    ima_adpcm_state_t st{0, 0};
    EXPECT_EQ(ima_adpcm_encode(in, out, 2, &st), 1u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xAA);
    EXPECT_EQ(st.valprev, 0);
    EXPECT_EQ(st.index, 0);
}

TEST(ImaAdpcm, FirstSampleGoesToTheHighNibble)
{
    // From (0, 0): +100 is far above step 7 -> code 7; the second sample equal to the
    // new prediction minus a lot -> sign set.
    const int16_t in[2] = {100, -100};
    uint8_t out[1];
    ima_adpcm_state_t st{0, 0};
    ima_adpcm_encode(in, out, 2, &st);
    ImaReference ref;
    int hi = ref.encode(100);
    int lo = ref.encode(-100);
    EXPECT_EQ(hi, 7);
    EXPECT_EQ(lo & 8, 8);
    EXPECT_EQ(out[0], hi << 4 | lo);
}

// A large step towards the rails saturates the prediction; it never wraps around. From
// -32000 with the largest step, -32768 is closer than one step: sign-only code 8, and the
// prediction -32000 - 4095 is clamped to -32768; a second -32768 then matches it exactly
// (code 0), which a wrapped prediction (+29441) could not give.
TEST(ImaAdpcm, PredictionClampsAtTheRails)
{
    struct Case {
        int16_t start;
        int16_t sample;
        uint8_t octet;
    } cases[] = {{-32000, -32768, 0x80}, {-30000, -32768, 0x80}, {32000, 32767, 0x00}, {32767, 32767, 0x00}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        ima_adpcm_state_t st{c.start, 88};
        const int16_t in[2] = {c.sample, c.sample};
        uint8_t out[1];
        ima_adpcm_encode(in, out, 2, &st);
        EXPECT_EQ(out[0], c.octet);
        ImaReference ref;
        ref.predicted = c.start;
        ref.index = 88;
        ref.encode(c.sample);
        EXPECT_EQ(ref.predicted, c.sample) << "reference clamps at the rail";
        ref.encode(c.sample);
        EXPECT_EQ(st.valprev, ref.predicted);
        EXPECT_EQ(c.sample < 0, st.valprev < 0);
    }
}

TEST(ImaAdpcm, OddCountLeavesTheLastSampleAndOutOfRangeIndexIsClamped)
{
    const int16_t in[3] = {1000, 2000, 3000};
    uint8_t out[2] = {0xAA, 0xAA};
    ima_adpcm_state_t st{0, 0};
    EXPECT_EQ(ima_adpcm_encode(in, out, 3, &st), 1u);
    EXPECT_EQ(out[1], 0xAA);

    // An index beyond the table is read as 88 (the caller owns the state record).
    ima_adpcm_state_t wild{0, 200};
    ima_adpcm_state_t top{0, 88};
    uint8_t a = 0;
    uint8_t b = 0;
    ima_adpcm_encode(in, &a, 2, &wild);
    ima_adpcm_encode(in, &b, 2, &top);
    EXPECT_EQ(a, b);
    EXPECT_EQ(wild.index, top.index);
}

// ---- Adpcm_Coder -------------------------------------------------------------------

// A plain model of the 2/3/4-bit coder: quantise, keep the top k code bits, append them
// to a bit string, rebuild the prediction from the kept magnitude bits.
struct CoderModel {
    int predicted = 0;
    int index = 0;
    std::vector<int> bits;  // the output bit string, MSB first

    void encode(int sample, unsigned k, unsigned mask, unsigned fill)
    {
        int step = kImaSteps[index];
        int diff = sample - predicted;
        bool negative = diff < 0;
        // Magnitude code: compare |diff| with step, step/2, step/4 (exactly, no truncation).
        double rest = std::fabs(static_cast<double>(diff));
        double threshold = step;
        unsigned m = 0;
        for (unsigned bit = 4; bit != 0; bit >>= 1) {
            if (rest > threshold) {
                m |= bit;
                rest -= threshold;
            }
            threshold /= 2;
        }
        unsigned code = (negative ? 8u : 0u) | m;
        for (int b = 3; b >= static_cast<int>(4 - k); b--) {
            bits.push_back((code >> b) & 1);
        }
        unsigned o = (m & mask) | fill;
        int vpdiff = (step * static_cast<int>(o) + (step >> 1)) >> 2;
        predicted = std::max(-32768, std::min(32767, negative ? predicted - vpdiff : predicted + vpdiff));
        index = std::max(0, std::min(88, index + kImaIndexShift[o & 7]));
    }

    std::vector<uint8_t> octets() const
    {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); i++) {
            out[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
        }
        return out;
    }
};

struct CoderCase {
    unsigned bits;
    unsigned mask;
    unsigned fill;
};
void PrintTo(const CoderCase &c, std::ostream *os) { *os << c.bits << " bits mask " << c.mask << " fill " << c.fill; }

class AdpcmCoderPacking : public ::testing::TestWithParam<CoderCase> {};

TEST_P(AdpcmCoderPacking, MatchesTheModelOnSpeechAndNoise)
{
    const CoderCase c = GetParam();
    for (const Pcm &pcm : {speech_signal(), vc::noise(0.2, 30000, 4), vc::full_scale_square(200, 0.1)}) {
        for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, pcm.size()}) {
            SCOPED_TRACE(n);
            CoderModel model;
            for (size_t i = 0; i < n; i++) {
                model.encode(pcm[i], c.bits, c.mask, c.fill);
            }
            std::vector<uint8_t> expected = model.octets();
            std::vector<uint8_t> out(expected.size() + 1, 0xEE);
            adpcm_enc_state_t st{};
            st.in = pcm.data();
            st.out = out.data();
            st.bits = c.bits;
            st.mask = c.mask;
            st.fill = c.fill;
            st.num_samples = static_cast<uint32_t>(n);
            Adpcm_Coder(&st);
            EXPECT_EQ(out.back(), 0xEE) << "wrote past ceil(n * bits / 8) octets";
            out.pop_back();
            ASSERT_EQ(out, expected);
            EXPECT_EQ(st.valprev, model.predicted);
            EXPECT_EQ(st.step_index, model.index);
            EXPECT_EQ(st.in, pcm.data()) << "input pointer advanced";
            EXPECT_EQ(st.out, out.data()) << "output pointer advanced";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, AdpcmCoderPacking,
                         ::testing::Values(CoderCase{4, 7, 0}, CoderCase{3, 6, 0}, CoderCase{3, 6, 1},
                                           CoderCase{2, 4, 0}, CoderCase{2, 4, 2}));

// Hand-worked layouts: 4 bits -> two codes per octet, first in the high nibble; 2 bits ->
// four codes per octet; 3 bits -> 8 codes in 3 octets, codes crossing octet borders.
TEST(AdpcmCoder, BitLayouts)
{
    // From (0, 0) with step 7: +1000 gives code 0111, index 8 (step 16); then -1000 gives
    // a negative code 1111.
    const int16_t in[8] = {1000, -1000, 1000, -1000, 1000, -1000, 1000, -1000};
    {
        adpcm_enc_state_t st{};
        uint8_t out[1] = {0};
        st.in = in;
        st.out = out;
        st.bits = 4;
        st.mask = 7;
        st.num_samples = 2;
        Adpcm_Coder(&st);
        EXPECT_EQ(out[0], 0x7F);
    }
    for (unsigned k : {2u, 3u, 4u}) {
        SCOPED_TRACE(k);
        CoderModel model;
        std::vector<unsigned> codes;
        for (int16_t s : in) {
            size_t before = model.bits.size();
            model.encode(s, k, (7u << (4 - k)) & 7u, 0);
            unsigned code = 0;
            for (size_t i = before; i < model.bits.size(); i++) {
                code = code << 1 | static_cast<unsigned>(model.bits[i]);
            }
            codes.push_back(code);
        }
        // Pack the k-bit codes by hand into a 32-bit word, first code at the top.
        uint32_t word = 0;
        for (size_t i = 0; i < codes.size(); i++) {
            word |= codes[i] << (32 - k * (i + 1));
        }
        std::vector<uint8_t> expected = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                                         static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
        expected.resize(k);  // 8 codes of k bits = k octets
        std::vector<uint8_t> out(k, 0);
        adpcm_enc_state_t st{};
        st.in = in;
        st.out = out.data();
        st.bits = k;
        st.mask = (7u << (4 - k)) & 7u;
        st.num_samples = 8;
        Adpcm_Coder(&st);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(codes[0], 0x7u >> (4 - k)) << "first code: positive, magnitude 7";
    }
}

TEST(AdpcmCoder, PredictionClampsAtTheRails)
{
    for (int16_t rail : {int16_t{-32768}, int16_t{32767}}) {
        SCOPED_TRACE(rail);
        const int16_t in[4] = {rail, rail, rail, rail};
        uint8_t out[2];
        adpcm_enc_state_t st{};
        st.in = in;
        st.out = out;
        st.bits = 4;
        st.mask = 7;
        st.step_index = 88;
        st.valprev = rail < 0 ? -32000 : 32000;
        st.num_samples = 4;
        Adpcm_Coder(&st);
        EXPECT_EQ(st.valprev, rail);
    }
}

TEST(AdpcmCoder, WritesNothingForNoSamplesOrAnUnsupportedWidth)
{
    const int16_t in[4] = {100, 200, 300, 400};
    for (uint32_t bits : {0u, 1u, 5u, 8u, 16u}) {
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        adpcm_enc_state_t st{};
        st.in = in;
        st.out = out;
        st.bits = bits;
        st.num_samples = 4;
        st.valprev = 7;
        Adpcm_Coder(&st);
        EXPECT_EQ(out[0], 0xEE) << bits << " bits";
        EXPECT_EQ(st.valprev, 7);
    }
    uint8_t out[1] = {0xEE};
    adpcm_enc_state_t st{};
    st.in = in;
    st.out = out;
    st.bits = 4;
    st.num_samples = 0;
    Adpcm_Coder(&st);
    EXPECT_EQ(out[0], 0xEE);
    Adpcm_Coder(nullptr);
}

// Caller-set fields beyond their tables must not read outside them.
TEST(AdpcmCoder, OutOfRangeStateIsHeldToTheTables)
{
    const int16_t in[2] = {1000, -1000};
    uint8_t a[1];
    uint8_t b[1];
    adpcm_enc_state_t wild{};
    wild.in = in;
    wild.out = a;
    wild.bits = 4;
    wild.mask = 7;
    wild.fill = 0x10;  // beyond the 16-entry index table once OR-ed in
    wild.step_index = 500;
    wild.valprev = 1 << 20;
    wild.num_samples = 2;
    Adpcm_Coder(&wild);
    adpcm_enc_state_t tame = wild;
    tame.out = b;
    tame.fill = 0x10;
    tame.step_index = 88;
    tame.valprev = 32767;
    Adpcm_Coder(&tame);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(wild.valprev, tame.valprev);
}

// Decoding with the same reconstruction rule: more kept bits, better speech.
TEST(AdpcmCoder, SpeechQualityGrowsWithTheKeptBits)
{
    const Pcm &pcm = speech_signal();
    double previous = -100;
    for (unsigned k : {2u, 3u, 4u}) {
        unsigned mask = (7u << (4 - k)) & 7u;
        unsigned fill = k == 4 ? 0 : (1u << (3 - k));  // midpoint of the dropped bits
        std::vector<uint8_t> out((pcm.size() * k + 7) / 8);
        adpcm_enc_state_t st{};
        st.in = pcm.data();
        st.out = out.data();
        st.bits = k;
        st.mask = mask;
        st.fill = fill;
        st.num_samples = static_cast<uint32_t>(pcm.size());
        Adpcm_Coder(&st);
        // Decoder: read k bits, rebuild exactly like the encoder.
        Pcm decoded;
        int predicted = 0;
        int index = 0;
        for (size_t i = 0; i < pcm.size(); i++) {
            unsigned code = 0;
            for (unsigned b = 0; b < k; b++) {
                size_t bit = i * k + b;
                code = code << 1 | ((out[bit / 8] >> (7 - bit % 8)) & 1u);
            }
            code <<= 4 - k;
            int step = kImaSteps[index];
            unsigned o = ((code & 7u) & mask) | fill;
            int vpdiff = (step * static_cast<int>(o) + (step >> 1)) >> 2;
            predicted = std::max(-32768, std::min(32767, (code & 8) ? predicted - vpdiff : predicted + vpdiff));
            index = std::max(0, std::min(88, index + kImaIndexShift[o]));
            decoded.push_back(static_cast<int16_t>(predicted));
        }
        EXPECT_EQ(predicted, st.valprev);
        double snr = vc::snr_at(pcm, decoded, 0);
        std::printf("    %u bits: %.2f dB\n", k, snr);
        EXPECT_GT(snr, previous + 2.0);
        previous = snr;
    }
    EXPECT_GT(previous, 15.0);
}

}  // namespace
