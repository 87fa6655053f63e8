/* ADPCM with 2, 3 or 4 bits per sample packed into a continuous MSB-first bit stream. */
#include <stddef.h>

#include "adpcm_coder.h"

adpcm_enc_state_t gAdpcmEncState;
uint32_t gAdpcmBitCount = 0;

static const int32_t stepsizeTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

static const int32_t indexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

static int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

void Adpcm_Coder(adpcm_enc_state_t *state)
{
    if (state == NULL || state->in == NULL || state->out == NULL || state->num_samples == 0 ||
        state->bits < 2 || state->bits > 4)
    {
        return;
    }
    const int16_t *in = state->in;
    uint8_t *out = state->out;
    const uint32_t k = state->bits;
    int32_t index = clamp_i32(state->step_index, 0, ADPCM_CODER_INDEX_MAX);
    int32_t predicted = clamp_i32(state->valprev, -32768, 32767);
    uint32_t acc = 0;      /* 16-bit accumulator, high octet goes out first */
    int32_t position = 16; /* bit position of the last code placed */

    for (uint32_t n = 0; n < state->num_samples; n++)
    {
        int32_t step = stepsizeTable[index];
        int32_t diff = in[n] - predicted;
        uint32_t sign = diff < 0;

        /* Successive approximation on eight-fold values: thresholds step, step/2, step/4. */
        int32_t r = 8 * (sign ? -diff : diff);
        int32_t s = 8 * step;
        uint32_t m = 0;
        for (uint32_t bit = 4; bit != 0; bit >>= 1)
        {
            if (r > s)
            {
                m |= bit;
                r -= s;
            }
            s >>= 1;
        }

        uint32_t code = ((sign << 3) | m) >> (4 - k);
        position -= (int32_t)k;
        acc |= code << position;
        if (position < 8)
        {
            *out++ = (uint8_t)(acc >> 8);
            acc = (acc << 8) & 0xFFFF;
            position += 8;
        }

        /* Rebuild the prediction the decoder will make from the kept bits. */
        uint32_t o = ((m & state->mask) | state->fill) & 0xFF;
        int32_t vpdiff = (step * (int32_t)o + (step >> 1)) >> 2;
        predicted = clamp_i32(sign ? predicted - vpdiff : predicted + vpdiff, -32768, 32767);
        index = clamp_i32(index + indexTable[o & 0x0F], 0, ADPCM_CODER_INDEX_MAX);
    }
    *out = (uint8_t)(acc >> 8);

    state->valprev = predicted;
    state->step_index = index;
}
