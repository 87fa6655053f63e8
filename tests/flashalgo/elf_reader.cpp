#include "elf_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

ElfFile::ElfFile(const std::string &path)
{
    load(path);
}

bool ElfFile::fail(const std::string &why)
{
    error_ = why;
    return false;
}

std::string ElfFile::str_at(uint32_t table_index, uint32_t off) const
{
    if (table_index >= sections_.size()) {
        return {};
    }
    const Elf32_Shdr &t = sections_[table_index].hdr;
    if (!range_ok(t.sh_offset, t.sh_size) || off >= t.sh_size) {
        return {};
    }
    const char *begin = reinterpret_cast<const char *>(data_.data() + t.sh_offset + off);
    return std::string(begin, strnlen(begin, t.sh_size - off));
}

bool ElfFile::load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot open " + path);
    }
    data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (data_.size() < sizeof ehdr_) {
        return fail("shorter than an ELF header");
    }
    std::memcpy(&ehdr_, data_.data(), sizeof ehdr_);
    if (std::memcmp(ehdr_.e_ident, ELFMAG, SELFMAG) != 0) {
        return fail("no ELF magic");
    }
    if (ehdr_.e_ident[EI_CLASS] != ELFCLASS32 || ehdr_.e_ident[EI_DATA] != ELFDATA2LSB) {
        return fail("not a 32-bit little-endian ELF file");
    }

    if (ehdr_.e_phnum > 0) {
        if (ehdr_.e_phentsize != sizeof(Elf32_Phdr) ||
            !range_ok(ehdr_.e_phoff, uint64_t{ehdr_.e_phnum} * sizeof(Elf32_Phdr))) {
            return fail("bad program header table");
        }
        phdrs_.resize(ehdr_.e_phnum);
        std::memcpy(phdrs_.data(), data_.data() + ehdr_.e_phoff, ehdr_.e_phnum * sizeof(Elf32_Phdr));
    }

    if (ehdr_.e_shentsize != sizeof(Elf32_Shdr) ||
        !range_ok(ehdr_.e_shoff, uint64_t{ehdr_.e_shnum} * sizeof(Elf32_Shdr)) ||
        ehdr_.e_shstrndx >= ehdr_.e_shnum) {
        return fail("bad section header table");
    }
    sections_.resize(ehdr_.e_shnum);
    for (unsigned i = 0; i < ehdr_.e_shnum; i++) {
        std::memcpy(&sections_[i].hdr, data_.data() + ehdr_.e_shoff + i * sizeof(Elf32_Shdr), sizeof(Elf32_Shdr));
        if (sections_[i].hdr.sh_type != SHT_NOBITS && !range_ok(sections_[i].hdr.sh_offset, sections_[i].hdr.sh_size)) {
            return fail("section " + std::to_string(i) + " lies outside the file");
        }
    }
    for (ElfSection &s : sections_) {
        s.name = str_at(ehdr_.e_shstrndx, s.hdr.sh_name);
    }

    const int symtab = find_section(".symtab");
    if (symtab >= 0) {
        const Elf32_Shdr &h = sections_[symtab].hdr;
        if (h.sh_entsize != sizeof(Elf32_Sym) || h.sh_size % sizeof(Elf32_Sym) != 0) {
            return fail("bad symbol table");
        }
        for (uint32_t off = 0; off < h.sh_size; off += sizeof(Elf32_Sym)) {
            ElfSymbol s;
            std::memcpy(&s.sym, data_.data() + h.sh_offset + off, sizeof(Elf32_Sym));
            s.name = str_at(h.sh_link, s.sym.st_name);
            symbols_.push_back(s);
        }
    }
    return true;
}

int ElfFile::find_section(const std::string &name) const
{
    for (size_t i = 0; i < sections_.size(); i++) {
        if (sections_[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::vector<uint8_t> ElfFile::contents(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= sections_.size() || sections_[index].hdr.sh_type == SHT_NOBITS) {
        return {};
    }
    const Elf32_Shdr &h = sections_[index].hdr;
    return std::vector<uint8_t>(data_.begin() + h.sh_offset, data_.begin() + h.sh_offset + h.sh_size);
}

std::vector<std::pair<std::string, unsigned>> ElfFile::relocations() const
{
    std::vector<std::pair<std::string, unsigned>> out;
    for (const ElfSection &s : sections_) {
        const bool rela = s.hdr.sh_type == SHT_RELA;
        if (s.hdr.sh_type != SHT_REL && !rela) {
            continue;
        }
        const size_t entsize = rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
        const std::string target = s.hdr.sh_info < sections_.size() ? sections_[s.hdr.sh_info].name : "?";
        for (uint32_t off = 0; off + entsize <= s.hdr.sh_size; off += entsize) {
            Elf32_Rel r;
            std::memcpy(&r, data_.data() + s.hdr.sh_offset + off, sizeof r);
            out.emplace_back(target, ELF32_R_TYPE(r.r_info));
        }
    }
    return out;
}
