// voiceenc: encodes raw 16 kHz PCM with the kit's voice encoders (mSBC, IMA ADPCM, and
// the 2/3/4-bit ADPCM variant), for evaluating them on a desktop.
#include <iostream>
#include <string>
#include <vector>

#include "voiceenc_encode.h"

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    return voiceenc::run(args, std::cin, std::cout, std::cerr);
}
