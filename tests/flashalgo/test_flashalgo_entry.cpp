#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "descriptor_check.h"
#include "flash_os.h"
#include "sim_bus.h"

namespace {

TEST(FlashAlgoDescriptor, HostObjectHasTheDebuggerLayout)
{
    expect_zm740x_log_trace_descriptor(reinterpret_cast<const uint8_t *>(&FlashDevice), sizeof FlashDevice);
    EXPECT_EQ(FlashDevice.Vers, FLASH_DRV_VERS);
    EXPECT_EQ(FlashDevice.DevType, EXTSPI);
    EXPECT_LE(FlashDevice.szPage, static_cast<uint32_t>(PAGE_MAX));
}

struct VerifyCase {
    uint32_t adr;
    uint32_t sz;
    uint32_t end;
};

class FlashAlgoVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(FlashAlgoVerify, ReturnsEndAddressMeaningEveryByteMatched)
{
    unsigned char page[16] = {1, 2, 3};
    EXPECT_EQ(Verify(GetParam().adr, GetParam().sz, page), GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlashAlgoVerify,
    ::testing::Values(VerifyCase{0x08000000u, 0x100u, 0x08000100u}, VerifyCase{0x08000000u, 0u, 0x08000000u},
                      VerifyCase{0x08FFE000u, 0x2000u, 0x09000000u},
                      VerifyCase{0x08000000u, 0x01000000u, 0x09000000u},
                      // 32-bit address arithmetic, as on the target.
                      VerifyCase{0xFFFFFF00u, 0x200u, 0x00000100u}));

TEST(FlashAlgoEntry, EveryOperationSucceeds)
{
    unsigned char page[16] = {0};
    for (uint32_t fnc = 1; fnc <= 3; fnc++) {
        EXPECT_EQ(Init(0x08000000u, 48000000u, fnc), 0) << fnc;
        EXPECT_EQ(UnInit(fnc), 0) << fnc;
    }
    EXPECT_EQ(Init(0, 0, 0), 0);
    EXPECT_EQ(EraseChip(), 0);
    for (uint32_t adr : {0x08000000u, 0x08040000u, 0x08FC0000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(EraseSector(adr), 0) << adr;
        EXPECT_EQ(ProgramPage(adr, sizeof page, page), 0) << adr;
        EXPECT_EQ(BlankCheck(adr, 0x2000u, 0x00), 0) << adr;
        EXPECT_EQ(BlankCheck(adr, 0x2000u, 0xFF), 0) << adr;
    }
}

// No entry point reads or writes memory: the page buffer is a single octet while the
// sizes claim a full page (AddressSanitizer would stop any access past it), null buffers
// are accepted, and nothing reaches the device range through the register layer.
TEST(FlashAlgoEntry, NoEntryPointTouchesMemory)
{
    sim_bus::reset();
    sim_bus::map(
        0x08000000u, 0x01000000u,
        [](uint32_t addr, unsigned) -> uint32_t {
            ADD_FAILURE() << "read of " << std::hex << addr;
            return 0;
        },
        [](uint32_t addr, unsigned, uint32_t) { ADD_FAILURE() << "write of " << std::hex << addr; });
    sim_bus::record(true);

    std::unique_ptr<unsigned char[]> one(new unsigned char[1]);
    one[0] = 0xA5;
    EXPECT_EQ(Init(0x08000000u, 0, 2), 0);
    EXPECT_EQ(EraseChip(), 0);
    EXPECT_EQ(EraseSector(0x08000000u), 0);
    EXPECT_EQ(ProgramPage(0x08000000u, PAGE_MAX, one.get()), 0);
    EXPECT_EQ(ProgramPage(0x08002000u, 0x2000u, nullptr), 0);
    EXPECT_EQ(BlankCheck(0x08000000u, PAGE_MAX, 0x00), 0);
    EXPECT_EQ(Verify(0x08000000u, PAGE_MAX, one.get()), 0x08010000u);
    EXPECT_EQ(Verify(0x08000000u, 0x100u, nullptr), 0x08000100u);
    EXPECT_EQ(UnInit(2), 0);
    EXPECT_EQ(one[0], 0xA5u);

    EXPECT_TRUE(sim_bus::accesses().empty());
    sim_bus::reset();
}

} // namespace
