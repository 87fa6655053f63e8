#include "voice_digest.h"

#include <stdio.h>
#include <string.h>

#include "adpcm_coder.h"
#include "harness.h"
#include "ima_adpcm_encode.h"
#include "msbc_encode.h"

namespace
{

/* FNV-1a, 64 bits. */
struct digest
{
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
        {
            h = (h ^ p[i]) * 0x100000001b3ull;
        }
    }
};

void print_digest(const char *name, size_t units, const digest &d)
{
    printf("%s units %lu digest %08lx%08lx\n", name, (unsigned long)units,
           (unsigned long)(d.h >> 32), (unsigned long)(d.h & 0xffffffffu));
}

int digest_msbc(const int16_t *pcm, size_t samples)
{
    digest d;
    uint8_t frame[MSBC_FRAME_OCTETS];
    size_t frames = 0;
    if (msbc_init() == NULL)
    {
        return 1;
    }
    for (size_t at = 0; at + MSBC_SAMPLES_PER_FRAME <= samples; at += MSBC_SAMPLES_PER_FRAME)
    {
        if (frames == 8)
        {
            th_mark_begin("msbc_frame");
        }
        uint32_t written = 0;
        int n = msbc_encode(&pcm[at], MSBC_PCM_OCTETS, frame, sizeof(frame), &written);
        if (frames == 8)
        {
            th_mark_end("msbc_frame");
        }
        if (n != MSBC_PCM_OCTETS || written != MSBC_FRAME_OCTETS)
        {
            printf("msbc_encode returned %d at frame %lu\n", n, (unsigned long)frames);
            return 1;
        }
        d.add(frame, sizeof(frame));
        frames++;
    }
    msbc_deinit();
    print_digest("msbc", frames, d);
    return 0;
}

int digest_ima(const int16_t *pcm, size_t samples)
{
    digest d;
    uint8_t out[64];
    ima_adpcm_state_t state = {0, 0};
    size_t blocks = 0;
    for (size_t at = 0; at + 128 <= samples; at += 128)
    {
        if (blocks == 8)
        {
            th_mark_begin("ima_128_samples");
        }
        uint32_t n = ima_adpcm_encode(&pcm[at], out, 128, &state);
        if (blocks == 8)
        {
            th_mark_end("ima_128_samples");
        }
        d.add(out, n);
        blocks++;
    }
    print_digest("ima", blocks, d);
    return 0;
}

int digest_adpcm(const int16_t *pcm, size_t samples, uint32_t bits)
{
    digest d;
    uint8_t out[64];
    adpcm_enc_state_t st;
    memset(&st, 0, sizeof(st));
    st.bits = bits;
    st.mask = bits == 4 ? 7 : bits == 3 ? 6 : 4;
    st.fill = 0;
    size_t blocks = 0;
    for (size_t at = 0; at + 128 <= samples; at += 128)
    {
        st.in = &pcm[at];
        st.out = out;
        st.num_samples = 128;
        Adpcm_Coder(&st);
        d.add(out, (128 * bits + 7) / 8);
        blocks++;
    }
    char name[16];
    snprintf(name, sizeof(name), "adpcm%lu", (unsigned long)bits);
    print_digest(name, blocks, d);
    return 0;
}

} // namespace

int voice_digest(const int16_t *pcm, size_t samples)
{
    int bad = digest_msbc(pcm, samples);
    bad |= digest_ima(pcm, samples);
    for (uint32_t bits = 2; bits <= 4; bits++)
    {
        bad |= digest_adpcm(pcm, samples, bits);
    }
    return bad;
}
