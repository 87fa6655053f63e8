/*
 * ADPCM coder with 2, 3 or 4 bits per sample: the IMA ADPCM predictor, keeping the top
 * bits of each 4-bit code (sign and the highest magnitude bits) as one continuous bit
 * stream, most significant bit first. The mask and fill tell which magnitude bits
 * survive and what the decoder assumes for the dropped ones; encoder and decoder must
 * rebuild the same prediction from them.
 */
#ifndef ADPCM_CODER_H
#define ADPCM_CODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define ADPCM_CODER_INDEX_MAX 88

typedef struct
{
    const int16_t *in;  /* samples to encode (not advanced) */
    int32_t step_index; /* 0..88 */
    uint32_t bits;      /* bits kept per sample: 2, 3 or 4 */
    uint8_t *out;       /* ceil(num_samples * bits / 8) octets (not advanced) */
    uint32_t mask;      /* magnitude bits that survive (for 4 bits: 7) */
    uint32_t fill;      /* value assumed for the dropped magnitude bits */
    int32_t valprev;    /* previous predicted value */
    uint32_t num_samples;
} adpcm_enc_state_t;

extern adpcm_enc_state_t gAdpcmEncState;
extern uint32_t gAdpcmBitCount; /* kept for applications; the coder does not use it */

/*
 * Encodes state->num_samples samples from state->in into state->out and updates
 * valprev and step_index. Writes ceil(num_samples * bits / 8) octets; a call writes
 * nothing when there are no samples, bits is not 2, 3 or 4, or a pointer is NULL.
 */
void Adpcm_Coder(adpcm_enc_state_t *state);

#ifdef __cplusplus
}
#endif

#endif /* ADPCM_CODER_H */
