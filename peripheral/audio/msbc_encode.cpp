/*
 * mSBC encoder: a fixed-point SBC analysis filter bank (A2DP specification, SBC
 * appendix) specialised for 8 subbands, 15 blocks, one channel, loudness allocation
 * and bitpool 26, as the Hands-Free Profile's wideband speech uses it.
 *
 * History layout. The history x keeps the newest sample at the lowest index. Input
 * arrives in groups of 16 samples; within a group the samples are stored permuted so
 * that every pair of neighbouring slots holds the two samples whose windowed sums the
 * cosine matrix needs added (or subtracted): the 16 windowed sums Y[0..15] of the SBC
 * analysis collapse to 8, because the modulation cos((k + 1/2)(i - 4)pi/8) is equal for
 * i and 8 - i, opposite for i and 24 - i, and zero for i = 12. One block of analysis is
 * then 8 accumulators over 5 hops of 16 slots, 2 products each, and an 8 x 8 matrix.
 * A window starts either on a group or in its middle, so there are two coefficient
 * tables; which one applies follows from where the window starts.
 */
#include "msbc_encode.h"
#include "msbc_internal.h"

#include <string.h>

msbc_global_data_t msbc_global_data;

/*
 * Slot of a group that receives the sample at time t (0 oldest, 15 newest). Read as
 * slot -> time this is 15, 7, 14, 8, 13, 9, 12, 10, 11, 3, 6, 0, 5, 1, 4, 2; the slot
 * pairs then hold samples 0/8, 1/7, 2/6, 3/5, 4/12, 9/15, 10/14, 11/13 counted from the
 * newest sample of the group.
 */
const uint8_t msbc_slot_of_time[16] = {11, 13, 15, 9, 14, 12, 10, 1, 3, 5, 7, 8, 6, 4, 2, 0};

/*
 * Window part: coefficient n multiplies x[window start + n]; it is the prototype filter
 * tap of the sample held there times 2^17, negated for the second sample of the pairs
 * 9/15, 10/14, 11/13 (their modulation is opposite), and 0 for taps the matrix does not
 * need (sample 12 of a group: modulation 0) or samples outside the 80-sample window.
 * Matrix part: row k = subband, column j = accumulator j, cos((k + 1/2)(i - 4)pi/8) times
 * 2^14 where i is the windowed sum accumulator j carries (0, 1, 2, 3, 4, 9, 10, 11 for a
 * window on a group boundary; accumulators 0 and 4 trade places for a mid-group start).
 * The test suite re-derives both tables from the published prototype filter.
 */
