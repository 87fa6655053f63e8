// BlueZ's SBC library (libsbc) in its mSBC mode: the independent encoder and decoder the
// kit's mSBC frames are measured against.
#pragma once

#include <cstdint>
#include <vector>

#include "signals.h"

namespace vc {

using Frames = std::vector<std::vector<uint8_t>>;

// Encodes whole 120-sample frames with the kit's encoder (a fresh msbc_init).
Frames kit_msbc_encode(const Pcm &pcm);
// Encodes whole 120-sample frames with libsbc's mSBC encoder.
Frames libsbc_msbc_encode(const Pcm &pcm);
// Decodes frames with libsbc's mSBC decoder; fails the test on a frame it rejects.
Pcm libsbc_msbc_decode(const Frames &frames);

}  // namespace vc
