/*
 * IMA ADPCM encoder (IMA/DVI adaptive PCM, 4 bits per sample): two 16-bit samples per
 * octet, the first in the high nibble. The predictor lives in a caller-visible state.
 */
#ifndef IMA_ADPCM_ENCODE_H
#define IMA_ADPCM_ENCODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define IMA_ADPCM_INDEX_MAX 88

typedef struct
{
    int16_t valprev; /* previous predicted value */
    uint8_t index;   /* step index, 0..88 */
} ima_adpcm_state_t;

/* The state applications normally pass; starts at {0, 0}. */
extern ima_adpcm_state_t ima_adpcm_global_state;

/*
 * Encodes sample_count samples (an even count: one octet per pair) from input to output
 * and advances state. Returns the number of octets written, sample_count / 2; a trailing
 * odd sample is left unencoded. An out-of-range state index is taken as 88.
 */
uint32_t ima_adpcm_encode(const int16_t *input, uint8_t *output, uint32_t sample_count,
                          ima_adpcm_state_t *state);

#ifdef __cplusplus
}
#endif

#endif /* IMA_ADPCM_ENCODE_H */
