#include "stream_reader.h"

#include "platform/trace_stream.h"

namespace logdecode
{

namespace
{

constexpr size_t MIN_LEN = TRACE_STREAM_HEAD_LEN - 4;

uint64_t le(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
    {
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

void skip(stream_reader_t &r, uint64_t offset, uint64_t n, const char *reason)
{
    if (r.skip_length == 0)
    {
        r.skip_offset = offset;
        r.skip_reason = reason;
    }
    r.skip_length += n;
}

void flush_skip(stream_reader_t &r, std::vector<stream_event_t> &out)
{
    if (r.skip_length == 0)
    {
        return;
    }
    stream_event_t e;
    e.type = event_type_t::skipped;
    e.offset = r.skip_offset;
    e.length = r.skip_length;
    e.reason = r.skip_reason;
    out.push_back(std::move(e));
    r.skip_length = 0;
    r.skip_reason.clear();
}

// Takes every complete frame and skipped octet from the front of `pending`. At the end
// of the stream (`final`) nothing is left waiting.
void parse(stream_reader_t &r, bool final, std::vector<stream_event_t> &out)
{
    const std::vector<uint8_t> &b = r.pending;
    size_t p = 0;
    while (p < b.size())
    {
        const size_t left = b.size() - p;
        const uint64_t at = r.pending_offset + p;
        if (b[p] != TRACE_STREAM_SYNC0 || (left >= 2 && b[p + 1] != TRACE_STREAM_SYNC1))
        {
            skip(r, at, 1, "no frame (no sync octets)");
            ++p;
            continue;
        }
        if (left < 4)
        {
            if (!final)
            {
                break;
            }
            flush_skip(r, out);
            stream_event_t e;
            e.type = event_type_t::truncated;
            e.offset = at;
            e.length = left;
            out.push_back(std::move(e));
            p = b.size();
            break;
        }
        const size_t len = static_cast<size_t>(le(&b[p + 2], 2));
        if (len < MIN_LEN || len > TRACE_STREAM_MAX_LEN)
        {
            skip(r, at, 1, "no frame (sync octets with an impossible length)");
            ++p;
            continue;
        }
        const size_t total = 4 + len + TRACE_STREAM_CRC_LEN;
        if (left < total)
        {
            if (!final)
            {
                break;
            }
            flush_skip(r, out);
            stream_event_t e;
            e.type = event_type_t::truncated;
            e.offset = at;
            e.length = left;
            e.expected = total;
            out.push_back(std::move(e));
            p = b.size();
            break;
        }
        const uint16_t crc = trace_stream_crc16(0xFFFFu, &b[p + 2], 2 + len);
        if (crc != le(&b[p + 4 + len], 2))
        {
            skip(r, at, 1, "damaged frame (check sequence mismatch)");
            ++p;
            continue;
        }
        flush_skip(r, out);
        stream_event_t e;
        e.type = event_type_t::frame;
        e.offset = at;
        e.length = total;
        frame_t &f = e.frame;
        f.offset = at;
        f.kind = b[p + 4];
        f.seq = b[p + 5];
        f.time_us = le(&b[p + 6], 8);
        f.info = static_cast<uint32_t>(le(&b[p + 14], 4));
        f.body.assign(b.begin() + static_cast<long>(p + TRACE_STREAM_HEAD_LEN),
                      b.begin() + static_cast<long>(p + 4 + len));
        out.push_back(std::move(e));
        p += total;
    }
    if (final)
    {
        flush_skip(r, out);
    }
    r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<long>(p));
    r.pending_offset += p;
}

} // namespace

void stream_feed(stream_reader_t &r, const uint8_t *data, size_t n,
                 std::vector<stream_event_t> &out)
{
    r.pending.insert(r.pending.end(), data, data + n);
    parse(r, false, out);
}

void stream_finish(stream_reader_t &r, std::vector<stream_event_t> &out)
{
    parse(r, true, out);
}

} // namespace logdecode
