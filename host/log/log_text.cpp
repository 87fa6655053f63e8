#include "log_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/trace.h"

namespace host_log {

namespace {
/* Widest field and longest precision a conversion may ask for. */
constexpr unsigned kMaxWidth = 256;
}  // namespace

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

std::string record_module(const std::string &tag, uint32_t info, bool direct)
{
    if (!tag.empty())
        return tag;
    const uint32_t m = TRACE_INFO_MODULE(info);
    const char *name = trace_module_name(m);
    if (name)
        return name;
    return direct ? std::string("DIRECT") : "MODULE_" + std::to_string(m);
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

std::vector<size_t> buffer_arguments(const std::string &body)
{
    std::vector<size_t> out;
    size_t pos = 0, ai = 0;
    for (; (pos = body.find('%', pos)) != std::string::npos; ++pos) {
        if (pos + 1 < body.size() && body[pos + 1] == '%') {
            ++pos;
            continue;
        }
        size_t e = body.find_first_of("diuxXocpsb", pos + 1);
        if (e == std::string::npos)
            break;
        if (body[e] == 'b')
            out.push_back(ai);
        ++ai;
        pos = e;
    }
    return out;
}

std::string line(uint64_t t_us, const std::string &node, const std::string &module, bool mesh,
                 uint32_t level, const std::string &message)
{
    char head[64];
    std::snprintf(head, sizeof(head), "[%6llu.%06llu] ", static_cast<unsigned long long>(t_us / 1000000u),
                  static_cast<unsigned long long>(t_us % 1000000u));
    std::string l = head;
    if (!node.empty())
        l += node + " ";
    l += module.empty() ? std::string("?") : module;
    if (!mesh) {
        l += '/';
        l += level_letter(level);
    }
    l += ' ';
    l += message;
    return l;
}

std::string format(const std::string &fmt, const std::vector<uint32_t> &args,
                   const std::vector<uint8_t> *dump)
{
    return format(fmt, args, dump, string_lookup());
}

std::string format(const std::string &fmt, const std::vector<uint32_t> &args,
                   const std::vector<uint8_t> *dump, const string_lookup &strings)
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
        /* Width and precision; a number beyond kMaxWidth makes the conversion print as
         * written (a format text from a damaged image must not ask for huge output). */
        bool sane = true;
        unsigned number = 0;
        while (i < fmt.size() && (std::isdigit(static_cast<unsigned char>(fmt[i])) || fmt[i] == '.')) {
            number = fmt[i] == '.' ? 0 : number * 10 + static_cast<unsigned>(fmt[i] - '0');
            sane = sane && number <= kMaxWidth;
            directive += fmt[i++];
        }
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
        if (!sane) {
            out += fmt.substr(start, i - start + 1);
            continue;
        }
        char buf[kMaxWidth + 64];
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
        case 's': {
            /* Only a 32-bit address travels; the text is not in the record. */
            std::string text;
            if (strings && strings(v, text)) {
                out += text;
            } else {
                std::snprintf(buf, sizeof(buf), "<str@0x%08x>", v);
                out += buf;
            }
            break;
        }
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

}  // namespace host_log