const int16_t analysis_consts_1[MSBC_ANALYSIS_CONSTS] = {
    0,
    264,
    21,
    234,
    45,
    194,
    73,
    149,
    108,
    0,
    276,
    458,
    261,
    216,
    212,
    23,
    742,
    1696,
    1052,
    2008,
    1371,
    2126,
    1671,
    2085,
    1921,
    0,
    1161,
    6971,
    383,
    5122,
    -644,
    3422,
    8913,
    19262,
    10877,
    19057,
    12789,
    18449,
    14575,
    17467,
    16157,
    0,
    19057,
    -10877,
    18449,
    -12789,
    17467,
    -14575,
    -8913,
    1696,
    -6971,
    1161,
    -5122,
    383,
    -3422,
    -644,
    -1919,
    0,
    2008,
    -1052,
    2126,
    -1371,
    2085,
    -1671,
    -742,
    264,
    -458,
    276,
    -216,
    261,
    -23,
    212,
    118,
    0,
    234,
    -21,
    194,
    -45,
    149,
    -73,
    /* cosine matrix */
    11585,
    13623,
    15137,
    16069,
    16384,
    9102,
    6270,
    3196,
    -11585,
    -3196,
    6270,
    13623,
    16384,
    -16069,
    -15137,
    -9102,
    -11585,
    -16069,
    -6270,
    9102,
    16384,
    3196,
    15137,
    13623,
    11585,
    -9102,
    -15137,
    3196,
    16384,
    13623,
    -6270,
    -16069,
    11585,
    9102,
    -15137,
    -3196,
    16384,
    -13623,
    -6270,
    16069,
    -11585,
    16069,
    -6270,
    -9102,
    16384,
    -3196,
    15137,
    -13623,
    -11585,
    3196,
    6270,
    -13623,
    16384,
    16069,
    -15137,
    9102,
    11585,
    -13623,
    15137,
    -16069,
    16384,
    -9102,
    6270,
    -3196,
};
const int16_t analysis_consts_2[MSBC_ANALYSIS_CONSTS] = {
    0,
    108,
    21,
    234,
    45,
    194,
    73,
    149,
    264,
    742,
    276,
    458,
    261,
    216,
    212,
    23,
    0,
    1921,
    1052,
    2008,
    1371,
    2126,
    1671,
    2085,
    1696,
    8913,
    1161,
    6971,
    383,
    5122,
    -644,
    3422,
    0,
    16157,
    10877,
    19057,
    12789,
    18449,
    14575,
    17467,
    19262,
    -8913,
    19057,
    -10877,
    18449,
    -12789,
    17467,
    -14575,
    0,
    -1919,
    -6971,
    1161,
    -5122,
    383,
    -3422,
    -644,
    1696,
    -742,
    2008,
    -1052,
    2126,
    -1371,
    2085,
    -1671,
    0,
    118,
    -458,
    276,
    -216,
    261,
    -23,
    212,
    264,
    0,
    234,
    -21,
    194,
    -45,
    149,
    -73,
    /* cosine matrix */
    16384,
    13623,
    15137,
    16069,
    11585,
    9102,
    6270,
    3196,
    16384,
    -3196,
    6270,
    13623,
    -11585,
    -16069,
    -15137,
    -9102,
    16384,
    -16069,
    -6270,
    9102,
    -11585,
    3196,
    15137,
    13623,
    16384,
    -9102,
    -15137,
    3196,
    11585,
    13623,
    -6270,
    -16069,
    16384,
    9102,
    -15137,
    -3196,
    11585,
    -13623,
    -6270,
    16069,
    16384,
    16069,
    -6270,
    -9102,
    -11585,
    -3196,
    15137,
    -13623,
    16384,
    3196,
    6270,
    -13623,
    -11585,
    16069,
    -15137,
    9102,
    16384,
    -13623,
    15137,
    -16069,
    11585,
    -9102,
    6270,
    -3196,
};

