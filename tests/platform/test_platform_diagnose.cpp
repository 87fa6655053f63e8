/*
 * Exercises the log gate and record format of platform_diagnose through the host log capture.
 * diag_level_set writes one row of mesh_log_switch for each level. LOG_PRINT, LOG_DUMP and the
 * short print forms emit a record only for levels below 4 and modules below 32 whose bit is set in
 * that level's row. Each test starts from the fixture's all-ones switch, so everything passes
 * until a test clears bits. Captured records are checked for the info word, the module-tagged
 * format text, the argument words, the dumped bytes and the rendered message.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform_diagnose.h"
#include "platform_fixture.h"
#include "trace_section.h"

// This is the module the short forms use in this file; the records below expect the tag MM_COMMON.
#define MM_ID MM_COMMON

namespace {

class Diagnose : public PlatformTest {
protected:
    // Counts the records captured since the fixture reset or the last host_log::clear.
    size_t logged() const { return host_log::records().size(); }
};

TEST_F(Diagnose, SwitchStartsAllOnes)
{
    for (auto &row : mesh_log_switch)
        for (uint32_t w : row)
            EXPECT_EQ(w, 0xFFFFFFFFu);
}

TEST_F(Diagnose, LevelSetRefusesLevelFourAndAboveAndChangesNothing)
{
    const uint32_t zero[MESH_LOG_LEVEL_SIZE] = {0};
    // 4 is the first level that is refused; 255 checks a value far beyond it.
    EXPECT_FALSE(diag_level_set(4, zero));
    EXPECT_FALSE(diag_level_set(255, zero));
    for (auto &row : mesh_log_switch)
        EXPECT_EQ(row[0], 0xFFFFFFFFu);
}

TEST_F(Diagnose, LevelSetCopiesOneRowOnly)
{
    const uint32_t bits[MESH_LOG_LEVEL_SIZE] = {0x00012345u};
    EXPECT_TRUE(diag_level_set(2, bits));
    EXPECT_EQ(mesh_log_switch[2][0], 0x00012345u);
    EXPECT_EQ(mesh_log_switch[0][0], 0xFFFFFFFFu);
    EXPECT_EQ(mesh_log_switch[1][0], 0xFFFFFFFFu);
    EXPECT_EQ(mesh_log_switch[3][0], 0xFFFFFFFFu);
}

TEST_F(Diagnose, ClearingErrorRowSilencesErrorsWhileWarningsPass)
{
    const uint32_t zero[MESH_LOG_LEVEL_SIZE] = {0};
    // Row 0 gates printe only; printw reads row 1, which stays all ones.
    ASSERT_TRUE(diag_level_set(0, zero));
    printe("an error %d", 1);
    EXPECT_EQ(logged(), 0u);
    printw("a warning %d", 2);
    ASSERT_EQ(logged(), 1u);
    EXPECT_EQ(host_log::records()[0].message, "a warning 2");
}

/* Each (level, module) pair passes exactly when its bit is set in that level's row. */
TEST_F(Diagnose, GateIsPerLevelAndModule)
{
    const uint32_t only_beacon[MESH_LOG_LEVEL_SIZE] = {1u << MM_BEACON};
    const uint32_t none[MESH_LOG_LEVEL_SIZE] = {0};
    ASSERT_TRUE(diag_level_set(LEVEL_ERROR, none));
    ASSERT_TRUE(diag_level_set(LEVEL_WARN, none));
    ASSERT_TRUE(diag_level_set(LEVEL_INFO, only_beacon));
    ASSERT_TRUE(diag_level_set(LEVEL_TRACE, none));
    LOG_PRINT(MM_BEACON, LEVEL_ERROR, "b0");
    LOG_PRINT(MM_BEACON, LEVEL_WARN, "b1");
    LOG_PRINT(MM_BEACON, LEVEL_INFO, "b2");
    LOG_PRINT(MM_BEACON, LEVEL_TRACE, "b3");
    LOG_PRINT(MM_PROV, LEVEL_INFO, "p2");
    // The trace row is cleared, so this dump is dropped; the info dump below passes on the beacon
    // bit.
    LOG_DUMP(MM_BEACON, LEVEL_TRACE, "x", 1);
    LOG_DUMP(MM_BEACON, LEVEL_INFO, "y", 1);
    // Only b2 and the y dump pass: the other beacon lines hit cleared rows, and p2 has no bit in
    // the info row.
    ASSERT_EQ(logged(), 2u);
    EXPECT_EQ(host_log::records()[0].format, "!**MM_BEACON b2");
    // Dumps log the format text %b and carry their bytes in the dump field.
    EXPECT_EQ(host_log::records()[1].format, "!**MM_BEACON %b");
    EXPECT_EQ(host_log::records()[1].dump, std::vector<uint8_t>{'y'});
}

TEST_F(Diagnose, ModulesFrom32OnAreNeverLogged)
{
    // Dropped even though every switch bit is set, because a row is a single 32-bit word with no
    // bit for these modules; 31 and MM_APP still pass.
    LOG_PRINT(32, LEVEL_ERROR, "m32");
    LOG_PRINT(40, LEVEL_ERROR, "m40");
    LOG_PRINT(255, LEVEL_ERROR, "m255");
    LOG_PRINT(MM_APP, LEVEL_ERROR, "m19");
    LOG_PRINT(31, LEVEL_ERROR, "m31");
    ASSERT_EQ(logged(), 2u);
    EXPECT_EQ(host_log::records()[0].message, "m19");
    EXPECT_EQ(host_log::records()[1].message, "m31");
}

