// voiceenc: the command's streams equal the encoders called directly, its options and
// its errors (wrong option, truncated input, missing file) with their exit statuses.
#include <gtest/gtest.h>

#include <sstream>

#include "adpcm_coder.h"
#include "ima_adpcm_encode.h"
#include "sbc_peer.h"
#include "signals.h"
#include "voiceenc_encode.h"

namespace {

using vc::Pcm;

// Holds voiceenc::run's exit status and the text it wrote to each stream, so a test can check
// standard output and standard error separately.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs the command in process: the string is served as standard input and both output streams are
// captured as strings, so no child process or file is needed.
Result run(const std::vector<std::string> &args, const std::string &input)
{
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    int status = voiceenc::run(args, in, out, err);
    return {status, out.str(), err.str()};
}

// Copies the octets into a std::string, the type Result::out holds, so encoder buffers compare
// byte for byte with the command's output.
std::string octets(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

std::string pcm_octets(const Pcm &pcm) { return octets(vc::to_le(pcm)); }

// Longer than the command's internal chunk, so chunk borders are crossed.
Pcm test_signal() { return vc::sweep(50, 7000, 0.8, 12000); }

TEST(Voiceenc, MsbcStreamEqualsTheEncoder)
{
    Pcm pcm = test_signal();
    // Cuts the signal to whole 120-sample mSBC frames, e.g. 12850 samples become 12840; a partial
    // last frame would end the run with status 3.
    pcm.resize(pcm.size() / 120 * 120);
    std::string expected;
    for (const auto &f : vc::kit_msbc_encode(pcm)) {
        expected += octets(f);
    }
    // The expected stream is every encoder frame concatenated in order; a successful run must also
    // leave standard error empty.
    Result r = run({"--format", "msbc"}, pcm_octets(pcm));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST(Voiceenc, ImaStreamEqualsTheEncoder)
{
    Pcm pcm = test_signal();
    // IMA ADPCM packs two samples per octet, so the buffer is half the sample count and the signal
    // needs an even count.
    std::vector<uint8_t> expected(pcm.size() / 2);
    ima_adpcm_state_t st{0, 0};
    ima_adpcm_encode(pcm.data(), expected.data(), static_cast<uint32_t>(pcm.size()), &st);
    // The trailing '-' names standard input, so the string passed to run is what gets encoded.
    Result r = run({"-f", "ima", "-"}, pcm_octets(pcm));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, octets(expected));
}

TEST(Voiceenc, AdpcmStreamEqualsOneCoderCall)
{
    Pcm pcm = test_signal();
    // Dropping 3 samples gives a count whose bit total at some widths is not a multiple of 8, so
    // the last octet is only partly filled.
    pcm.resize(pcm.size() - 3);  // a count that leaves a partial last octet
    struct Case {
        std::vector<std::string> args;
        uint32_t bits, mask, fill;
    } cases[] = {
        {{"--format", "adpcm"}, 4, 7, 0},
        {{"--format", "adpcm", "--bits", "3"}, 3, 6, 0},
        {{"--format", "adpcm", "--bits", "2", "--mask", "4", "--fill", "2"}, 2, 4, 2},
        {{"--bits", "3", "--fill", "0x1", "--mask", "6", "--format", "adpcm"}, 3, 6, 1},
    };
    for (const Case &c : cases) {
        // Folds bits, mask and fill into one trace label, e.g. 2, 4, 2 gives 242.
        SCOPED_TRACE(c.bits * 100 + c.mask * 10 + c.fill);
        // Octets are rounded up: 10 samples at 3 bits are 30 bits, and (30 + 7) / 8 gives 4.
        std::vector<uint8_t> expected((pcm.size() * c.bits + 7) / 8);
        adpcm_enc_state_t st{};
        st.in = pcm.data();
        st.out = expected.data();
        st.bits = c.bits;
        st.mask = c.mask;
        st.fill = c.fill;
        st.num_samples = static_cast<uint32_t>(pcm.size());
        // A single coder call over the whole signal is the reference, so the command must give the
        // same octets while it reads its input in chunks.
        Adpcm_Coder(&st);
        Result r = run(c.args, pcm_octets(pcm));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, octets(expected));
    }
}

TEST(Voiceenc, WrongOptionsExitWithStatus2)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--format", "msbc", "--bogus"}, "voiceenc: unknown option '--bogus'\n"},
        {{}, "voiceenc: missing --format (msbc, ima or adpcm)\n"},
        {{"--format", "mp3"}, "voiceenc: invalid value 'mp3' for --format (expected msbc, ima or adpcm)\n"},
        {{"--format"}, "voiceenc: option '--format' needs a value\n"},
        {{"--format", "adpcm", "--bits", "5"}, "voiceenc: invalid value '5' for --bits (expected 2, 3 or 4)\n"},
        {{"--format", "adpcm", "--bits", "1"}, "voiceenc: invalid value '1' for --bits (expected 2, 3 or 4)\n"},
        {{"--format", "adpcm", "--mask", "8"}, "voiceenc: invalid value '8' for --mask (expected 0 to 7)\n"},
        {{"--format", "adpcm", "--fill", "-1"}, "voiceenc: invalid value '-1' for --fill (expected 0 to 7)\n"},
        {{"--format", "adpcm", "--fill", "x"}, "voiceenc: invalid value 'x' for --fill (expected 0 to 7)\n"},
        {{"--format", "msbc", "--bits", "3"}, "voiceenc: --bits, --mask and --fill apply to --format adpcm only\n"},
        {{"--format", "ima", "a.raw", "b.raw"}, "voiceenc: more than one input file ('a.raw' and 'b.raw')\n"},
    };
    for (const Case &c : cases) {
        // 480 zero octets are valid input for every format, so only the arguments can cause the
        // failure.
        Result r = run(c.args, std::string(480, '\0'));
        EXPECT_EQ(r.status, 2) << c.message;
        // Only the first line of standard error is compared; any text after it is not checked.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.message);
        EXPECT_EQ(r.out, "") << "nothing is encoded after a wrong option";
    }
}

