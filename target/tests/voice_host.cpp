/* Voice encoders on the host over the same speech clip, for comparison with the target. */
#include <stdio.h>
#include <stdlib.h>

#include "harness.h"
#include "voice_digest.h"

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s speech_16k.raw\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL)
    {
        fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
        return 2;
    }
    static int16_t pcm[1 << 20];
    size_t samples = fread(pcm, 2, sizeof(pcm) / 2, f);
    fclose(f);
    TH_CHECK(samples > 0);
    TH_CHECK(voice_digest(pcm, samples) == 0);
    return th_finish("voice");
}
