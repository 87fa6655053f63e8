// The ELF reader and the text table: the host test program's own ELF (64 bits) gives
// the format text of a record by its address; %s arguments are found in loaded
// sections; damaged ELF files are refused with a reason, never read beyond their end.
#include <gtest/gtest.h>

#include <link.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf_image.h"
#include "ld_test_util.h"
#include "platform/trace.h"
#include "platform/trace_stream.h"
#include "trace_texts.h"

using namespace ldtest;

namespace
{

static const char TRACE_DATA probe_format[] = "!**MM_PROV probe %d of %s";
static const char probe_string[] = "the constant string";

// The program's load bias: its ELF addresses are the run-time addresses less this.
uintptr_t load_bias()
{
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            *static_cast<uintptr_t *>(data) = info->dlpi_addr;
            return 1; // the first object is the program itself
        },
        &bias);
    return bias;
}

const bytes &self()
{
    static const bytes b = file_bytes("/proc/self/exe");
    return b;
}

bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

} // namespace

TEST(LogdecodeElf, OwnProgramGivesTheFormatTextAndTheString)
{
    logdecode::trace_texts_t texts;
    ASSERT_EQ(logdecode::trace_texts_from_elf(self().data(), self().size(), texts), "");
    const uint64_t fmt = reinterpret_cast<uintptr_t>(probe_format) - load_bias();
    const uint64_t str = reinterpret_cast<uintptr_t>(probe_string) - load_bias();
    ASSERT_LT(fmt, 0x100000000u);
    ASSERT_LT(str, 0x100000000u);
    std::string text;
    ASSERT_TRUE(logdecode::trace_format_at(texts, static_cast<uint32_t>(fmt), text));
    EXPECT_EQ(text, probe_format);
    ASSERT_TRUE(logdecode::trace_string_at(texts, static_cast<uint32_t>(str), text));
    EXPECT_EQ(text, probe_string);
    EXPECT_FALSE(logdecode::trace_format_at(
        texts, static_cast<uint32_t>(texts.trace.addr + texts.trace.bytes.size()), text));

    bytes body = le32(static_cast<uint32_t>(fmt));
    body.push_back(2);
    for (uint32_t a : {uint32_t{12}, static_cast<uint32_t>(str)})
    {
        const bytes w = le32(a);
        body.insert(body.end(), w.begin(), w.end());
    }
    const bytes stream =
        make_frame(TRACE_STREAM_FORMAT, 0, 1500000,
                   COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, 0), body);
    const decoded d = decode(stream, texts);
    EXPECT_EQ(d.lines,
              std::vector<std::string>{"[     1.500000] MM_PROV probe 12 of the constant string"});
    EXPECT_TRUE(d.reports.empty());
}

TEST(LogdecodeElf, SectionsOfTheOwnProgram)
{
    std::vector<logdecode::elf_section_t> sections;
    ASSERT_EQ(logdecode::elf_sections(self().data(), self().size(), sections), "");
    bool trace = false, text = false;
    for (const auto &s : sections)
    {
        trace = trace || s.name == ".TRACE";
        text = text || (s.name == ".text" && (s.flags & logdecode::ELF_SHF_ALLOC));
    }
    EXPECT_TRUE(trace);
    EXPECT_TRUE(text);
}

