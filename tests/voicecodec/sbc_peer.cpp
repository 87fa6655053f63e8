/*
 * Runs the same PCM through the kit's mSBC encoder and through libsbc's mSBC encoder and decoder,
 * so their frames and decoded audio can be compared. Each helper turns samples into little-endian
 * octets with to_le and walks them in whole MSBC_PCM_OCTETS blocks, dropping a trailing partial
 * block. GoogleTest expectations flag any call that consumes or produces other than one full
 * frame.
 */
#include "sbc_peer.h"

#include <gtest/gtest.h>
#include <sbc/sbc.h>

#include "msbc_encode.h"

namespace vc {

Frames kit_msbc_encode(const Pcm &pcm)
{
    Frames frames;
    const std::vector<uint8_t> in = to_le(pcm);
    // Each call starts from freshly initialised encoder state, so its frames depend only on this
    // input; msbc_deinit below pairs with it.
    msbc_init();
    for (size_t off = 0; off + MSBC_PCM_OCTETS <= in.size(); off += MSBC_PCM_OCTETS) {
        std::vector<uint8_t> frame(MSBC_FRAME_OCTETS);
        uint32_t written = 0;
        int r = msbc_encode(in.data() + off, MSBC_PCM_OCTETS, frame.data(), MSBC_FRAME_OCTETS, &written);
        EXPECT_EQ(r, MSBC_PCM_OCTETS);
        EXPECT_EQ(written, static_cast<uint32_t>(MSBC_FRAME_OCTETS));
        frames.push_back(frame);
    }
    msbc_deinit();
    return frames;
}

Frames libsbc_msbc_encode(const Pcm &pcm)
{
    Frames frames;
    const std::vector<uint8_t> in = to_le(pcm);
    sbc_t sbc;
    if (sbc_init_msbc(&sbc, 0) != 0) {
        ADD_FAILURE() << "sbc_init_msbc failed";
        return frames;
    }
    // Little-endian PCM matches the layout that to_le builds and from_le reads.
    sbc.endian = SBC_LE;
    for (size_t off = 0; off + MSBC_PCM_OCTETS <= in.size(); off += MSBC_PCM_OCTETS) {
        std::vector<uint8_t> frame(MSBC_FRAME_OCTETS);
        ssize_t written = 0;
        ssize_t used = sbc_encode(&sbc, in.data() + off, MSBC_PCM_OCTETS, frame.data(), frame.size(), &written);
        EXPECT_EQ(used, MSBC_PCM_OCTETS);
        EXPECT_EQ(written, MSBC_FRAME_OCTETS);
        frames.push_back(frame);
    }
    sbc_finish(&sbc);
    return frames;
}

Pcm libsbc_msbc_decode(const Frames &frames)
{
    Pcm out;
    sbc_t sbc;
    if (sbc_init_msbc(&sbc, 0) != 0) {
        ADD_FAILURE() << "sbc_init_msbc failed";
        return out;
    }
    sbc.endian = SBC_LE;
    // One PCM buffer is reused; each decoded frame is copied out through from_le before the next
    // overwrites it.
    std::vector<uint8_t> pcm(MSBC_PCM_OCTETS);
    for (size_t i = 0; i < frames.size(); i++) {
        size_t written = 0;
        ssize_t used = sbc_decode(&sbc, frames[i].data(), frames[i].size(), pcm.data(), pcm.size(), &written);
        // Decoding stops at the first rejected frame, so the returned PCM holds only the frames
        // before it.
        if (used != MSBC_FRAME_OCTETS || written != MSBC_PCM_OCTETS) {
            ADD_FAILURE() << "libsbc rejected frame " << i << " (result " << used << ")";
            break;
        }
        Pcm block = from_le(pcm);
        out.insert(out.end(), block.begin(), block.end());
    }
    sbc_finish(&sbc);
    return out;
}

}  // namespace vc