const uint8_t crc_table[256] = {
    0x00, 0x1D, 0x3A, 0x27, 0x74, 0x69, 0x4E, 0x53, 0xE8, 0xF5, 0xD2, 0xCF, 0x9C, 0x81, 0xA6, 0xBB,
    0xCD, 0xD0, 0xF7, 0xEA, 0xB9, 0xA4, 0x83, 0x9E, 0x25, 0x38, 0x1F, 0x02, 0x51, 0x4C, 0x6B, 0x76,
    0x87, 0x9A, 0xBD, 0xA0, 0xF3, 0xEE, 0xC9, 0xD4, 0x6F, 0x72, 0x55, 0x48, 0x1B, 0x06, 0x21, 0x3C,
    0x4A, 0x57, 0x70, 0x6D, 0x3E, 0x23, 0x04, 0x19, 0xA2, 0xBF, 0x98, 0x85, 0xD6, 0xCB, 0xEC, 0xF1,
    0x13, 0x0E, 0x29, 0x34, 0x67, 0x7A, 0x5D, 0x40, 0xFB, 0xE6, 0xC1, 0xDC, 0x8F, 0x92, 0xB5, 0xA8,
    0xDE, 0xC3, 0xE4, 0xF9, 0xAA, 0xB7, 0x90, 0x8D, 0x36, 0x2B, 0x0C, 0x11, 0x42, 0x5F, 0x78, 0x65,
    0x94, 0x89, 0xAE, 0xB3, 0xE0, 0xFD, 0xDA, 0xC7, 0x7C, 0x61, 0x46, 0x5B, 0x08, 0x15, 0x32, 0x2F,
    0x59, 0x44, 0x63, 0x7E, 0x2D, 0x30, 0x17, 0x0A, 0xB1, 0xAC, 0x8B, 0x96, 0xC5, 0xD8, 0xFF, 0xE2,
    0x26, 0x3B, 0x1C, 0x01, 0x52, 0x4F, 0x68, 0x75, 0xCE, 0xD3, 0xF4, 0xE9, 0xBA, 0xA7, 0x80, 0x9D,
    0xEB, 0xF6, 0xD1, 0xCC, 0x9F, 0x82, 0xA5, 0xB8, 0x03, 0x1E, 0x39, 0x24, 0x77, 0x6A, 0x4D, 0x50,
    0xA1, 0xBC, 0x9B, 0x86, 0xD5, 0xC8, 0xEF, 0xF2, 0x49, 0x54, 0x73, 0x6E, 0x3D, 0x20, 0x07, 0x1A,
    0x6C, 0x71, 0x56, 0x4B, 0x18, 0x05, 0x22, 0x3F, 0x84, 0x99, 0xBE, 0xA3, 0xF0, 0xED, 0xCA, 0xD7,
    0x35, 0x28, 0x0F, 0x12, 0x41, 0x5C, 0x7B, 0x66, 0xDD, 0xC0, 0xE7, 0xFA, 0xA9, 0xB4, 0x93, 0x8E,
    0xF8, 0xE5, 0xC2, 0xDF, 0x8C, 0x91, 0xB6, 0xAB, 0x10, 0x0D, 0x2A, 0x37, 0x64, 0x79, 0x5E, 0x43,
    0xB2, 0xAF, 0x88, 0x95, 0xC6, 0xDB, 0xFC, 0xE1, 0x5A, 0x47, 0x60, 0x7D, 0x2E, 0x33, 0x14, 0x09,
    0x7F, 0x62, 0x45, 0x58, 0x0B, 0x16, 0x31, 0x2C, 0x97, 0x8A, 0xAD, 0xB0, 0xE3, 0xFE, 0xD9, 0xC4,
};

const int8_t msbc_offset[MSBC_SUBBANDS] = {-2, 0, 0, 0, 0, 0, 0, 1};

/* Sample i of little-endian 16-bit PCM at any alignment (one halfword load on a
 * little-endian core that allows unaligned access, such as the Cortex-M4). */
static inline int16_t pcm_sample(const uint8_t *pcm, uint32_t i)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    int16_t v;
    memcpy(&v, &pcm[2 * i], sizeof(v));
    return v;
#else
    return (int16_t)(uint16_t)(pcm[2 * i] | (pcm[2 * i + 1] << 8));
#endif
}

void msbc_prepare_x_buffer(msbc_global_data_t *st, const uint8_t *pcm)
{
    int16_t *x = st->x;
    int32_t pos = st->position;
    uint32_t n = 0;

    if (pos < MSBC_SAMPLES_PER_FRAME)
    {
        /* The 72 newest samples are still read by the next frame's windows. */
        for (uint32_t i = 0; i < MSBC_X_BUFFER_SIZE - MSBC_X_START; i++)
        {
            x[MSBC_X_START + i] = x[pos + i];
        }
        pos = MSBC_X_START;
    }
    if ((pos & 15) == 8)
    {
        /* Newer half of the group whose older half ended the previous frame. */
        int16_t *group = &x[pos - 8];
        for (uint32_t t = 8; t < 16; t++)
        {
            group[msbc_slot_of_time[t]] = pcm_sample(pcm, t - 8);
        }
        n = 8;
        pos -= 8;
    }
    while (MSBC_SAMPLES_PER_FRAME - n >= 16)
    {
        pos -= 16;
        for (uint32_t t = 0; t < 16; t++)
        {
            x[pos + msbc_slot_of_time[t]] = pcm_sample(pcm, n + t);
        }
        n += 16;
    }
    if (n < MSBC_SAMPLES_PER_FRAME)
    {
        /* Older half of a group; its newer half starts the next frame. */
        pos -= 8;
        int16_t *group = &x[pos - 8];
        for (uint32_t t = 0; t < 8; t++)
        {
            group[msbc_slot_of_time[t]] = pcm_sample(pcm, n + t);
        }
    }
    st->position = pos;
}