TEST(Voiceenc, TruncatedInputExitsWithStatus3AfterTheWholeUnits)
{
    const std::string two_frames(480, '\0');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        size_t out_octets;
        const char *message;
    } cases[] = {
        {{"-f", "msbc"}, two_frames + "x", 114, "voiceenc: truncated input: 481 octets is not a whole number of 16-bit samples\n"},
        {{"-f", "msbc"}, two_frames + std::string(74, '\0'), 114,
         "voiceenc: truncated input: the last mSBC frame has 37 of 120 samples (--pad fills it with silence)\n"},
        {{"-f", "ima"}, std::string(6, '\0'), 1,
         "voiceenc: truncated input: IMA ADPCM takes samples in pairs and the input ends on an odd one (--pad adds a silent sample)\n"},
        {{"-f", "adpcm"}, std::string(7, '\0'), 2, "voiceenc: truncated input: 7 octets is not a whole number of 16-bit samples\n"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args, c.input);
        EXPECT_EQ(r.status, 3) << c.message;
        EXPECT_EQ(r.err, c.message);
        // Only whole units are written before the error: 2 mSBC frames give 2 x 57 = 114 octets; 6
        // octets are 3 samples, one IMA pair, 1 octet; 7 octets hold 3 samples at the default 4
        // bits, 12 bits, 2 octets.
        EXPECT_EQ(r.out.size(), c.out_octets);
    }
}

TEST(Voiceenc, PadFillsTheLastUnitWithSilence)
{
    Pcm pcm = vc::noise(0.02, 8000, 2);  // 320 samples: 2 frames and 80 samples
    Pcm padded = pcm;
    // 320 samples padded with zeros to 360, three whole frames, is what --pad must reproduce.
    padded.resize(360, 0);
    std::string expected;
    for (const auto &f : vc::kit_msbc_encode(padded)) {
        expected += octets(f);
    }
    Result r = run({"--format", "msbc", "--pad"}, pcm_octets(pcm));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);

    Pcm odd(pcm.begin(), pcm.begin() + 7);
    Pcm even = odd;
    even.push_back(0);
    std::vector<uint8_t> ima(4);
    ima_adpcm_state_t st{0, 0};
    // Seven samples plus one silent sample make 8, which encode to 4 octets.
    ima_adpcm_encode(even.data(), ima.data(), 8, &st);
    r = run({"--format", "ima", "--pad"}, pcm_octets(odd));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, octets(ima));
}

TEST(Voiceenc, FilesHelpAndEmptyInput)
{
    vc::TempDir dir;
    Pcm pcm = vc::noise(0.015, 8000, 3);  // 240 samples: two frames
    vc::write_file(dir.path + "/in.raw", vc::to_le(pcm));
    Result r = run({"--format", "msbc", "-o", dir.path + "/out.msbc", dir.path + "/in.raw"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Two frames of 57 octets go to the -o file while standard output stays empty.
    EXPECT_EQ(vc::read_file(dir.path + "/out.msbc").size(), 114u);

    r = run({"--format", "msbc", dir.path + "/missing.raw"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "voiceenc: cannot open input '" + dir.path + "/missing.raw': No such file or directory\n");

    // The output directory does not exist, so opening the output fails with status 1.
    r = run({"--format", "ima", "-o", dir.path + "/no/such/dir/out"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open output"), std::string::npos);

    r = run({"--help"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: voiceenc --format msbc|ima|adpcm"), std::string::npos);

    // Empty input is zero whole units, so each format succeeds and writes nothing.
    for (const char *format : {"msbc", "ima", "adpcm"}) {
        r = run({"--format", format}, "");
        EXPECT_EQ(r.status, 0) << format;
        EXPECT_EQ(r.out, "") << format;
    }
}

// The installed command: exit statuses reach the shell and standard input works.
TEST(Voiceenc, CommandLineProgram)
{
    vc::TempDir dir;
    vc::write_file(dir.path + "/in.raw", std::vector<uint8_t>(481, 0));
    const std::string exe = VC_VOICEENC;
    // Shifting std::system's result right by 8 gives the exit status on POSIX; the 481 octets hold
    // 240 whole samples, written as 120 octets before status 3.
    EXPECT_EQ(std::system((exe + " --format ima < " + dir.path + "/in.raw > " + dir.path + "/o 2>" + dir.path + "/e").c_str()) >> 8, 3);
    std::vector<uint8_t> e = vc::read_file(dir.path + "/e");
    EXPECT_EQ(std::string(e.begin(), e.end()), "voiceenc: truncated input: 481 octets is not a whole number of 16-bit samples\n");
    EXPECT_EQ(vc::read_file(dir.path + "/o").size(), 120u);
    // An unknown option must exit with status 2; its message is discarded.
    EXPECT_EQ(std::system((exe + " --nope 2>/dev/null").c_str()) >> 8, 2);
}

}  // namespace
