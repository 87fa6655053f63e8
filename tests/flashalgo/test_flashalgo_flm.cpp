// Checks the linked flash algorithm image (.FLM) the way a debugger's loader reads it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "descriptor_check.h"
#include "elf_reader.h"

namespace {

const char *const kEntryPoints[] = {"Init", "UnInit", "EraseChip", "EraseSector", "ProgramPage", "BlankCheck",
                                    "Verify"};

class FlashAlgoImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { elf_ = new ElfFile(FLASHALGO_FLM); }
    static void TearDownTestSuite()
    {
        delete elf_;
        elf_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(elf_->ok()) << FLASHALGO_FLM << ": " << elf_->error(); }

    const ElfSymbol *symbol(const std::string &name) const
    {
        for (const ElfSymbol &s : elf_->symbols()) {
            if (s.name == name) {
                return &s;
            }
        }
        return nullptr;
    }

    static ElfFile *elf_;
};
ElfFile *FlashAlgoImage::elf_ = nullptr;

TEST_F(FlashAlgoImage, IsAStaticArmExecutableWithNothingToLoadDynamically)
{
    const Elf32_Ehdr &h = elf_->header();
    EXPECT_EQ(h.e_machine, EM_ARM);
    EXPECT_EQ(h.e_type, ET_EXEC);
    for (const Elf32_Phdr &p : elf_->segments()) {
        EXPECT_NE(p.p_type, static_cast<Elf32_Word>(PT_INTERP));
        EXPECT_NE(p.p_type, static_cast<Elf32_Word>(PT_DYNAMIC));
    }
    for (const ElfSection &s : elf_->sections()) {
        EXPECT_NE(s.hdr.sh_type, static_cast<Elf32_Word>(SHT_DYNAMIC)) << s.name;
        EXPECT_NE(s.hdr.sh_type, static_cast<Elf32_Word>(SHT_DYNSYM)) << s.name;
        EXPECT_NE(s.hdr.sh_type, static_cast<Elf32_Word>(SHT_REL)) << s.name;
        EXPECT_NE(s.hdr.sh_type, static_cast<Elf32_Word>(SHT_RELA)) << s.name;
    }
}

TEST_F(FlashAlgoImage, LoadedSectionsAreCodeThenDataThenDescriptor)
{
    std::vector<std::string> allocated;
    for (const ElfSection &s : elf_->sections()) {
        if (s.hdr.sh_flags & SHF_ALLOC) {
            allocated.push_back(s.name);
        }
    }
    ASSERT_EQ(allocated, (std::vector<std::string>{"PrgCode", "PrgData", "DevDscr"}))
        << "no other section (.got, .data, .bss...) may be loaded";

    const Elf32_Shdr &code = elf_->sections()[elf_->find_section("PrgCode")].hdr;
    const Elf32_Shdr &data = elf_->sections()[elf_->find_section("PrgData")].hdr;
    const Elf32_Shdr &dscr = elf_->sections()[elf_->find_section("DevDscr")].hdr;

    EXPECT_EQ(code.sh_type, static_cast<Elf32_Word>(SHT_PROGBITS));
    EXPECT_EQ(code.sh_flags, static_cast<Elf32_Word>(SHF_ALLOC | SHF_EXECINSTR));
    EXPECT_EQ(code.sh_addr, 0u);
    EXPECT_GT(code.sh_size, 0u);

    EXPECT_EQ(data.sh_type, static_cast<Elf32_Word>(SHT_PROGBITS));
    EXPECT_EQ(data.sh_flags, static_cast<Elf32_Word>(SHF_ALLOC | SHF_WRITE));
    EXPECT_EQ(data.sh_addr % 4, 0u);
    EXPECT_GE(data.sh_addr, code.sh_addr + code.sh_size);
    EXPECT_LT(data.sh_addr, code.sh_addr + code.sh_size + 4);
    EXPECT_EQ(elf_->contents(elf_->find_section("PrgData")), (std::vector<uint8_t>{0, 0, 0, 0}))
        << "PrgData holds one 32-bit zero word";

    EXPECT_EQ(dscr.sh_type, static_cast<Elf32_Word>(SHT_PROGBITS));
    EXPECT_EQ(dscr.sh_flags & SHF_EXECINSTR, 0u);
    EXPECT_EQ(dscr.sh_size, 4256u);
    EXPECT_GE(dscr.sh_addr, data.sh_addr + data.sh_size);
}

