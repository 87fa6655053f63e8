#include "trace_texts.h"

#include "elf_image.h"

namespace logdecode
{

namespace
{

bool text_in(const text_region_t &r, uint32_t addr, size_t max, bool need_end, std::string &text)
{
    if (addr < r.addr || addr - r.addr >= r.bytes.size())
    {
        return false;
    }
    const size_t start = static_cast<size_t>(addr - r.addr);
    size_t end = start;
    while (end < r.bytes.size() && r.bytes[end] != 0 && end - start < max)
    {
        ++end;
    }
    if (need_end && end == r.bytes.size())
    {
        return false; // no terminator before the section ends: not a string
    }
    text.assign(r.bytes.begin() + static_cast<long>(start),
                r.bytes.begin() + static_cast<long>(end));
    return true;
}

} // namespace

std::string trace_texts_from_elf(const uint8_t *data, size_t size, trace_texts_t &t)
{
    std::vector<elf_section_t> sections;
    const std::string why = elf_sections(data, size, sections);
    if (!why.empty())
    {
        return why;
    }
    for (const elf_section_t &s : sections)
    {
        if (s.type == ELF_SHT_NOBITS || s.size == 0)
        {
            continue;
        }
        text_region_t r;
        r.addr = s.addr;
        r.bytes.assign(data + s.offset, data + s.offset + s.size);
        if (s.name == ".TRACE")
        {
            t.has_trace = true;
            t.trace = std::move(r);
        }
        else if ((s.flags & ELF_SHF_ALLOC) && s.type == ELF_SHT_PROGBITS)
        {
            t.constants.push_back(std::move(r));
        }
    }
    return t.has_trace ? "" : "the ELF file has no .TRACE section";
}

bool trace_format_at(const trace_texts_t &t, uint32_t addr, std::string &text)
{
    const auto it = t.stream.find(addr);
    if (it != t.stream.end())
    {
        text = it->second;
        return true;
    }
    return t.has_trace && text_in(t.trace, addr, t.trace.bytes.size(), false, text);
}

bool trace_string_at(const trace_texts_t &t, uint32_t addr, std::string &text)
{
    for (const text_region_t &r : t.constants)
    {
        if (text_in(r, addr, STRING_MAX, true, text))
        {
            return true;
        }
    }
    return false;
}

} // namespace logdecode
