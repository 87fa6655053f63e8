/*
 * mSBC encoder: 16 kHz mono speech to the fixed SBC configuration of the Hands-Free
 * Profile's wideband speech (8 subbands, 15 blocks, loudness allocation, bitpool 26,
 * one channel). One call turns 120 PCM samples (240 octets, 16-bit little-endian) into
 * one 57-octet frame. Fixed-point, no allocation, one static encoder state.
 *
 * Usage: msbc_init(); then msbc_encode() once per 240 input octets; msbc_deinit().
 */
#ifndef MSBC_ENCODE_H
#define MSBC_ENCODE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define MSBC_SUBBANDS          8
#define MSBC_BLOCKS            15
#define MSBC_BITPOOL           26
#define MSBC_SAMPLES_PER_FRAME (MSBC_SUBBANDS * MSBC_BLOCKS) /* 120 */
#define MSBC_PCM_OCTETS        (2 * MSBC_SAMPLES_PER_FRAME)  /* 240 */
#define MSBC_FRAME_OCTETS      57
#define MSBC_SYNCWORD          0xAD
#define MSBC_X_BUFFER_SIZE     328 /* history samples */
#define MSBC_X_START           256 /* input position after msbc_init */

/* Results of msbc_encode besides the number of consumed octets. */
#define MSBC_ERR_NOT_INIT (-1) /* msbc_init not called, or msbc_deinit called since */
#define MSBC_ERR_PARAM    (-2) /* NULL buffer, input below 240 or output below 57 octets */

/* The encoder state (one instance, msbc_global_data). */
typedef struct
{
    uint8_t initialised;           /* 1 after msbc_init, 0 after msbc_deinit */
    uint32_t analysis_count;       /* analysis filter calls over the encoder's life */
    int32_t position;              /* index into x of the newest sample */
    int16_t x[MSBC_X_BUFFER_SIZE]; /* input history, in the filter's permuted order */
    uint32_t scale_factor[MSBC_SUBBANDS];
    int32_t sb_sample[MSBC_BLOCKS][MSBC_SUBBANDS]; /* 15 fractional bits */
} msbc_global_data_t;

extern msbc_global_data_t msbc_global_data;

/* Clears the history and marks the encoder ready. Returns the encoder state. */
msbc_global_data_t *msbc_init(void);

/*
 * Encodes the first 120 samples (240 octets, 16-bit little-endian) of input into one
 * 57-octet frame at output. Stores 57 through written when written is not NULL.
 * Returns 240 (octets consumed), MSBC_ERR_NOT_INIT or MSBC_ERR_PARAM; on an error
 * nothing is written and the encoder state is unchanged.
 */
int msbc_encode(const void *input, uint32_t input_len, void *output, uint32_t output_len,
                uint32_t *written);

/* Marks the encoder not initialised. Returns 0. */
int msbc_deinit(void);

#ifdef __cplusplus
}
#endif

#endif /* MSBC_ENCODE_H */
