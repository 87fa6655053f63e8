// Takes log record frames (platform/trace_stream.h) off a byte stream that arrives in
// pieces of any size. Octets that belong to no valid frame (noise, a frame whose check
// sequence fails, a false sync) are skipped and reported as one stretch; the reader then
// looks for the next sync octets, so a damaged frame costs nothing but itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace logdecode
{

struct frame_t
{
    uint64_t offset = 0; // of the sync octets in the stream
    uint8_t kind = 0;
    uint8_t seq = 0;
    uint64_t time_us = 0;
    uint32_t info = 0;
    std::vector<uint8_t> body;
};

enum class event_type_t
{
    frame,     // a frame whose check sequence holds
    skipped,   // `length` octets at `offset` that are no frame, `reason` says why
    truncated, // the stream ended inside a frame at `offset` (`length` of `expected` octets)
};

struct stream_event_t
{
    event_type_t type = event_type_t::frame;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t expected = 0;
    std::string reason;
    frame_t frame;
};

struct stream_reader_t
{
    std::vector<uint8_t> pending; // octets not yet taken
    uint64_t pending_offset = 0;  // stream offset of pending[0]
    uint64_t skip_offset = 0;     // the stretch of skipped octets being gathered
    uint64_t skip_length = 0;
    std::string skip_reason;
};

// Takes `n` more octets of the stream; appends what they complete to `out`.
void stream_feed(stream_reader_t &r, const uint8_t *data, size_t n,
                 std::vector<stream_event_t> &out);

// The stream has ended: reports what is left (a frame cut short, skipped octets).
void stream_finish(stream_reader_t &r, std::vector<stream_event_t> &out);

} // namespace logdecode