/*
 * Dual 16-bit multiply-accumulate: acc + lo(a) * lo(b) + hi(a) * hi(b), the halves taken
 * as signed 16-bit values, wrapping like the 32-bit sums it replaces. One SMLAD
 * instruction on a core with the DSP extension (the Cortex-M4).
 */
static inline int32_t mac_pair(uint32_t a, uint32_t b, int32_t acc)
{
#if defined(__ARM_FEATURE_DSP) && __ARM_FEATURE_DSP
    int32_t r;
    __asm__("smlad %0, %1, %2, %3" : "=r"(r) : "r"(a), "r"(b), "r"(acc));
    return r;
#else
    uint32_t lo = (uint32_t)((int32_t)(int16_t)a * (int16_t)b);
    uint32_t hi = (uint32_t)((int32_t)(int16_t)(a >> 16) * (int16_t)(b >> 16));
    return (int32_t)((uint32_t)acc + lo + hi);
#endif
}

/* Rounds two window sums to their 16-bit values (one fractional bit) and packs them,
 * the first in the low half. */
static inline uint32_t pack_window_pair(int32_t first, int32_t second)
{
    uint32_t lo = ((uint32_t)first + 0x8000u) >> 16;
    uint32_t hi = ((uint32_t)second + 0x8000u) & 0xFFFF0000u;
    return lo | hi;
}

