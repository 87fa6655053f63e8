#include "host_log.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host_rtos.h"
#include "log_text.h"
#include "platform/trace.h"
#include "platform/trace_stream.h"

namespace host_log {
namespace {

/* Buffers handed over by trace_binary, kept until a record refers to them. */
constexpr size_t kPendingBuffers = 64;

struct State {
    bool capture = false;
    bool print = true;
    FILE *out = stderr;
    std::string node;
    std::vector<Record> records;
    std::map<uint32_t, std::vector<uint8_t>> buffers;
    uint32_t next_buffer = 1;
    /* Binary log stream (platform/trace_stream.h), when one is being written. */
    FILE *stream = nullptr;
    uint8_t stream_seq = 0;
    /* Format texts announced in the stream: the host's address -> the number that
     * stands for it there. */
    std::map<const void *, uint32_t> stream_texts;
    void (*tap)(const char *format) = nullptr;
};

bool print_default()
{
    const char *v = std::getenv("KIT_LOG");
    return !(v && std::strcmp(v, "0") == 0);
}

State &st()
{
    static State s = [] {
        State s0;
        s0.print = print_default();
        return s0;
    }();
    return s;
}

bool active(const State &s)
{
    return s.print || s.capture || s.stream;
}

void stream_frame(uint8_t kind, uint32_t info, const std::vector<uint8_t> &body)
{
    State &s = st();
    const size_t n = body.size() < TRACE_STREAM_MAX_BODY ? body.size() : TRACE_STREAM_MAX_BODY;
    uint8_t head[TRACE_STREAM_HEAD_LEN], tail[TRACE_STREAM_CRC_LEN];
    trace_stream_head(head, kind, s.stream_seq++, host_rtos::now() / 1000u, info, n);
    trace_stream_tail(tail, head, body.data(), n);
    std::fwrite(head, 1, sizeof(head), s.stream);
    std::fwrite(body.data(), 1, n, s.stream);
    std::fwrite(tail, 1, sizeof(tail), s.stream);
    std::fflush(s.stream);
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

/* The number standing for a format text in the stream, announcing the text on its first
 * use: host addresses are not those of any image a reader could look them up in. */
uint32_t stream_text_id(const char *p_fmt)
{
    State &s = st();
    auto it = s.stream_texts.find(p_fmt);
    if (it != s.stream_texts.end())
        return it->second;
    const uint32_t id = static_cast<uint32_t>(s.stream_texts.size() + 1);
    s.stream_texts[p_fmt] = id;
    std::vector<uint8_t> body;
    put32(body, id);
    if (p_fmt)
        body.insert(body.end(), p_fmt, p_fmt + std::strlen(p_fmt));
    stream_frame(TRACE_STREAM_FORMAT_TEXT, 0, body);
    return id;
}

void emit(Record r)
{
    State &s = st();
    if (s.print) {
        std::string l = r.line();
        std::fprintf(s.out, "%s\n", l.c_str());
    }
    if (s.capture)
        s.records.push_back(std::move(r));
}

}  // namespace

std::string Record::line() const
{
    /* Mesh records all carry the error level; only other records show theirs. */
    return host_log::line(time / 1000u, st().node, module, format.compare(0, 3, "!**") == 0, level(),
                          message);
}

void reset()
{
    State &s = st();
    s.capture = false;
    s.print = print_default();
    s.out = stderr;
    s.node.clear();
    s.records.clear();
    s.buffers.clear();
    s.next_buffer = 1;
    s.tap = nullptr;
    stream(nullptr);
}

void stream(FILE *out)
{
    State &s = st();
    if (s.stream)
        std::fflush(s.stream);
    s.stream = out;
    s.stream_seq = 0;
    s.stream_texts.clear();
}

void capture(bool on)
{
    st().capture = on;
}

const std::vector<Record> &records()
{
    return st().records;
}

void clear()
{
    st().records.clear();
}

size_t count(const std::string &text)
{
    size_t n = 0;
    for (const Record &r : st().records)
        n += r.message.find(text) != std::string::npos ? 1 : 0;
    return n;
}

const Record *find_last(const std::string &text)
{
    const auto &v = st().records;
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        if (it->message.find(text) != std::string::npos)
            return &*it;
    return nullptr;
}

void print(bool on)
{
    st().print = on;
}

void set_output(FILE *out)
{
    st().out = out ? out : stderr;
}

void set_tap(void (*tap)(const char *format))
{
    st().tap = tap;
}

void set_node_name(const std::string &name)
{
    st().node = name;
}

}  // namespace host_log

using namespace host_log;

extern "C" {

void log_buffer(uint32_t info, const char *p_fmt, uint32_t param_num, ...)
{
    State &s = st();
    if (s.tap != nullptr && p_fmt != nullptr)
        s.tap(p_fmt);
    if (!active(s))
        return;
    Record r;
    r.time = host_rtos::now();
    r.info = info;
    r.format = p_fmt ? p_fmt : "";
    r.format_address = p_fmt;
    va_list ap;
    va_start(ap, param_num);
    for (uint32_t i = 0; i < param_num; ++i)
        r.args.push_back(va_arg(ap, uint32_t));
    va_end(ap);
    if (s.stream) {
        const uint32_t id = stream_text_id(p_fmt);
        const size_t n = r.args.size() < TRACE_STREAM_MAX_ARGS ? r.args.size() : TRACE_STREAM_MAX_ARGS;
        std::vector<uint8_t> body;
        put32(body, id);
        body.push_back(static_cast<uint8_t>(n));
        for (size_t i = 0; i < n; ++i)
            put32(body, r.args[i]);
        stream_frame(TRACE_STREAM_FORMAT, info, body);
    }
    if (!s.print && !s.capture)
        return;
    std::string body;
    std::string tag;
    split_tag(r.format, tag, body);
    r.module = record_module(tag, info, false);
    /* The argument of a "%b" is a trace_binary handle: take its octets over. */
    for (size_t ai : buffer_arguments(body)) {
        if (ai >= r.args.size())
            break;
        auto it = s.buffers.find(r.args[ai]);
        if (it != s.buffers.end()) {
            r.dump = std::move(it->second);
            s.buffers.erase(it);
        }
    }
    r.message = format(body, r.args, &r.dump);
    emit(std::move(r));
}

void log_direct(uint32_t info, const char *p_fmt, ...)
{
    State &s = st();
    if (!active(s))
        return;
    Record r;
    r.time = host_rtos::now();
    r.info = info;
    r.direct = true;
    va_list ap;
    va_start(ap, p_fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, p_fmt ? p_fmt : "", ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(&text[0], text.size() + 1, p_fmt, ap2);
    va_end(ap2);
    if (s.stream)
        stream_frame(TRACE_STREAM_TEXT, info, std::vector<uint8_t>(text.begin(), text.end()));
    if (!s.print && !s.capture)
        return;
    r.module = record_module(std::string(), info, true);
    r.message = text;
    emit(std::move(r));
}

uint32_t trace_binary(uint32_t info, uint16_t length, const void *p_data)
{
    State &s = st();
    if (!active(s))
        return 0;
    uint32_t h = s.next_buffer++;
    if (s.next_buffer == 0)
        s.next_buffer = 1;
    const uint8_t *p = static_cast<const uint8_t *>(p_data);
    if (s.stream) {
        std::vector<uint8_t> body;
        put32(body, h);
        if (p)
            body.insert(body.end(), p, p + length);
        stream_frame(TRACE_STREAM_BUFFER, info, body);
    }
    if (!s.print && !s.capture)
        return h;
    s.buffers[h] = p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>();
    while (s.buffers.size() > kPendingBuffers)
        s.buffers.erase(s.buffers.begin());
    return h;
}

}  // extern "C"
