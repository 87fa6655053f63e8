// Command line of voiceenc: which encoder, its settings, and where the PCM comes from
// and the encoded stream goes.
#pragma once

#include <string>
#include <vector>

namespace voiceenc {

enum class Format { None, Msbc, Ima, Adpcm };

struct Options {
    Format format = Format::None;
    unsigned bits = 4;  // adpcm: bits kept per sample
    int mask = -1;      // adpcm: magnitude bits kept (-1: those of the kept code bits)
    unsigned fill = 0;  // adpcm: value assumed for the dropped magnitude bits
    bool pad = false;   // fill a partial last frame (or sample pair) with silence
    bool help = false;
    std::string input = "-";   // "-": standard input
    std::string output = "-";  // "-": standard output
};

// Exit statuses.
enum Status { kExitOk = 0, kExitIo = 1, kExitUsage = 2, kExitTruncated = 3 };

extern const char *const kUsage;

// Parses argv[1..]; on failure returns false with the message in *error.
bool parse_options(const std::vector<std::string> &args, Options *opt, std::string *error);

// The magnitude mask for the kept code bits: 4 -> 7, 3 -> 6, 2 -> 4.
unsigned default_mask(unsigned bits);

}  // namespace voiceenc
