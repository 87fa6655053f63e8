/* Encodes a speech clip with every voice encoder and prints digests of the output; the
 * same code runs on the emulated Cortex-M4 and on the host, whose outputs must agree. */
#ifndef VOICE_DIGEST_H
#define VOICE_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints one line per encoder; returns 0 when every encoder call succeeded. */
int voice_digest(const int16_t *pcm, size_t samples);

#ifdef __cplusplus
}
#endif

#endif /* VOICE_DIGEST_H */