TEST_F(Diagnose, LevelsAboveTheCeilingAreNeverLogged)
{
    // The switch is all ones, so only the level check can stop these calls.
    LOG_PRINT(MM_COMMON, 4, "level 4");
    LOG_PRINT(MM_COMMON, 7, "level 7");
    LOG_DUMP(MM_COMMON, 4, "z", 1);
    EXPECT_EQ(logged(), 0u);
}

TEST_F(Diagnose, RecordCarriesInfoWordTaggedTextAndArguments)
{
    int v = -2;
    printe("net_key_update: fail, invalid key state %d for NetKey %d update", v, 0x123);
    ASSERT_EQ(logged(), 1u);
    const host_log::Record &r = host_log::records()[0];
    EXPECT_EQ(r.info, 0x21103000u);
    EXPECT_EQ(r.format, "!**MM_COMMON net_key_update: fail, invalid key state %d for NetKey %d update");
    EXPECT_EQ(r.module, "MM_COMMON");
    // Arguments are stored as 32-bit words, so -2 becomes 0xFFFFFFFE, and %d renders it back as -2
    // in the message.
    EXPECT_EQ(r.args, (std::vector<uint32_t>{0xFFFFFFFEu, 0x123u}));
    EXPECT_EQ(r.message, "net_key_update: fail, invalid key state -2 for NetKey 291 update");
}

TEST_F(Diagnose, ShortFormsUseTheObjectsModuleAndLevel)
{
    const uint32_t none[MESH_LOG_LEVEL_SIZE] = {0};
    for (uint8_t l = 0; l < 4; ++l) {
        const uint32_t only_common[MESH_LOG_LEVEL_SIZE] = {1u << MM_COMMON};
        // Each round enables only MM_COMMON, and only in level l, so exactly one of the four short
        // forms logs; "ewit"[l] names the one expected.
        for (uint8_t k = 0; k < 4; ++k)
            diag_level_set(k, k == l ? only_common : none);
        host_log::clear();
        printe("e");
        printw("w");
        printi("i");
        printt("t");
        ASSERT_EQ(logged(), 1u) << "level " << int(l);
        EXPECT_EQ(host_log::records()[0].message, std::string(1, "ewit"[l]));
    }
}

TEST_F(Diagnose, TwentyArgumentsAreCountedAtCompileTime)
{
    printi("%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9,
           10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);
    ASSERT_EQ(logged(), 1u);
    // All twenty arguments reach the record, and the last is stored as the word 20.
    EXPECT_EQ(host_log::records()[0].args.size(), 20u);
    EXPECT_EQ(host_log::records()[0].args[19], 20u);
    EXPECT_EQ(host_log::records()[0].message, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20");
}

TEST_F(Diagnose, DumpSendsTheBufferThroughTraceBinary)
{
    const uint8_t buf[5] = {0x00, 0x01, 0xAB, 0xFF, 0x10};
    dprinti(buf, sizeof(buf));
    ASSERT_EQ(logged(), 1u);
    const host_log::Record &r = host_log::records()[0];
    EXPECT_EQ(r.info, 0x21103000u);
    EXPECT_EQ(r.format, "!**MM_COMMON %b");
    EXPECT_EQ(r.args.size(), 1u);
    EXPECT_EQ(r.dump, std::vector<uint8_t>(buf, buf + 5));
    // The message renders the dump as lowercase two-digit hex bytes separated by spaces.
    EXPECT_EQ(r.message, "00 01 ab ff 10");
}

TEST_F(Diagnose, FormatTextsLiveWordAlignedInTheirOwnSection)
{
    printe("in the section %d", 1);
    dprintt("ab", 2);
    // Each record's format pointer must lie inside the loaded .TRACE section and be a multiple of
    // 4.
    SectionRange s = find_loaded_section(".TRACE");
    ASSERT_TRUE(s.found);
    ASSERT_EQ(logged(), 2u);
    for (const host_log::Record &r : host_log::records()) {
        uintptr_t a = reinterpret_cast<uintptr_t>(r.format_address);
        EXPECT_GE(a, s.begin);
        EXPECT_LT(a, s.end);
        EXPECT_EQ(a % 4, 0u);
    }
}

TEST_F(Diagnose, AssertGeneratesNothing)
{
    int evaluated = 0;
    // The condition has a side effect, so the test can show it is never evaluated: evaluated stays
    // 0.
    diag_assert(++evaluated == 1);
    EXPECT_EQ(evaluated, 0);
}

extern "C" int c11_headers_log_probe(void);

/* The headers and macros work from C as well. */
TEST_F(Diagnose, LoggingFromC11)
{
    // The C function returns 0 and leaves two records: a printw tagged with the C file's
    // MM_TRANSPORT, then its 3-byte dump.
    EXPECT_EQ(c11_headers_log_probe(), 0);
    ASSERT_EQ(logged(), 2u);
    EXPECT_EQ(host_log::records()[0].format, "!**MM_TRANSPORT from C %d %x");
    EXPECT_EQ(host_log::records()[0].message, "from C -5 beef");
    EXPECT_EQ(host_log::records()[1].dump, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
