#include "voiceenc_encode.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "adpcm_coder.h"
#include "ima_adpcm_encode.h"
#include "msbc_encode.h"

namespace voiceenc {

namespace {

// Whole samples per chunk: a multiple of 120 (mSBC frames), 2 (IMA pairs) and 8 (so that
// every 2-, 3- or 4-bit chunk ends on an octet boundary).
constexpr size_t kChunkSamples = 120 * 8 * 4;

std::vector<int16_t> to_samples(const std::vector<char> &octets, size_t count)
{
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; i++) {
        auto lo = static_cast<uint8_t>(octets[2 * i]);
        auto hi = static_cast<uint8_t>(octets[2 * i + 1]);
        s[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    return s;
}

class Encoder {
public:
    explicit Encoder(const Options &opt) : opt_(opt)
    {
        if (opt.format == Format::Msbc) {
            msbc_init();
        }
        adpcm_.bits = opt.bits;
        adpcm_.mask = opt.mask < 0 ? default_mask(opt.bits) : static_cast<uint32_t>(opt.mask);
        adpcm_.fill = opt.fill;
    }
    ~Encoder()
    {
        if (opt_.format == Format::Msbc) {
            msbc_deinit();
        }
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // Encodes samples; for mSBC a multiple of 120, for IMA an even count.
    std::vector<uint8_t> encode(const std::vector<int16_t> &s)
    {
        std::vector<uint8_t> out;
        switch (opt_.format) {
        case Format::Msbc: {
            out.resize(s.size() / MSBC_SAMPLES_PER_FRAME * MSBC_FRAME_OCTETS);
            for (size_t f = 0; f < s.size() / MSBC_SAMPLES_PER_FRAME; f++) {
                uint8_t pcm[MSBC_PCM_OCTETS];
                for (size_t i = 0; i < MSBC_SAMPLES_PER_FRAME; i++) {
                    auto u = static_cast<uint16_t>(s[f * MSBC_SAMPLES_PER_FRAME + i]);
                    pcm[2 * i] = static_cast<uint8_t>(u);
                    pcm[2 * i + 1] = static_cast<uint8_t>(u >> 8);
                }
                msbc_encode(pcm, sizeof pcm, &out[f * MSBC_FRAME_OCTETS], MSBC_FRAME_OCTETS, nullptr);
            }
            break;
        }
        case Format::Ima:
            out.resize(s.size() / 2);
            ima_adpcm_encode(s.data(), out.data(), static_cast<uint32_t>(s.size()), &ima_);
            break;
        case Format::Adpcm:
            if (!s.empty()) {
                out.resize((s.size() * opt_.bits + 7) / 8);
                adpcm_.in = s.data();
                adpcm_.out = out.data();
                adpcm_.num_samples = static_cast<uint32_t>(s.size());
                Adpcm_Coder(&adpcm_);
            }
            break;
        case Format::None:
            break;
        }
        return out;
    }

private:
    const Options &opt_;
    ima_adpcm_state_t ima_{0, 0};
    adpcm_enc_state_t adpcm_{};
};

bool put(std::ostream &out, const std::vector<uint8_t> &data)
{
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

}  // namespace

int encode_stream(const Options &opt, std::istream &in, std::ostream &out, std::string *error)
{
    Encoder enc(opt);
    std::vector<char> buf(kChunkSamples * 2);
    uint64_t total_octets = 0;
    for (;;) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        size_t got = static_cast<size_t>(in.gcount());
        total_octets += got;
        if (in.bad()) {
            *error = "cannot read the input";
            return kExitIo;
        }
        if (got == buf.size()) {
            if (!put(out, enc.encode(to_samples(buf, kChunkSamples)))) {
                *error = "cannot write the output";
                return kExitIo;
            }
            continue;
        }
        // End of input: a partial chunk remains.
        std::vector<int16_t> tail = to_samples(buf, got / 2);
        size_t whole = tail.size();
        int status = kExitOk;
        if (got % 2 != 0) {
            *error = "truncated input: " + std::to_string(total_octets) +
                     " octets is not a whole number of 16-bit samples";
            status = kExitTruncated;
        } else if (opt.format == Format::Msbc && tail.size() % MSBC_SAMPLES_PER_FRAME != 0) {
            size_t part = tail.size() % MSBC_SAMPLES_PER_FRAME;
            if (opt.pad) {
                tail.resize(tail.size() + MSBC_SAMPLES_PER_FRAME - part, 0);
                whole = tail.size();
            } else {
                *error = "truncated input: the last mSBC frame has " + std::to_string(part) + " of 120 samples (--pad fills it with silence)";
                whole = tail.size() - part;
                status = kExitTruncated;
            }
        } else if (opt.format == Format::Ima && tail.size() % 2 != 0) {
            if (opt.pad) {
                tail.push_back(0);
                whole = tail.size();
            } else {
                *error = "truncated input: IMA ADPCM takes samples in pairs and the input ends on an odd one (--pad adds a silent sample)";
                whole = tail.size() - 1;
                status = kExitTruncated;
            }
        }
        tail.resize(whole);
        if (!put(out, enc.encode(tail)) || !out.flush()) {
            *error = "cannot write the output";
            return kExitIo;
        }
        return status;
    }
}

int run(const std::vector<std::string> &args, std::istream &in, std::ostream &out, std::ostream &err)
{
    Options opt;
    std::string error;
    if (!parse_options(args, &opt, &error)) {
        err << "voiceenc: " << error << "\n" << "voiceenc: 'voiceenc --help' lists the options\n";
        return kExitUsage;
    }
    if (opt.help) {
        out << kUsage;
        return kExitOk;
    }
    std::ifstream in_file;
    std::istream *src = &in;
    if (opt.input != "-") {
        in_file.open(opt.input, std::ios::binary);
        if (!in_file) {
            err << "voiceenc: cannot open input '" << opt.input << "': " << std::strerror(errno) << "\n";
            return kExitIo;
        }
        src = &in_file;
    }
    std::ofstream out_file;
    std::ostream *dst = &out;
    if (opt.output != "-") {
        out_file.open(opt.output, std::ios::binary | std::ios::trunc);
        if (!out_file) {
            err << "voiceenc: cannot open output '" << opt.output << "': " << std::strerror(errno) << "\n";
            return kExitIo;
        }
        dst = &out_file;
    }
    int status = encode_stream(opt, *src, *dst, &error);
    if (status != kExitOk) {
        err << "voiceenc: " << error << "\n";
    }
    return status;
}

}  // namespace voiceenc
