#include "voiceenc_options.h"

#include <cstdlib>

namespace voiceenc {

const char *const kUsage =
    "usage: voiceenc --format msbc|ima|adpcm [--bits 2|3|4] [--mask M] [--fill F] [--pad]\n"
    "                [-o OUTPUT] [INPUT]\n"
    "Encodes raw 16-bit little-endian mono PCM (16 kHz) from INPUT (a file, or standard\n"
    "input when absent or \"-\") to OUTPUT (standard output when absent or \"-\").\n"
    "  --format msbc   57-octet mSBC frames, one per 120 samples\n"
    "  --format ima    4-bit IMA ADPCM, two samples per octet, first in the high nibble\n"
    "  --format adpcm  IMA ADPCM keeping the top --bits of each code (default 4) as a\n"
    "                  continuous MSB-first bit stream; --mask (0-7) names the magnitude\n"
    "                  bits kept (default: those the kept code bits carry), --fill (0-7)\n"
    "                  the value assumed for the dropped ones (default 0)\n"
    "  --pad           fill a partial last mSBC frame or IMA sample pair with silence\n"
    "                  instead of failing\n"
    "Exit status: 0 done, 1 input/output error, 2 wrong option, 3 truncated input.\n";

unsigned default_mask(unsigned bits)
{
    return (7u << (4 - bits)) & 7u;
}

namespace {

bool parse_number(const std::string &text, unsigned max, unsigned *value)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || text[0] == '-' || text[0] == '+' || v > max) {
        return false;
    }
    *value = static_cast<unsigned>(v);
    return true;
}

}  // namespace

bool parse_options(const std::vector<std::string> &args, Options *opt, std::string *error)
{
    bool have_input = false;
    bool adpcm_only = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= args.size()) {
                *error = "option '" + a + "' needs a value";
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            opt->help = true;
        } else if (a == "--format" || a == "-f") {
            if (!value(&v)) {
                return false;
            }
            if (v == "msbc") {
                opt->format = Format::Msbc;
            } else if (v == "ima") {
                opt->format = Format::Ima;
            } else if (v == "adpcm") {
                opt->format = Format::Adpcm;
            } else {
                *error = "invalid value '" + v + "' for --format (expected msbc, ima or adpcm)";
                return false;
            }
        } else if (a == "--bits") {
            unsigned n = 0;
            if (!value(&v)) {
                return false;
            }
            if (!parse_number(v, 4, &n) || n < 2) {
                *error = "invalid value '" + v + "' for --bits (expected 2, 3 or 4)";
                return false;
            }
            opt->bits = n;
            adpcm_only = true;
        } else if (a == "--mask" || a == "--fill") {
            unsigned n = 0;
            if (!value(&v)) {
                return false;
            }
            if (!parse_number(v, 7, &n)) {
                *error = "invalid value '" + v + "' for " + a + " (expected 0 to 7)";
                return false;
            }
            if (a == "--mask") {
                opt->mask = static_cast<int>(n);
            } else {
                opt->fill = n;
            }
            adpcm_only = true;
        } else if (a == "--pad") {
            opt->pad = true;
        } else if (a == "-o" || a == "--output") {
            if (!value(&opt->output)) {
                return false;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            *error = "unknown option '" + a + "'";
            return false;
        } else {
            if (have_input) {
                *error = "more than one input file ('" + opt->input + "' and '" + a + "')";
                return false;
            }
            opt->input = a;
            have_input = true;
        }
    }
    if (opt->help) {
        return true;
    }
    if (opt->format == Format::None) {
        *error = "missing --format (msbc, ima or adpcm)";
        return false;
    }
    if (adpcm_only && opt->format != Format::Adpcm) {
        *error = "--bits, --mask and --fill apply to --format adpcm only";
        return false;
    }
    return true;
}

}  // namespace voiceenc
