// logdecode's ELF reader on arbitrary files.
//
// Input: the ELF file.
//
// Properties: reading ends on every input; a file that is accepted has a ".TRACE"
// section, every section it reports with contents lies within the file, and the format
// text and string lookups at the edges of every region stay within it.
#include <string>
#include <vector>

#include "elf_image.h"
#include "fuzz_support.h"
#include "log_decoder.h"
#include "trace_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto block = fuzz::block(data, size);
    std::vector<logdecode::elf_section_t> sections;
    const std::string why = logdecode::elf_sections(block.get(), size, sections);
    if (why.empty())
    {
        for (const logdecode::elf_section_t &s : sections)
        {
            FUZZ_CHECK(s.type == logdecode::ELF_SHT_NOBITS ||
                       (s.offset <= size && s.size <= size - s.offset));
        }
    }
    logdecode::trace_texts_t t;
    if (!logdecode::trace_texts_from_elf(block.get(), size, t).empty())
    {
        return 0;
    }
    FUZZ_CHECK(why.empty() && t.has_trace);
    std::vector<const logdecode::text_region_t *> regions = {&t.trace};
    for (const logdecode::text_region_t &r : t.constants)
    {
        regions.push_back(&r);
    }
    for (const logdecode::text_region_t *r : regions)
    {
        const uint64_t n = r->bytes.size();
        for (uint64_t a : {r->addr, r->addr + n / 2, r->addr + n - 1, r->addr + n})
        {
            std::string text;
            if (logdecode::trace_format_at(t, static_cast<uint32_t>(a), text))
            {
                FUZZ_CHECK(text.size() <= t.trace.bytes.size());
            }
            if (logdecode::trace_string_at(t, static_cast<uint32_t>(a), text))
            {
                FUZZ_CHECK(text.size() <= logdecode::STRING_MAX);
            }
        }
    }
    // One record naming the start of .TRACE, with arguments that are addresses in it.
    logdecode::decoder_t d;
    d.texts = std::move(t);
    logdecode::stream_event_t e;
    e.frame.kind = 1;
    e.length = 1;
    const uint32_t addr = static_cast<uint32_t>(d.texts.trace.addr);
    const uint8_t a[4] = {static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8),
                          static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 24)};
    e.frame.body.assign(a, a + 4);
    e.frame.body.push_back(3);
    for (int i = 0; i < 3; ++i)
    {
        for (uint8_t x : a)
        {
            e.frame.body.push_back(x);
        }
    }
    std::vector<logdecode::output_t> out;
    logdecode::decode_event(d, e, out);
    FUZZ_CHECK(out.size() == 1);
    return 0;
}
