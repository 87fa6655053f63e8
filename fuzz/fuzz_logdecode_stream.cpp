// logdecode's stream reader and decoder on arbitrary byte streams.
//
// Input: one octet choosing the size of the pieces the stream arrives in (1 to 256),
// then the stream. The format texts are those of a small table (every conversion, "%b",
// "%s" of a constant string) plus whatever the stream announces.
//
// Properties: decoding ends on every input; every octet is accounted for exactly once
// (as a frame, a skipped stretch or a cut frame at the end), in order; the lines and
// reports do not depend on how the stream was cut into pieces.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "log_decoder.h"

namespace
{

logdecode::trace_texts_t texts()
{
    logdecode::trace_texts_t t;
    t.has_trace = true;
    t.trace.addr = 0x80000000u;
    // Texts at 0x80000000, 0x80000028, 0x8000003C and 0x8000005A; the last one is cut.
    static const char trace[] = "!**MM_BEACON %d %u %x %X %o %c %p %s %%\0"
                                "!**MM_TRANSPORT %b\0"
                                "plain %-8d|%08x|%.3u|%999d\0"
                                "%l";
    t.trace.bytes.assign(trace, trace + sizeof(trace) - 1);
    logdecode::text_region_t rodata;
    rodata.addr = 0x1000;
    static const char constants[] = "constant\0tail";
    rodata.bytes.assign(constants, constants + sizeof(constants) - 1);
    t.constants.push_back(rodata);
    return t;
}

struct outcome
{
    std::vector<std::string> lines;
    std::vector<std::string> reports;
    uint64_t accounted = 0;
};

outcome run(const uint8_t *data, size_t size, size_t piece)
{
    static const logdecode::trace_texts_t table = texts();
    logdecode::decoder_t d;
    d.texts = table;
    logdecode::stream_reader_t r;
    outcome o;
    std::vector<logdecode::stream_event_t> events;
    auto take = [&] {
        for (const logdecode::stream_event_t &e : events)
        {
            FUZZ_CHECK(e.offset == o.accounted); // in order, no gap, no overlap
            FUZZ_CHECK(e.length > 0);
            o.accounted += e.length;
            std::vector<logdecode::output_t> out;
            logdecode::decode_event(d, e, out);
            for (const logdecode::output_t &x : out)
            {
                (x.line ? o.lines : o.reports).push_back(x.text);
            }
        }
        events.clear();
    };
    for (size_t i = 0; i < size; i += piece)
    {
        logdecode::stream_feed(r, data + i, std::min(piece, size - i), events);
        take();
    }
    logdecode::stream_finish(r, events);
    take();
    FUZZ_CHECK(r.pending.empty());
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const size_t piece = 1 + in.u8();
    const std::vector<uint8_t> stream = in.rest();
    const auto block = fuzz::block(stream.data(), stream.size());
    const outcome a = run(block.get(), stream.size(), piece);
    FUZZ_CHECK(a.accounted == stream.size());
    const outcome b = run(block.get(), stream.size(), stream.size() ? stream.size() : 1);
    FUZZ_CHECK(a.lines == b.lines);
    FUZZ_CHECK(a.reports == b.reports);
    return 0;
}
