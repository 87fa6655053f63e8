#include "elf_image.h"

namespace logdecode
{

namespace
{

constexpr size_t MAX_SECTIONS = 65536;

uint64_t le(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
    {
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

// [off, off + len) lies within a buffer of `size` octets.
bool within(uint64_t off, uint64_t len, size_t size)
{
    return off <= size && len <= size - off;
}

} // namespace

std::string elf_sections(const uint8_t *data, size_t size, std::vector<elf_section_t> &out)
{
    out.clear();
    if (size < 16 || data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F')
    {
        return "not an ELF file";
    }
    const bool is64 = data[4] == 2;
    if ((data[4] != 1 && data[4] != 2) || data[5] != 1)
    {
        return "not a 32- or 64-bit little-endian ELF file";
    }
    const size_t ehdr = is64 ? 64 : 52;
    if (size < ehdr)
    {
        return "the ELF header is cut short";
    }
    const uint64_t shoff = is64 ? le(data + 0x28, 8) : le(data + 0x20, 4);
    const uint64_t shentsize = le(data + (is64 ? 0x3A : 0x2E), 2);
    uint64_t shnum = le(data + (is64 ? 0x3C : 0x30), 2);
    uint64_t shstrndx = le(data + (is64 ? 0x3E : 0x32), 2);
    const uint64_t min_entry = is64 ? 64 : 40;
    if (shoff == 0)
    {
        return "the ELF file has no section table";
    }
    if (shentsize < min_entry)
    {
        return "the ELF section header size is too small";
    }
    if (!within(shoff, shentsize, size))
    {
        return "the ELF section table lies outside the file";
    }
    // Many sections: the count and the name table's index live in section 0.
    const uint8_t *sh0 = data + shoff;
    if (shnum == 0)
    {
        shnum = is64 ? le(sh0 + 32, 8) : le(sh0 + 20, 4);
    }
    if (shstrndx == 0xFFFF)
    {
        shstrndx = le(sh0 + (is64 ? 40 : 24), 4);
    }
    if (shnum == 0 || shnum > MAX_SECTIONS || !within(shoff, shnum * shentsize, size))
    {
        return "the ELF section table lies outside the file";
    }

    std::vector<elf_section_t> sections(static_cast<size_t>(shnum));
    std::vector<uint32_t> names(static_cast<size_t>(shnum));
    for (uint64_t i = 0; i < shnum; ++i)
    {
        const uint8_t *sh = data + shoff + i * shentsize;
        elf_section_t &s = sections[static_cast<size_t>(i)];
        names[static_cast<size_t>(i)] = static_cast<uint32_t>(le(sh, 4));
        s.type = static_cast<uint32_t>(le(sh + 4, 4));
        s.flags = is64 ? le(sh + 8, 8) : le(sh + 8, 4);
        s.addr = is64 ? le(sh + 16, 8) : le(sh + 12, 4);
        s.offset = is64 ? le(sh + 24, 8) : le(sh + 16, 4);
        s.size = is64 ? le(sh + 32, 8) : le(sh + 20, 4);
        if (s.type != ELF_SHT_NOBITS && !within(s.offset, s.size, size))
        {
            return "ELF section " + std::to_string(i) + " lies outside the file";
        }
    }
    if (shstrndx >= shnum)
    {
        return "the ELF section name table is missing";
    }
    const elf_section_t &strtab = sections[static_cast<size_t>(shstrndx)];
    if (strtab.type == ELF_SHT_NOBITS)
    {
        return "the ELF section name table is empty";
    }
    for (size_t i = 0; i < sections.size(); ++i)
    {
        const uint64_t n = names[i];
        if (n >= strtab.size)
        {
            continue; // a section without a readable name is kept nameless
        }
        const char *p = reinterpret_cast<const char *>(data + strtab.offset + n);
        const uint64_t room = strtab.size - n;
        size_t len = 0;
        while (len < room && p[len] != '\0')
        {
            ++len;
        }
        if (len < room)
        {
            sections[i].name.assign(p, len);
        }
    }
    out = std::move(sections);
    return "";
}

} // namespace logdecode
