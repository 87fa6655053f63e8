/* Finds the ".TRACE" section of the running executable, at its load address. */
#ifndef TRACE_SECTION_H
#define TRACE_SECTION_H

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

/* found stays false and both bounds stay zero when no section matches. */
struct SectionRange {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    bool found = false;
};

/* Reads the program's own file through /proc/self/exe, copies the ELF64 section headers and looks
   each section up by name in the section-name string table. */
inline SectionRange find_loaded_section(const char *name)
{
    SectionRange r;
    std::ifstream f("/proc/self/exe", std::ios::binary);
    std::vector<char> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (img.size() < sizeof(Elf64_Ehdr))
        return r;
    Elf64_Ehdr eh;
    std::memcpy(&eh, img.data(), sizeof(eh));
    /* Returns not-found when there is no section table or the string-table index is out of range. */
    if (eh.e_shoff == 0 || eh.e_shstrndx >= eh.e_shnum)
        return r;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    std::memcpy(sh.data(), img.data() + eh.e_shoff, sizeof(Elf64_Shdr) * eh.e_shnum);
    const char *names = img.data() + sh[eh.e_shstrndx].sh_offset;
    uintptr_t bias = 0;
    /* The callback returns 1 to stop after the first object, the program itself. Its dlpi_addr is
       the load bias added to the file addresses. */
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            *static_cast<uintptr_t *>(data) = info->dlpi_addr; /* first entry: the program */
            return 1;
        },
        &bias);
    /* The loop does not stop at a match, so the last section with that name wins. */
    for (const Elf64_Shdr &s : sh) {
        if (std::strcmp(names + s.sh_name, name) == 0) {
            r.begin = bias + s.sh_addr;
            r.end = r.begin + s.sh_size;
            r.found = true;
        }
    }
    return r;
}

#endif
