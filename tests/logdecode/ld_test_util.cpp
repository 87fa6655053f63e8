#include "ld_test_util.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "host_log.h"
#include "host_rtos.h"
#include "platform/trace.h"
#include "platform/trace_stream.h"
#include "platform_diagnose.h"
#include "sim_bus.h"

#define MM_ID MM_TRANSPORT

namespace ldtest
{

bytes record_host(const std::function<void()> &fn, std::string &printed, const std::string &node)
{
    sim_bus::reset();
    host_rtos::reset();
    host_log::reset();
    char *text = nullptr;
    size_t text_len = 0;
    FILE *out = open_memstream(&text, &text_len);
    FILE *stream = std::tmpfile();
    if (!out || !stream)
    {
        throw std::runtime_error("no memory stream or temporary file");
    }
    host_log::set_output(out);
    host_log::print(true);
    host_log::set_node_name(node);
    host_log::stream(stream);
    fn();
    host_log::reset();
    std::fclose(out);
    printed.assign(text, text_len);
    std::free(text);
    bytes data;
    std::rewind(stream);
    int c;
    while ((c = std::fgetc(stream)) != EOF)
    {
        data.push_back(static_cast<uint8_t>(c));
    }
    std::fclose(stream);
    return data;
}

void log_scenario()
{
    const uint32_t all[MESH_LOG_LEVEL_SIZE] = {0xFFFFFFFFu};
    for (uint8_t l = 0; l < MESH_LOG_LEVEL_COUNT; ++l)
    {
        diag_level_set(l, all);
    }
    static const uint8_t pdu[] = {0x68, 0xec, 0xa4, 0x87, 0x51, 0x67, 0x65, 0xb5, 0xe5};
    printi("seg tx: seq %u, dst 0x%04x, %d segments", 0x3129ABu, 0xC105u, 4);
    host_rtos::run_for(host_rtos::us(1234));
    printw("ack timeout of %d ms", 200);
    dprintt(pdu, sizeof(pdu));
    host_rtos::run_for(host_rtos::ms(7));
    LOG_PRINT(MM_COMMON, LEVEL_ERROR, "mesh_model_reg: wrong element index %d!", 5);
    LOG_PRINT(MM_FRND, LEVEL_ERROR, "poll from 0x%04x with fsn %u", 0x0201u, 1u);
    LOG_DUMP(MM_BEACON, LEVEL_INFO, pdu, 4);
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_GAP, LEVEL_WARN, "gap: %s at %p, 100%% done",
               0x20001000u, 0x1234u);
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, 77, LEVEL_TRACE, "unnamed module %c%c [%-4d] [%5u]",
               'o', 'k', 3, 42u);
    host_rtos::run_for(host_rtos::sec(2));
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, LEVEL_INFO,
               "twenty: %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5,
               6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, -20);
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, LEVEL_ERROR, "missing %d and %d", 7);
    DBG_DIRECT("direct %s %d", "text", 5);
    log_direct(COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_DIRECT, MODULE_GAP, LEVEL_INFO),
               "gap direct %u", 9u);
    const uint32_t none[MESH_LOG_LEVEL_SIZE] = {0};
    diag_level_set(LEVEL_WARN, none);
    printw("switched off");
    printi("seg tx: seq %u, dst 0x%04x, %d segments", 0x3129ACu, 0xC105u, 1);
    host_rtos::run_for(host_rtos::hours(30));
    printe("after %u hours", 30u);
    diag_level_set(LEVEL_WARN, all);
}

decoded decode(const bytes &stream, const logdecode::trace_texts_t &texts, size_t piece,
               const std::string &node)
{
    logdecode::decoder_t d;
    d.texts = texts;
    d.node = node;
    logdecode::stream_reader_t r;
    decoded result;
    std::vector<logdecode::stream_event_t> events;
    auto take = [&] {
        for (const logdecode::stream_event_t &e : events)
        {
            std::vector<logdecode::output_t> out;
            logdecode::decode_event(d, e, out);
            for (const logdecode::output_t &o : out)
            {
                if (o.line)
                {
                    result.lines.push_back(o.text);
                    result.line_end.push_back(e.offset + e.length);
                }
                else
                {
                    result.reports.push_back(o.text);
                }
            }
        }
        events.clear();
    };
    for (size_t i = 0; i < stream.size(); i += piece)
    {
        const size_t n = std::min(piece, stream.size() - i);
        logdecode::stream_feed(r, stream.data() + i, n, events);
        take();
    }
    logdecode::stream_finish(r, events);
    take();
    return result;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<frame_span> frames(const bytes &stream)
{
    logdecode::stream_reader_t r;
    std::vector<logdecode::stream_event_t> events;
    logdecode::stream_feed(r, stream.data(), stream.size(), events);
    logdecode::stream_finish(r, events);
    std::vector<frame_span> out;
    for (const auto &e : events)
    {
        if (e.type != logdecode::event_type_t::frame)
        {
            throw std::runtime_error("not a clean stream");
        }
        out.push_back({e.offset, e.length, e.frame.kind});
    }
    return out;
}

bytes make_frame(uint8_t kind, uint8_t seq, uint64_t time_us, uint32_t info, const bytes &body)
{
    uint8_t head[TRACE_STREAM_HEAD_LEN], tail[TRACE_STREAM_CRC_LEN];
    trace_stream_head(head, kind, seq, time_us, info, body.size());
    trace_stream_tail(tail, head, body.data(), body.size());
    // Octet by octet: GCC 12 warns wrongly about copying whole arrays into a vector.
    bytes f;
    for (uint8_t b : head)
    {
        f.push_back(b);
    }
    f.insert(f.end(), body.begin(), body.end());
    for (uint8_t b : tail)
    {
        f.push_back(b);
    }
    return f;
}

bytes file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string file_text(const std::string &path)
{
    const bytes b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

void write_bytes(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out)
    {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace ldtest
