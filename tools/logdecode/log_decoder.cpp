#include "log_decoder.h"

#include <cstdio>

#include "log_text.h"
#include "platform/trace.h"
#include "platform/trace_stream.h"

namespace logdecode
{

namespace
{

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08x", v);
    return buf;
}

void report(decoder_t &d, std::vector<output_t> &out, uint64_t offset, const std::string &what)
{
    ++d.problems;
    out.push_back({false, "offset " + std::to_string(offset) + ": " + what});
}

void format_record(decoder_t &d, const frame_t &f, std::vector<output_t> &out)
{
    const std::vector<uint8_t> &b = f.body;
    if (b.size() < 5 || b[4] > TRACE_STREAM_MAX_ARGS || b.size() != 5u + 4u * b[4])
    {
        report(d, out, f.offset,
               "malformed format record (" + std::to_string(b.size()) + " body octets), skipped");
        return;
    }
    const uint32_t addr = le32(b.data());
    std::vector<uint32_t> args;
    for (size_t i = 0; i < b[4]; ++i)
    {
        args.push_back(le32(b.data() + 5 + 4 * i));
    }
    std::string text;
    if (!trace_format_at(d.texts, addr, text))
    {
        report(d, out, f.offset,
               "record with the unknown format text address " + hex32(addr) + " (" +
                   std::to_string(args.size()) + " arguments), skipped");
        return;
    }
    std::string tag, body;
    host_log::split_tag(text, tag, body);
    // The argument of a "%b" is the value trace_binary returned for an earlier buffer.
    std::vector<uint8_t> dump;
    for (size_t ai : host_log::buffer_arguments(body))
    {
        if (ai >= args.size())
        {
            break;
        }
        auto it = d.buffers.find(args[ai]);
        if (it != d.buffers.end())
        {
            dump = std::move(it->second);
            d.buffers.erase(it);
        }
    }
    const trace_texts_t &texts = d.texts;
    const std::string message =
        host_log::format(body, args, &dump, [&texts](uint32_t a, std::string &s) {
            return trace_string_at(texts, a, s);
        });
    out.push_back(
        {true, host_log::line(f.time_us, d.node, host_log::record_module(tag, f.info, false),
                              text.compare(0, 3, "!**") == 0, TRACE_INFO_LEVEL(f.info), message)});
    ++d.lines;
}

void decode_frame(decoder_t &d, const frame_t &f, std::vector<output_t> &out)
{
    ++d.frames;
    if (d.have_seq && f.seq != d.next_seq && !d.damage_since_frame)
    {
        const unsigned missing = static_cast<uint8_t>(f.seq - d.next_seq);
        report(d, out, f.offset,
               std::to_string(missing) + " record(s) missing before this one (sequence " +
                   std::to_string(f.seq) + ", expected " + std::to_string(d.next_seq) + ")");
    }
    d.have_seq = true;
    d.next_seq = static_cast<uint8_t>(f.seq + 1);
    d.damage_since_frame = false;

    switch (f.kind)
    {
    case TRACE_STREAM_FORMAT:
        format_record(d, f, out);
        break;
    case TRACE_STREAM_TEXT:
        out.push_back({true, host_log::line(f.time_us, d.node,
                                            host_log::record_module(std::string(), f.info, true),
                                            false, TRACE_INFO_LEVEL(f.info),
                                            std::string(f.body.begin(), f.body.end()))});
        ++d.lines;
        break;
    case TRACE_STREAM_BUFFER:
        if (f.body.size() < 4)
        {
            report(d, out, f.offset, "malformed buffer record, skipped");
            break;
        }
        d.buffers[le32(f.body.data())] = std::vector<uint8_t>(f.body.begin() + 4, f.body.end());
        while (d.buffers.size() > PENDING_BUFFERS)
        {
            d.buffers.erase(d.buffers.begin());
        }
        break;
    case TRACE_STREAM_FORMAT_TEXT:
        if (f.body.size() < 4)
        {
            report(d, out, f.offset, "malformed format text announcement, skipped");
            break;
        }
        d.texts.stream[le32(f.body.data())] = std::string(f.body.begin() + 4, f.body.end());
        break;
    default:
        report(d, out, f.offset, "record of unknown kind " + std::to_string(f.kind) + ", skipped");
        break;
    }
}

} // namespace

void decode_event(decoder_t &d, const stream_event_t &e, std::vector<output_t> &out)
{
    switch (e.type)
    {
    case event_type_t::frame:
        decode_frame(d, e.frame, out);
        break;
    case event_type_t::skipped:
        d.damage_since_frame = true;
        report(d, out, e.offset, std::to_string(e.length) + " octet(s) skipped: " + e.reason);
        break;
    case event_type_t::truncated:
        d.damage_since_frame = true;
        report(d, out, e.offset,
               "the stream ends inside a record (" + std::to_string(e.length) + " of " +
                   (e.expected ? std::to_string(e.expected) : std::string("at least 6")) +
                   " octets)");
        break;
    }
}

} // namespace logdecode
