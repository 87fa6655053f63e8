/* IMA ADPCM, 4 bits per sample, high nibble first. */
#include "ima_adpcm_encode.h"

ima_adpcm_state_t ima_adpcm_global_state;

static const int32_t stepsizeTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

static const int32_t indexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

static uint32_t ima_code(int32_t sample, int32_t *predicted, int32_t *index)
{
    int32_t step = stepsizeTable[*index];
    int32_t diff = sample - *predicted;
    uint32_t code = 0;

    if (diff < 0)
    {
        code = 8;
        diff = -diff;
    }
    int32_t vpdiff = step >> 3;
    if (diff >= step)
    {
        code |= 4;
        diff -= step;
        vpdiff += step;
    }
    step >>= 1;
    if (diff >= step)
    {
        code |= 2;
        diff -= step;
        vpdiff += step;
    }
    step >>= 1;
    if (diff >= step)
    {
        code |= 1;
        vpdiff += step;
    }

    int32_t p = (code & 8) ? *predicted - vpdiff : *predicted + vpdiff;
    if (p > 32767)
    {
        p = 32767;
    }
    else if (p < -32768)
    {
        p = -32768;
    }
    *predicted = p;

    int32_t i = *index + indexTable[code];
    if (i < 0)
    {
        i = 0;
    }
    else if (i > IMA_ADPCM_INDEX_MAX)
    {
        i = IMA_ADPCM_INDEX_MAX;
    }
    *index = i;
    return code;
}

uint32_t ima_adpcm_encode(const int16_t *input, uint8_t *output, uint32_t sample_count,
                          ima_adpcm_state_t *state)
{
    int32_t predicted = state->valprev;
    int32_t index = state->index > IMA_ADPCM_INDEX_MAX ? IMA_ADPCM_INDEX_MAX : state->index;
    uint32_t octets = sample_count / 2;

    for (uint32_t i = 0; i < octets; i++)
    {
        uint32_t hi = ima_code(input[2 * i], &predicted, &index);
        uint32_t lo = ima_code(input[2 * i + 1], &predicted, &index);
        output[i] = (uint8_t)((hi << 4) | lo);
    }
    state->valprev = (int16_t)predicted;
    state->index = (uint8_t)index;
    return octets;
}
