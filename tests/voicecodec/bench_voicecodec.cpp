// Encoder cost: mSBC per frame beside libsbc's mSBC encoder on the same frames, the
// stages of a kit frame, and the ADPCM encoders per sample. Prints the kit / libsbc ratio.
#include <benchmark/benchmark.h>
#include <sbc/sbc.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "adpcm_coder.h"
#include "ima_adpcm_encode.h"
#include "msbc_encode.h"
#include "msbc_internal.h"
#include "signals.h"

namespace {

constexpr size_t kFrames = 200;  // 3 s of 16 kHz audio, encoded round and round

// Speech-like test input without external tools: a sweep under noise with a slow envelope.
const std::vector<uint8_t> &input()
{
    static const std::vector<uint8_t> pcm = [] {
        vc::Pcm s = vc::sweep(80, 7000, kFrames * 120.0 / vc::kRate, 9000);
        vc::Pcm n = vc::noise(kFrames * 120.0 / vc::kRate, 3000, 21);
        for (size_t i = 0; i < s.size(); i++) {
            double env = 0.3 + 0.7 * ((i / 1600) % 2);
            s[i] = static_cast<int16_t>((s[i] + n[i]) * env);
        }
        return vc::to_le(s);
    }();
    return pcm;
}

void BM_msbc_encode_kit(benchmark::State &state)
{
    const std::vector<uint8_t> &pcm = input();
    uint8_t frame[MSBC_FRAME_OCTETS];
    msbc_init();
    size_t f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(msbc_encode(&pcm[f * 240], 240, frame, sizeof frame, nullptr));
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
    msbc_deinit();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_msbc_encode_kit);

void BM_msbc_encode_libsbc(benchmark::State &state)
{
    const std::vector<uint8_t> &pcm = input();
    uint8_t frame[MSBC_FRAME_OCTETS];
    sbc_t sbc;
    sbc_init_msbc(&sbc, 0);
    sbc.endian = SBC_LE;
    size_t f = 0;
    for (auto _ : state) {
        ssize_t written = 0;
        benchmark::DoNotOptimize(sbc_encode(&sbc, &pcm[f * 240], 240, frame, sizeof frame, &written));
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
    sbc_finish(&sbc);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_msbc_encode_libsbc);

// Stages of one kit frame, each timed on its own over the same frames.
enum Stage { kInput, kAnalysis, kScale, kBits, kPack };

void BM_msbc_stage(benchmark::State &state)
{
    const auto stage = static_cast<Stage>(state.range(0));
    const std::vector<uint8_t> &pcm = input();
    msbc_global_data_t *st = msbc_init();
    uint8_t frame[MSBC_FRAME_OCTETS];
    uint8_t bits[MSBC_SUBBANDS];
    size_t f = 0;
    // Prime the state so every stage sees real data.
    msbc_prepare_x_buffer(st, &pcm[0]);
    msbc_analyze_frame(st);
    msbc_calc_scale_factores(st);
    sbc_calculate_bits(st->scale_factor, bits);
    for (auto _ : state) {
        switch (stage) {
        case kInput:
            msbc_prepare_x_buffer(st, &pcm[f * 240]);
            break;
        case kAnalysis:
            st->position = (f % 2) ? 16 : 136;  // both window alignments
            msbc_analyze_frame(st);
            break;
        case kScale:
            msbc_calc_scale_factores(st);
            break;
        case kBits:
            sbc_calculate_bits(st->scale_factor, bits);
            break;
        case kPack:
            msbc_pack_frame(st, bits, frame);
            break;
        }
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
    msbc_deinit();
}
BENCHMARK(BM_msbc_stage)->Arg(kInput)->Arg(kAnalysis)->Arg(kScale)->Arg(kBits)->Arg(kPack);

void BM_ima_adpcm_encode(benchmark::State &state)
{
    vc::Pcm pcm = vc::from_le(input());
    std::vector<uint8_t> out(pcm.size() / 2);
    for (auto _ : state) {
        ima_adpcm_state_t st{0, 0};
        ima_adpcm_encode(pcm.data(), out.data(), static_cast<uint32_t>(pcm.size()), &st);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_ima_adpcm_encode);

void BM_adpcm_coder(benchmark::State &state)
{
    vc::Pcm pcm = vc::from_le(input());
    const auto k = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> out((pcm.size() * k + 7) / 8);
    for (auto _ : state) {
        adpcm_enc_state_t st{};
        st.in = pcm.data();
        st.out = out.data();
        st.bits = k;
        st.mask = (7u << (4 - k)) & 7u;
        st.num_samples = static_cast<uint32_t>(pcm.size());
        Adpcm_Coder(&st);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_adpcm_coder)->Arg(2)->Arg(3)->Arg(4);

// Console output as usual, plus the per-item times kept for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_item;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            double ns = r.GetAdjustedCPUTime();  // per iteration, in the run's time unit
            if (r.time_unit == benchmark::kMicrosecond) {
                ns *= 1e3;
            } else if (r.time_unit == benchmark::kMillisecond) {
                ns *= 1e6;
            }
            auto items = r.counters.find("items_per_second");
            if (items != r.counters.end() && r.benchmark_name().find("adpcm") != std::string::npos) {
                ns = 1e9 / items->second.value;
            }
            ns_per_item[r.benchmark_name()] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    auto &t = rec.ns_per_item;
    if (t.count("BM_msbc_encode_kit") && t.count("BM_msbc_encode_libsbc")) {
        double kit = t["BM_msbc_encode_kit"];
        double lib = t["BM_msbc_encode_libsbc"];
        std::printf("\nmSBC per frame: kit %.0f ns, libsbc %.0f ns, kit / libsbc = %.2f\n", kit, lib, kit / lib);
        const char *names[] = {"input", "analysis", "scale factors", "allocation", "packing"};
        double sum = 0;
        for (int s = 0; s < 5; s++) {
            sum += t["BM_msbc_stage/" + std::to_string(s)];
        }
        for (int s = 0; s < 5; s++) {
            double v = t["BM_msbc_stage/" + std::to_string(s)];
            std::printf("  %-14s %6.0f ns  %4.1f%%\n", names[s], v, sum > 0 ? 100.0 * v / sum : 0.0);
        }
    }
    if (t.count("BM_ima_adpcm_encode")) {
        std::printf("IMA ADPCM: %.2f ns per sample\n", t["BM_ima_adpcm_encode"]);
    }
    for (int k = 2; k <= 4; k++) {
        std::string n = "BM_adpcm_coder/" + std::to_string(k);
        if (t.count(n)) {
            std::printf("Adpcm_Coder %d bits: %.2f ns per sample\n", k, t[n]);
        }
    }
    benchmark::Shutdown();
    return 0;
}
