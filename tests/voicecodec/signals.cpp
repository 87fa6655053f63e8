/*
 * Builds 16-bit test signals at kRate, converts samples to and from little-endian octets, runs
 * external tools and scores decoded audio by signal-to-noise ratio. Synthetic signals compute each
 * sample in double precision and pass it through sat16. Speech goes from espeak-ng to a WAV file,
 * then through sox to raw 16 kHz samples inside a TempDir that is deleted when it leaves scope.
 * align_snr scores every candidate delay with snr_at and keeps the best.
 */
#include "signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace vc {

namespace {
const double kPi = std::acos(-1.0);

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it reaches the shell as one argument: it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

// Clamps before rounding so a value beyond the int16 range saturates instead of overflowing the
// cast: 40000 gives 32767, -40000 gives -32768.
int16_t sat16(double v)
{
    if (v > 32767.0) {
        return 32767;
    }
    if (v < -32768.0) {
        return -32768;
    }
    return static_cast<int16_t>(std::lround(v));
}
}  // namespace

bool run(const std::string &cmd)
{
    // The command's output is discarded; any nonzero status, including a shell that could not
    // start, counts as failure.
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

TempDir::TempDir()
{
    // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of tmpl; on failure
    // path stays empty and the destructor removes nothing.
    std::string tmpl = (std::filesystem::temp_directory_path() / "voicecodec-XXXXXX").string();
    char *p = mkdtemp(tmpl.data());
    if (p == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path = p;
}

TempDir::~TempDir()
{
    if (!path.empty()) {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

Pcm speech(const std::string &text)
{
    TempDir dir;
    const std::string wav = dir.path + "/speech.wav";
    const std::string raw = dir.path + "/speech.raw";
    if (!run(std::string(VC_ESPEAK_NG) + " -s 150 -w " + quote(wav) + " " + quote(text))) {
        ADD_FAILURE() << "espeak-ng (" << VC_ESPEAK_NG << ") could not synthesise speech";
        return {};
    }
    if (!run(std::string(VC_SOX) + " " + quote(wav) +
             " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + quote(raw) + " gain -n -1")) {
        ADD_FAILURE() << "sox (" << VC_SOX << ") could not resample the speech";
        return {};
    }
    // The raw file has no header, so its octets are the samples themselves.
    return from_le(read_file(raw));
}

Pcm sweep(double f0, double f1, double seconds, double amplitude)
{
    const size_t n = static_cast<size_t>(seconds * kRate);
    // The instantaneous frequency is f0·e^(k·t), reaching f1 at t = seconds; the phase is its
    // integral 2π·f0·(e^(k·t) − 1)/k. For 30 to 7900 Hz over 1 s, k = ln(263.3) ≈ 5.57. Needs f0 >
    // 0 and f1 ≠ f0.
    const double k = std::log(f1 / f0) / seconds;
    Pcm out(n);
    for (size_t i = 0; i < n; i++) {
        double t = static_cast<double>(i) / kRate;
        double phase = 2 * kPi * f0 * (std::exp(k * t) - 1) / k;
        out[i] = sat16(amplitude * std::sin(phase));
    }
    return out;
}

Pcm full_scale_square(double freq, double seconds)
{
    const size_t n = static_cast<size_t>(seconds * kRate);
    Pcm out(n);
    for (size_t i = 0; i < n; i++) {
        double cycles = freq * static_cast<double>(i) / kRate;
        // The first half of each cycle is high: at 300 Hz a period is 53.3 samples, about 27 high
        // then 27 low.
        out[i] = (cycles - std::floor(cycles)) < 0.5 ? 32767 : -32768;
    }
    return out;
}

Pcm silence(double seconds)
{
    return Pcm(static_cast<size_t>(seconds * kRate), 0);
}

Pcm noise(double seconds, double amplitude, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    Pcm out(static_cast<size_t>(seconds * kRate));
    for (auto &s : out) {
        s = sat16(d(gen));
    }
    return out;
}

std::vector<uint8_t> to_le(const Pcm &pcm)
{
    std::vector<uint8_t> out(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        uint16_t u = static_cast<uint16_t>(pcm[i]);
        out[2 * i] = static_cast<uint8_t>(u & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    return out;
}

Pcm from_le(const std::vector<uint8_t> &octets)
{
    Pcm out(octets.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(octets[2 * i] | (octets[2 * i + 1] << 8)));
    }
    return out;
}

double snr_at(const Pcm &input, const Pcm &decoded, int delay, int skip)
{
    double sig = 0;
    double err = 0;
    // Sample n of the input pairs with decoded[n + delay]; the loop ends when decoded runs out.
    for (size_t n = static_cast<size_t>(skip); n < input.size(); n++) {
        size_t m = n + static_cast<size_t>(delay);
        if (m >= decoded.size()) {
            break;
        }
        double x = input[n];
        double e = x - decoded[m];
        sig += x * x;
        err += e * e;
    }
    // A perfect match would divide by zero, so it reports a fixed 200 dB.
    if (err == 0) {
        return 200.0;
    }
    return 10.0 * std::log10(sig / err);
}

Alignment align_snr(const Pcm &input, const Pcm &decoded, int max_delay, int skip)
{
    Alignment best;
    // Starting far below any real score means the first delay is always taken; the strict
    // comparison keeps the smallest delay on ties.
    best.snr_db = -1e9;
    for (int d = 0; d <= max_delay; d++) {
        double s = snr_at(input, decoded, d, skip);
        if (s > best.snr_db) {
            best.snr_db = s;
            best.delay = d;
        }
    }
    return best;
}

}  // namespace vc
