// A small reader of 32-bit little-endian ELF files (executables and relocatable
// objects): sections, symbols and relocation types, with every offset bounds-checked.
#ifndef FLASHALGO_ELF_READER_H
#define FLASHALGO_ELF_READER_H

#include <cstdint>
#include <string>
#include <vector>

#include <elf.h>

struct ElfSection {
    std::string name;
    Elf32_Shdr hdr;
};

struct ElfSymbol {
    std::string name;
    Elf32_Sym sym;
};

class ElfFile {
public:
    // Loads and checks the file; error() says why when ok() is false.
    explicit ElfFile(const std::string &path);

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    const Elf32_Ehdr &header() const { return ehdr_; }
    const std::vector<Elf32_Phdr> &segments() const { return phdrs_; }
    const std::vector<ElfSection> &sections() const { return sections_; }
    const std::vector<ElfSymbol> &symbols() const { return symbols_; } // from .symtab, index 0 included

    // Index of the section with that name, or -1.
    int find_section(const std::string &name) const;
    // File contents of a section (empty for SHT_NOBITS).
    std::vector<uint8_t> contents(int index) const;
    // Relocation types of every SHT_REL / SHT_RELA section, with the name of the section
    // they apply to.
    std::vector<std::pair<std::string, unsigned>> relocations() const;

private:
    bool load(const std::string &path);
    bool fail(const std::string &why);
    bool range_ok(uint64_t off, uint64_t len) const { return off <= data_.size() && len <= data_.size() - off; }
    std::string str_at(uint32_t table_index, uint32_t off) const;

    std::vector<uint8_t> data_;
    std::string error_;
    Elf32_Ehdr ehdr_{};
    std::vector<Elf32_Phdr> phdrs_;
    std::vector<ElfSection> sections_;
    std::vector<ElfSymbol> symbols_;
};

#endif