TEST_F(FlashAlgoImage, DescriptorFieldsAtTheirOffsets)
{
    const std::vector<uint8_t> dscr = elf_->contents(elf_->find_section("DevDscr"));
    expect_zm740x_log_trace_descriptor(dscr.data(), dscr.size());

    const ElfSymbol *fd = symbol("FlashDevice");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(ELF32_ST_BIND(fd->sym.st_info), STB_GLOBAL);
    EXPECT_EQ(ELF32_ST_TYPE(fd->sym.st_info), STT_OBJECT);
    EXPECT_EQ(fd->sym.st_shndx, elf_->find_section("DevDscr"));
    EXPECT_EQ(fd->sym.st_value, elf_->sections()[elf_->find_section("DevDscr")].hdr.sh_addr);
    EXPECT_EQ(fd->sym.st_size, 4256u);
}

TEST_F(FlashAlgoImage, EntryPointsAreGlobalThumbFunctionsInsidePrgCode)
{
    const int code_index = elf_->find_section("PrgCode");
    const Elf32_Shdr &code = elf_->sections()[code_index].hdr;
    std::set<Elf32_Addr> starts;
    for (const char *name : kEntryPoints) {
        const ElfSymbol *s = symbol(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(ELF32_ST_BIND(s->sym.st_info), STB_GLOBAL) << name;
        EXPECT_EQ(ELF32_ST_TYPE(s->sym.st_info), STT_FUNC) << name;
        EXPECT_EQ(s->sym.st_shndx, code_index) << name;
        EXPECT_EQ(s->sym.st_value & 1u, 1u) << name << " must be a Thumb address";
        const Elf32_Addr start = s->sym.st_value & ~1u;
        EXPECT_GT(s->sym.st_size, 0u) << name;
        EXPECT_GE(start, code.sh_addr) << name;
        EXPECT_LE(start + s->sym.st_size, code.sh_addr + code.sh_size) << name;
        starts.insert(start);
    }
    EXPECT_EQ(starts.size(), std::size(kEntryPoints)) << "each entry point has its own code";
}

TEST_F(FlashAlgoImage, ReferencesNoSymbolOutsideTheImage)
{
    const std::vector<ElfSymbol> &syms = elf_->symbols();
    ASSERT_FALSE(syms.empty()) << "the loader needs the symbol table";
    for (size_t i = 1; i < syms.size(); i++) {
        EXPECT_NE(syms[i].sym.st_shndx, SHN_UNDEF) << "undefined symbol " << syms[i].name;
        if (ELF32_ST_TYPE(syms[i].sym.st_info) == STT_FUNC || ELF32_ST_TYPE(syms[i].sym.st_info) == STT_OBJECT) {
            const Elf32_Half shndx = syms[i].sym.st_shndx;
            ASSERT_LT(shndx, elf_->sections().size()) << syms[i].name;
            EXPECT_TRUE(elf_->sections()[shndx].hdr.sh_flags & SHF_ALLOC) << syms[i].name;
        }
    }
}

// The loader places the code at an address of its choice without fixing anything up, so
// the code may only use PC-relative references: branches and calls, no absolute
// addresses and no global offset table.
TEST(FlashAlgoObjects, CodeHasOnlyPcRelativeReferences)
{
    const std::set<unsigned> pc_relative = {R_ARM_REL32, R_ARM_THM_PC22 /* THM_CALL */, R_ARM_THM_JUMP24,
                                            R_ARM_THM_JUMP19, R_ARM_THM_PC11 /* JUMP11 */, R_ARM_THM_PC9 /* JUMP8 */};
    std::stringstream list(FLASHALGO_OBJECTS);
    std::string path;
    int objects = 0;
    while (std::getline(list, path, ',')) {
        const ElfFile obj(path);
        ASSERT_TRUE(obj.ok()) << path << ": " << obj.error();
        EXPECT_EQ(obj.header().e_type, ET_REL) << path;
        for (const auto &[section, type] : obj.relocations()) {
            EXPECT_TRUE(pc_relative.count(type)) << path << ": relocation type " << type << " in " << section;
            EXPECT_NE(section, "DevDscr") << path << ": the descriptor holds no addresses";
        }
        objects++;
    }
    EXPECT_EQ(objects, 2);
}

} // namespace