namespace
{

// A small 32-bit ELF file: a section name table, a .TRACE section and a .rodata section.
bytes small_elf()
{
    const std::string names = std::string("\0.shstrtab\0.TRACE\0.rodata\0", 26);
    const std::string trace = std::string("!**MM_BEACON one %d\0!**MM_BEACON two\0", 37);
    const std::string rodata = std::string("abc\0unterminated", 16);
    bytes f(52, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(f.data(), ident, sizeof(ident));
    auto put = [&](size_t at, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i)
        {
            f[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    const size_t names_at = f.size();
    f.insert(f.end(), names.begin(), names.end());
    const size_t trace_at = f.size();
    f.insert(f.end(), trace.begin(), trace.end());
    const size_t rodata_at = f.size();
    f.insert(f.end(), rodata.begin(), rodata.end());
    while (f.size() % 4)
    {
        f.push_back(0);
    }
    const size_t shoff = f.size();
    f.resize(shoff + 4 * 40, 0);
    put(0x20, shoff, 4);
    put(0x2E, 40, 2);
    put(0x30, 4, 2);
    put(0x32, 1, 2);
    struct sec
    {
        uint32_t name, type, flags, addr, offset, size;
    };
    const sec secs[4] = {
        {0, 0, 0, 0, 0, 0},
        {1, 3, 0, 0, static_cast<uint32_t>(names_at), static_cast<uint32_t>(names.size())},
        {11, 1, 0, 0x80000000u, static_cast<uint32_t>(trace_at),
         static_cast<uint32_t>(trace.size())},
        {18, 1, 2, 0x00001000u, static_cast<uint32_t>(rodata_at),
         static_cast<uint32_t>(rodata.size())}};
    for (size_t i = 0; i < 4; ++i)
    {
        const size_t at = shoff + 40 * i;
        put(at, secs[i].name, 4);
        put(at + 4, secs[i].type, 4);
        put(at + 8, secs[i].flags, 4);
        put(at + 12, secs[i].addr, 4);
        put(at + 16, secs[i].offset, 4);
        put(at + 20, secs[i].size, 4);
    }
    return f;
}

} // namespace

TEST(LogdecodeElf, SmallElf32)
{
    const bytes f = small_elf();
    logdecode::trace_texts_t t;
    ASSERT_EQ(logdecode::trace_texts_from_elf(f.data(), f.size(), t), "");
    std::string s;
    ASSERT_TRUE(logdecode::trace_format_at(t, 0x80000000u, s));
    EXPECT_EQ(s, "!**MM_BEACON one %d");
    ASSERT_TRUE(logdecode::trace_format_at(t, 0x80000014u, s));
    EXPECT_EQ(s, "!**MM_BEACON two");
    EXPECT_FALSE(logdecode::trace_format_at(t, 0x7FFFFFFFu, s));
    ASSERT_TRUE(logdecode::trace_string_at(t, 0x1000u, s));
    EXPECT_EQ(s, "abc");
    EXPECT_FALSE(logdecode::trace_string_at(t, 0x1004u, s))
        << "no terminator before the section ends";
    EXPECT_FALSE(logdecode::trace_string_at(t, 0x1010u, s));
    // An announced text is preferred over the image's.
    t.stream[0x80000000u] = "announced";
    ASSERT_TRUE(logdecode::trace_format_at(t, 0x80000000u, s));
    EXPECT_EQ(s, "announced");
}

struct bad_elf
{
    const char *name;
    size_t at;       // octet to change (or the length to keep, for "cut")
    uint64_t value;  // new value
    size_t width;    // octets of the value; 0: keep only `at` octets
    const char *why; // beginning of the reason
};

class LogdecodeBadElf : public ::testing::TestWithParam<bad_elf>
{
};

TEST_P(LogdecodeBadElf, RefusedWithReason)
{
    bytes f = small_elf();
    const bad_elf &p = GetParam();
    if (p.width == 0)
    {
        f.resize(p.at);
    }
    else
    {
        for (size_t i = 0; i < p.width; ++i)
        {
            f[p.at + i] = static_cast<uint8_t>(p.value >> (8 * i));
        }
    }
    // The exact size, so that AddressSanitizer sees any read beyond it.
    std::vector<uint8_t> exact(f.begin(), f.end());
    exact.shrink_to_fit();
    logdecode::trace_texts_t t;
    const std::string why = logdecode::trace_texts_from_elf(exact.data(), exact.size(), t);
    EXPECT_EQ(why.rfind(p.why, 0), 0u) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogdecodeBadElf,
    ::testing::Values(
        bad_elf{"Empty", 0, 0, 0, "not an ELF file"},
        bad_elf{"MagicOnly", 4, 0, 0, "not an ELF file"},
        bad_elf{"BigEndian", 5, 2, 1, "not a 32- or 64-bit little-endian ELF file"},
        bad_elf{"ClassThree", 4, 3, 1, "not a 32- or 64-bit little-endian ELF file"},
        bad_elf{"HeaderCut", 40, 0, 0, "the ELF header is cut short"},
        bad_elf{"NoSectionTable", 0x20, 0, 4, "the ELF file has no section table"},
        bad_elf{"SectionTableBeyond", 0x20, 0xFFFFFFF0u, 4, "the ELF section table lies outside"},
        bad_elf{"EntrySizeSmall", 0x2E, 20, 2, "the ELF section header size is too small"},
        bad_elf{"TooManySections", 0x30, 500, 2, "the ELF section table lies outside"},
        bad_elf{"NameTableIndex", 0x32, 9, 2, "the ELF section name table is missing"},
        bad_elf{"SectionTableCut", 150, 0, 0, "the ELF section table lies outside"}),
    [](const ::testing::TestParamInfo<bad_elf> &i) { return std::string(i.param.name); });

// A section whose contents lie beyond the file, and a file without ".TRACE".
TEST(LogdecodeElf, SectionOutsideAndNoTrace)
{
    bytes f = small_elf();
    const size_t shoff = f[0x20] | f[0x21] << 8;
    const size_t trace_header = shoff + 2 * 40;
    bytes beyond = f;
    beyond[trace_header + 20] = 0xFF; // size
    beyond[trace_header + 21] = 0xFF;
    logdecode::trace_texts_t t;
    EXPECT_EQ(logdecode::trace_texts_from_elf(beyond.data(), beyond.size(), t),
              "ELF section 2 lies outside the file");
    bytes renamed = f;
    renamed[52 + 11 + 1] = 'X'; // ".TRACE" becomes ".XRACE"
    logdecode::trace_texts_t t2;
    EXPECT_EQ(logdecode::trace_texts_from_elf(renamed.data(), renamed.size(), t2),
              "the ELF file has no .TRACE section");
}
