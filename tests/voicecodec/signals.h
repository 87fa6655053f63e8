// Test signals for the voice encoders and the measures used to judge them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vc {

using Pcm = std::vector<int16_t>;

constexpr int kRate = 16000;

// Spoken English from espeak-ng, resampled to 16 kHz mono by sox and normalised to
// -1 dBFS. Fails the calling test (and returns empty) when a tool is missing or fails.
Pcm speech(const std::string &text);

// Logarithmic sine sweep from f0 to f1 Hz over the given duration.
Pcm sweep(double f0, double f1, double seconds, double amplitude);
// Square wave between -32768 and 32767.
Pcm full_scale_square(double freq, double seconds);
Pcm silence(double seconds);
// Pseudo-random white noise (fixed seed).
Pcm noise(double seconds, double amplitude, uint32_t seed);

// Little-endian octets of the samples and back.
std::vector<uint8_t> to_le(const Pcm &pcm);
Pcm from_le(const std::vector<uint8_t> &octets);

struct Alignment {
    int delay = 0;      // decoded[n + delay] corresponds to input[n]
    double snr_db = 0;  // over the aligned overlap
};

// Finds the delay (0..max_delay) at which decoded best matches input and reports the
// signal-to-noise ratio there, skipping `skip` samples at the start.
Alignment align_snr(const Pcm &input, const Pcm &decoded, int max_delay, int skip = 0);

// Signal-to-noise ratio of decoded against input at a known delay.
double snr_at(const Pcm &input, const Pcm &decoded, int delay, int skip = 0);

// Runs a shell command; true when it exits with 0.
bool run(const std::string &cmd);

// A fresh temporary folder, removed by the destructor.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
};

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &data);

}  // namespace vc
