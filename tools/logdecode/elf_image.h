// The section table of an ELF file (32 or 64 bits, little-endian), read from a buffer
// with every offset and size checked against it: what logdecode needs to find the
// firmware's format texts and constant strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace logdecode
{

constexpr uint32_t ELF_SHT_PROGBITS = 1;
constexpr uint32_t ELF_SHT_NOBITS = 8;
constexpr uint64_t ELF_SHF_ALLOC = 2;

struct elf_section_t
{
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0; // in the file; the contents lie within the file unless NOBITS
    uint64_t size = 0;
};

// Reads the section table of the ELF file `data`. Returns an empty text on success,
// otherwise why the buffer is not a usable ELF file.
std::string elf_sections(const uint8_t *data, size_t size, std::vector<elf_section_t> &out);

} // namespace logdecode
