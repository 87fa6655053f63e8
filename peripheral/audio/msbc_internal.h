/*
 * Stages of the mSBC encoder, visible to the library's tests and benchmark only.
 * Applications use msbc_encode.h.
 */
#ifndef MSBC_INTERNAL_H
#define MSBC_INTERNAL_H

#include <stdint.h>

#include "msbc_encode.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* 80 window coefficients in history order, then the 8 x 8 cosine matrix (row = subband). */
#define MSBC_WINDOW_TAPS     80
#define MSBC_ANALYSIS_CONSTS (MSBC_WINDOW_TAPS + MSBC_SUBBANDS * MSBC_SUBBANDS)

/*
 * Window coefficients are the SBC prototype filter scaled by 2^17, so the windowed
 * sums carry one fractional bit; the cosine matrix is scaled by 2^14. Their product
 * gives subband samples with 15 fractional bits.
 */
#define MSBC_WINDOW_SCALE_BITS 17
#define MSBC_COS_SCALE_BITS    14
#define MSBC_SB_FRACTION_BITS  15

/* For windows that start on a 16-sample group of the history (x index % 16 == 0). */
extern const int16_t analysis_consts_1[MSBC_ANALYSIS_CONSTS];
/* For windows that start in the middle of a group (x index % 16 == 8). */
extern const int16_t analysis_consts_2[MSBC_ANALYSIS_CONSTS];
/* SBC CRC-8, polynomial x^8 + x^4 + x^3 + x^2 + 1. */
extern const uint8_t crc_table[256];
/* Loudness offsets for 16 kHz, 8 subbands. */
extern const int8_t msbc_offset[MSBC_SUBBANDS];

/* History slot (0..15) of the sample at time t (0 oldest .. 15 newest) of a group. */
extern const uint8_t msbc_slot_of_time[16];

/* Stores 120 little-endian samples from pcm into the history (step 1 of a frame). */
void msbc_prepare_x_buffer(msbc_global_data_t *st, const uint8_t *pcm);

/* One block: 80 history samples from in, consts chosen by the alignment of in. */
void sbc_analyze_eight_simd(const int16_t *in, int32_t *out, const int16_t *consts);

/* All 15 blocks of the frame just stored by msbc_prepare_x_buffer. */
void msbc_analyze_frame(msbc_global_data_t *st);

void msbc_calc_scale_factores(msbc_global_data_t *st);

/* Loudness allocation of bitpool 26 over 8 subbands for one channel. */
void sbc_calculate_bits(const uint32_t scale_factor[MSBC_SUBBANDS], uint8_t bits[MSBC_SUBBANDS]);

/* Writes the 57-octet frame from the state's scale factors and subband samples. */
void msbc_pack_frame(const msbc_global_data_t *st, const uint8_t bits[MSBC_SUBBANDS],
                     uint8_t *frame);

#ifdef __cplusplus
}
#endif

#endif /* MSBC_INTERNAL_H */