/* Two neighbouring 16-bit values as one word, in memory order (low half first). */
static inline uint32_t pair_at(const int16_t *p)
{
    uint32_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

void sbc_analyze_eight_simd(const int16_t *in, int32_t *out, const int16_t *consts)
{
    /*
     * Window: slots 2j and 2j + 1 of every 16-sample hop feed accumulator j, so each
     * accumulator takes one dual multiply-accumulate per hop; the eight accumulators
     * stay in registers across the five hops. The sums are those of the running products
     * pairwise added, in another order; 32-bit wrapping makes the order irrelevant.
     */
    int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    const int16_t *x = in;
    const int16_t *c = consts;
    for (int hop = 0; hop < MSBC_WINDOW_TAPS / 16; hop++, x += 16, c += 16)
    {
        a0 = mac_pair(pair_at(&x[0]), pair_at(&c[0]), a0);
        a1 = mac_pair(pair_at(&x[2]), pair_at(&c[2]), a1);
        a2 = mac_pair(pair_at(&x[4]), pair_at(&c[4]), a2);
        a3 = mac_pair(pair_at(&x[6]), pair_at(&c[6]), a3);
        a4 = mac_pair(pair_at(&x[8]), pair_at(&c[8]), a4);
        a5 = mac_pair(pair_at(&x[10]), pair_at(&c[10]), a5);
        a6 = mac_pair(pair_at(&x[12]), pair_at(&c[12]), a6);
        a7 = mac_pair(pair_at(&x[14]), pair_at(&c[14]), a7);
    }
    /* The windowed values, 16 bits each with rounding, packed two to a word. */
    uint32_t y0 = pack_window_pair(a0, a1);
    uint32_t y1 = pack_window_pair(a2, a3);
    uint32_t y2 = pack_window_pair(a4, a5);
    uint32_t y3 = pack_window_pair(a6, a7);
    /*
     * y carries 1 fractional bit and the matrix 14, so the sums have the 15 fractional
     * bits of the subband samples as they stand; there is nothing to round away.
     */
    const int16_t *row = consts + MSBC_WINDOW_TAPS;
    for (int k = 0; k < MSBC_SUBBANDS; k++, row += MSBC_SUBBANDS)
    {
        int32_t s = mac_pair(y0, pair_at(&row[0]), 0);
        s = mac_pair(y1, pair_at(&row[2]), s);
        s = mac_pair(y2, pair_at(&row[4]), s);
        out[k] = mac_pair(y3, pair_at(&row[6]), s);
    }
}

void msbc_analyze_frame(msbc_global_data_t *st)
{
    for (int blk = 0; blk < MSBC_BLOCKS; blk++)
    {
        /*
         * Block 0 holds the oldest 8 new samples; each later block starts 8 lower. The
         * table follows where the window starts. In a fresh encoder that is the parity of
         * the call counter (even: mid-group), but the counter survives msbc_init while the
         * position restarts at 256, so after an odd number of frames the parity would
         * pair every window with the wrong table.
         */
        int32_t start = st->position + 8 * (MSBC_BLOCKS - 1) - 8 * blk;
        const int16_t *consts = (start & 15) ? analysis_consts_2 : analysis_consts_1;
        sbc_analyze_eight_simd(&st->x[start], st->sb_sample[blk], consts);
        st->analysis_count++;
    }
}

void msbc_calc_scale_factores(msbc_global_data_t *st)
{
    for (int sb = 0; sb < MSBC_SUBBANDS; sb++)
    {
        uint32_t x = 1u << MSBC_SB_FRACTION_BITS;
        for (int blk = 0; blk < MSBC_BLOCKS; blk++)
        {
            int32_t s = st->sb_sample[blk][sb];
            if (s != 0)
            {
                uint32_t mag = s < 0 ? 0u - (uint32_t)s : (uint32_t)s;
                x |= mag - 1;
            }
        }
        /* Bit length of x minus 16: |sample| <= 2^(scale factor + 1) in PCM units. */
        st->scale_factor[sb] = (uint32_t)(32 - __builtin_clz(x)) - 16;
    }
}

void sbc_calculate_bits(const uint32_t scale_factor[MSBC_SUBBANDS], uint8_t bits[MSBC_SUBBANDS])
{
    int bitneed[MSBC_SUBBANDS];
    int max_bitneed = 0;

    for (int sb = 0; sb < MSBC_SUBBANDS; sb++)
    {
        if (scale_factor[sb] == 0)
        {
            bitneed[sb] = -5;
        }
        else
        {
            int loudness = (int)scale_factor[sb] - msbc_offset[sb];
            bitneed[sb] = loudness > 0 ? loudness >> 1 : loudness;
        }
        if (bitneed[sb] > max_bitneed)
        {
            max_bitneed = bitneed[sb];
        }
    }

    int bitcount = 0;
    int slicecount = 0;
    int bitslice = max_bitneed + 1;
    do
    {
        bitslice--;
        bitcount += slicecount;
        slicecount = 0;
        for (int sb = 0; sb < MSBC_SUBBANDS; sb++)
        {
            if (bitneed[sb] > bitslice + 1 && bitneed[sb] < bitslice + 16)
            {
                slicecount++;
            }
            else if (bitneed[sb] == bitslice + 1)
            {
                slicecount += 2;
            }
        }
    } while (bitcount + slicecount < MSBC_BITPOOL);

    if (bitcount + slicecount == MSBC_BITPOOL)
    {
        bitcount += slicecount;
        bitslice--;
    }

    for (int sb = 0; sb < MSBC_SUBBANDS; sb++)
    {
        if (bitneed[sb] < bitslice + 2)
        {
            bits[sb] = 0;
        }
        else
        {
            int b = bitneed[sb] - bitslice;
            bits[sb] = (uint8_t)(b > 16 ? 16 : b);
        }
    }

    for (int sb = 0; bitcount < MSBC_BITPOOL && sb < MSBC_SUBBANDS; sb++)
    {
        if (bits[sb] >= 2 && bits[sb] < 16)
        {
            bits[sb]++;
            bitcount++;
        }
        else if (bitneed[sb] == bitslice + 1 && MSBC_BITPOOL > bitcount + 1)
        {
            bits[sb] = 2;
            bitcount += 2;
        }
    }
    for (int sb = 0; bitcount < MSBC_BITPOOL && sb < MSBC_SUBBANDS; sb++)
    {
        if (bits[sb] < 16)
        {
            bits[sb]++;
            bitcount++;
        }
    }
}

void msbc_pack_frame(const msbc_global_data_t *st, const uint8_t bits[MSBC_SUBBANDS],
                     uint8_t *frame)
{
    frame[0] = MSBC_SYNCWORD;
    frame[1] = 0x00;
    frame[2] = 0x00;
    for (int i = 0; i < MSBC_SUBBANDS / 2; i++)
    {
        frame[4 + i] =
            (uint8_t)((st->scale_factor[2 * i] << 4) | (st->scale_factor[2 * i + 1] & 0x0F));
    }
    /* CRC over octets 1-2 and the 32 scale-factor bits. */
    uint8_t crc = 0x0F;
    crc = crc_table[crc ^ frame[1]];
    crc = crc_table[crc ^ frame[2]];
    for (int i = 4; i < 8; i++)
    {
        crc = crc_table[crc ^ frame[i]];
    }
    frame[3] = crc;

    /*
     * Quantised sample: the high word of ((2^bits - 1) << (15 - sf)) * (s + 2^(sf + 16)),
     * i.e. floor((s / 2^(sf + 16) + 1) * (2^bits - 1) / 2) with s carrying 15 fractional
     * bits. |s| <= 2^(sf + 16) by the scale factor, so the sum fits 32 unsigned bits.
     */
    uint32_t levels[MSBC_SUBBANDS];
    uint32_t delta[MSBC_SUBBANDS];
    for (int sb = 0; sb < MSBC_SUBBANDS; sb++)
    {
        uint32_t sf = st->scale_factor[sb];
        levels[sb] = (((uint32_t)1 << bits[sb]) - 1) << (15 - sf);
        delta[sb] = (uint32_t)1 << (sf + 16);
    }

    uint8_t *out = frame + 8;
    uint32_t acc = 0;
    uint32_t nbits = 0;
    for (int blk = 0; blk < MSBC_BLOCKS; blk++)
    {
        for (int sb = 0; sb < MSBC_SUBBANDS; sb++)
        {
            uint32_t b = bits[sb];
            if (b == 0)
            {
                continue;
            }
            uint32_t v = delta[sb] + (uint32_t)st->sb_sample[blk][sb];
            uint32_t q = (uint32_t)(((uint64_t)levels[sb] * v) >> 32);
            acc = (acc << b) | q;
            nbits += b;
            while (nbits >= 8)
            {
                nbits -= 8;
                *out++ = (uint8_t)(acc >> nbits);
            }
        }
    }
    if (nbits > 0)
    {
        *out++ = (uint8_t)(acc << (8 - nbits));
    }
    while (out < frame + MSBC_FRAME_OCTETS)
    {
        *out++ = 0;
    }
}

msbc_global_data_t *msbc_init(void)
{
    msbc_global_data_t *st = &msbc_global_data;
    for (uint32_t i = 0; i < MSBC_X_BUFFER_SIZE; i++)
    {
        st->x[i] = 0;
    }
    st->position = MSBC_X_START;
    st->initialised = 1;
    return st;
}

int msbc_encode(const void *input, uint32_t input_len, void *output, uint32_t output_len,
                uint32_t *written)
{
    msbc_global_data_t *st = &msbc_global_data;
    uint8_t bits[MSBC_SUBBANDS];

    if (!st->initialised)
    {
        return MSBC_ERR_NOT_INIT;
    }
    if (input == NULL || output == NULL || input_len < MSBC_PCM_OCTETS ||
        output_len < MSBC_FRAME_OCTETS)
    {
        return MSBC_ERR_PARAM;
    }
    msbc_prepare_x_buffer(st, (const uint8_t *)input);
    msbc_analyze_frame(st);
    msbc_calc_scale_factores(st);
    sbc_calculate_bits(st->scale_factor, bits);
    msbc_pack_frame(st, bits, (uint8_t *)output);
    if (written != NULL)
    {
        *written = MSBC_FRAME_OCTETS;
    }
    return MSBC_PCM_OCTETS;
}

int msbc_deinit(void)
{
    msbc_global_data.initialised = 0;
    return 0;
}
