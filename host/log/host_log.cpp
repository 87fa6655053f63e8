#include "host_log.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host_rtos.h"
#include "platform/trace.h"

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

const char *trace_module_name(uint32_t m)
{
    switch (m) {
    case MODULE_APP:
        return "APP";
    case MODULE_GAP:
        return "GAP";
    default:
        return nullptr;
    }
}

char level_letter(uint32_t level)
{
    switch (level) {
    case LEVEL_ERROR:
        return 'E';
    case LEVEL_WARN:
        return 'W';
    case LEVEL_INFO:
        return 'I';
    case LEVEL_TRACE:
        return 'T';
    default:
        return '?';
    }
}

std::string hex(const std::vector<uint8_t> &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i)
            s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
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

/* Splits a mesh format text "!**MM_X message" into tag and message. */
void split_tag(const std::string &text, std::string &tag, std::string &rest)
{
    if (text.compare(0, 3, "!**") == 0) {
        size_t sp = text.find(' ', 3);
        tag = text.substr(3, sp == std::string::npos ? std::string::npos : sp - 3);
        rest = sp == std::string::npos ? std::string() : text.substr(sp + 1);
    } else {
        tag.clear();
        rest = text;
    }
}

}  // namespace

std::string Record::line() const
{
    char head[64];
    uint64_t t_us = time / 1000u;
    std::snprintf(head, sizeof(head), "[%6llu.%06llu] ", static_cast<unsigned long long>(t_us / 1000000u),
                  static_cast<unsigned long long>(t_us % 1000000u));
    std::string l = head;
    if (!st().node.empty())
        l += st().node + " ";
    l += module.empty() ? std::string("?") : module;
    /* Mesh records all carry the error level; only other records show theirs. */
    if (format.compare(0, 3, "!**") != 0) {
        l += '/';
        l += level_letter(level());
    }
    l += ' ';
    l += message;
    return l;
}

std::string format(const std::string &fmt, const std::vector<uint32_t> &args,
                   const std::vector<uint8_t> *dump)
{
    std::string out;
    size_t ai = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        size_t start = i++;
        if (i < fmt.size() && fmt[i] == '%') {
            out += '%';
            continue;
        }
        std::string directive = "%";
        while (i < fmt.size() && std::strchr("-+ #0", fmt[i]))
            directive += fmt[i++];
        while (i < fmt.size() && (std::isdigit(static_cast<unsigned char>(fmt[i])) || fmt[i] == '.'))
            directive += fmt[i++];
        while (i < fmt.size() && std::strchr("hlzjtL", fmt[i]))
            ++i; /* every argument is one 32-bit word */
        if (i >= fmt.size()) {
            out += fmt.substr(start);
            break;
        }
        char conv = fmt[i];
        if (!std::strchr("diuxXocpsb", conv)) {
            out += fmt.substr(start, i - start + 1);
            continue;
        }
        if (ai >= args.size()) {
            out += "<?>";
            continue;
        }
        uint32_t v = args[ai++];
        char buf[64];
        switch (conv) {
        case 'd':
        case 'i':
            std::snprintf(buf, sizeof(buf), (directive + "d").c_str(), static_cast<int32_t>(v));
            out += buf;
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            std::snprintf(buf, sizeof(buf), (directive + conv).c_str(), v);
            out += buf;
            break;
        case 'c':
            out += static_cast<char>(v);
            break;
        case 'p':
            std::snprintf(buf, sizeof(buf), "0x%08x", v);
            out += buf;
            break;
        case 's':
            /* Only a 32-bit address travels; the text is not in the record. */
            std::snprintf(buf, sizeof(buf), "<str@0x%08x>", v);
            out += buf;
            break;
        case 'b':
            if (dump)
                out += hex(*dump);
            else
                out += "<buffer?>";
            break;
        }
    }
    return out;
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
    if (!s.print && !s.capture)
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
    std::string body;
    split_tag(r.format, r.module, body);
    if (r.module.empty()) {
        const char *name = trace_module_name(r.trace_module());
        r.module = name ? name : "MODULE_" + std::to_string(r.trace_module());
    }
    /* The argument of a "%b" is a trace_binary handle: take its octets over. */
    size_t pos = 0, ai = 0;
    for (; (pos = body.find('%', pos)) != std::string::npos; ++pos) {
        if (pos + 1 < body.size() && body[pos + 1] == '%') {
            ++pos;
            continue;
        }
        size_t e = body.find_first_of("diuxXocpsb", pos + 1);
        if (e == std::string::npos)
            break;
        if (body[e] == 'b' && ai < r.args.size()) {
            auto it = s.buffers.find(r.args[ai]);
            if (it != s.buffers.end()) {
                r.dump = std::move(it->second);
                s.buffers.erase(it);
            }
        }
        ++ai;
        pos = e;
    }
    r.message = format(body, r.args, &r.dump);
    emit(std::move(r));
}

void log_direct(uint32_t info, const char *p_fmt, ...)
{
    State &s = st();
    if (!s.print && !s.capture)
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
    const char *name = trace_module_name(r.trace_module());
    r.module = name ? name : "DIRECT";
    r.message = text;
    emit(std::move(r));
}

uint32_t trace_binary(uint32_t info, uint16_t length, const void *p_data)
{
    (void)info;
    State &s = st();
    if (!s.print && !s.capture)
        return 0;
    uint32_t h = s.next_buffer++;
    if (s.next_buffer == 0)
        s.next_buffer = 1;
    const uint8_t *p = static_cast<const uint8_t *>(p_data);
    s.buffers[h] = p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>();
    while (s.buffers.size() > kPendingBuffers)
        s.buffers.erase(s.buffers.begin());
    return h;
}

}  // extern "C"
