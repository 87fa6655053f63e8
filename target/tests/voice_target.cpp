/* Voice encoders on the emulated Cortex-M4: the speech clip is linked into the image. */
#include "harness.h"
#include "voice_digest.h"

extern "C" const int16_t speech_clip[];
extern "C" const uint8_t speech_clip_end[];

int main(void)
{
    size_t samples = (size_t)(speech_clip_end - (const uint8_t *)speech_clip) / 2;
    TH_CHECK(samples > 0);
    TH_CHECK(voice_digest(speech_clip, samples) == 0);
    return th_finish("voice");
}
