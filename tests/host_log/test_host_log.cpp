/*
 * Tests the host log capture: records from log_buffer, DBG_BUFFER, DBG_DIRECT and trace_binary are
 * turned into captured records and text lines, and host_log::format renders a format string from
 * 32-bit argument words. Each record keeps its time, module, message, packed info word, format
 * address, arguments and copied dump octets. The format cases fix how each conversion renders,
 * including strings shown only as an address and missing arguments shown as a marker. The fixture
 * resets the bus, the RTOS and the log before every test, so records and virtual time start empty.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_log.h"
#include "host_rtos.h"
#include "platform/trace.h"
#include "sim_bus.h"

namespace {

class HostLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_bus::reset();
        host_rtos::reset();
        host_log::reset();
        // Printing and capture are set after the resets, so each test collects records in memory
        // and writes nothing to the output.
        host_log::print(false);
        host_log::capture(true);
    }
    void TearDown() override { host_log::reset(); }
};

// One row of the parameterised format test: the format, the raw 32-bit argument words, and the
// text the renderer must produce.
struct FormatCase {
    const char *name;
    const char *fmt;
    std::vector<uint32_t> args;
    const char *expected;
    // Lets gtest print only the case name in failure messages, in place of the raw bytes of the
    // struct.
    friend std::ostream &operator<<(std::ostream &o, const FormatCase &c) { return o << c.name; }
};

class LogFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFormat, RendersLikeTheLogReader)
{
    const FormatCase &c = GetParam();
    // The octets that a %b conversion renders; only the "dump" case reads them, and it shows them
    // as "de ad 01".
    std::vector<uint8_t> dump = {0xDE, 0xAD, 0x01};
    EXPECT_EQ(host_log::format(c.fmt, c.args, &dump), c.expected);
}

// Arguments are raw 32-bit words, so the conversion decides the sign: 0xFFFFFFFB is -5 under %d
// and 4294967291 under %u. A %s argument is never read as text and shows only as <str@address>. A
// conversion with no argument left prints <?>.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFormat,
    ::testing::Values(
        FormatCase{"signed", "v=%d", {0xFFFFFFFBu}, "v=-5"},
        FormatCase{"unsigned", "%u", {0xFFFFFFFBu}, "4294967291"},
        FormatCase{"hex_width", "0x%04x 0x%08X", {0xABu, 0xBEEFu}, "0x00ab 0x0000BEEF"},
        FormatCase{"long_modifiers", "%ld %lu %lx", {1u, 2u, 0x1Fu}, "1 2 1f"},
        FormatCase{"char_and_percent", "%c%c 100%%", {'o', 'k'}, "ok 100%"},
        FormatCase{"pointer", "%p", {0x1234u}, "0x00001234"},
        FormatCase{"string_is_only_an_address", "%s!", {0x20001000u}, "<str@0x20001000>!"},
        FormatCase{"dump", "udb = %b", {1u}, "udb = de ad 01"},
        FormatCase{"missing_argument", "%d and %d", {7u}, "7 and <?>"},
        FormatCase{"extra_arguments_ignored", "no conversions", {1u, 2u}, "no conversions"},
        FormatCase{"left_justify", "[%-4d]", {3u}, "[3   ]"}),
    [](const ::testing::TestParamInfo<FormatCase> &i) { return std::string(i.param.name); });

TEST_F(HostLog, MeshRecordIsSplitIntoTagAndMessage)
{
    // Advances virtual time to 1.234567 s, so the record's timestamp and its "[     1.234567]"
    // prefix can be checked.
    host_rtos::run_for(host_rtos::ms(1234) + host_rtos::us(567));
    // A format that starts with "!**" carries its module name up to the first space; the module
    // goes to r.module and the rest of the string is formatted into r.message.
    static const char fmt[] = "!**MM_BEACON beacon_receive: snb %d, %x";
    log_buffer(0x21103000u, fmt, 2, 5u, 0xFFu);
    ASSERT_EQ(host_log::records().size(), 1u);
    const host_log::Record &r = host_log::records()[0];
    EXPECT_EQ(r.time, host_rtos::ms(1234) + host_rtos::us(567));
    EXPECT_EQ(r.module, "MM_BEACON");
    EXPECT_EQ(r.message, "beacon_receive: snb 5, ff");
    // The record keeps the address of the format string itself, not only the rendered text.
    EXPECT_EQ(r.format_address, static_cast<const void *>(fmt));
    // Mesh-style records print only the module before the message, with no node name and no level.
    EXPECT_EQ(r.line(), "[     1.234567] MM_BEACON beacon_receive: snb 5, ff");
}

TEST_F(HostLog, OtherRecordsShowTheirModuleAndLevel)
{
    // The node name set here goes into each later line, ahead of the module.
    host_log::set_node_name("node3");
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_GAP, LEVEL_WARN, "lekit: cause %d", 7);
    ASSERT_EQ(host_log::records().size(), 1u);
    const host_log::Record &r = host_log::records()[0];
    EXPECT_EQ(r.info, 0x21103501u);
    // The module and the warning level come out as "GAP/W" in the line.
    EXPECT_EQ(r.line(), "[     0.000000] node3 GAP/W lekit: cause 7");
}

TEST_F(HostLog, DirectRecordsAreFormattedOnTheDevice)
{
    // Direct records are formatted at the call site, so %s prints the actual string "x" here,
    // unlike the address-only rendering of buffered records.
    DBG_DIRECT("queue[%d]: %d item(s) %s", 2, 9, "x");
    ASSERT_EQ(host_log::records().size(), 1u);
    const host_log::Record &r = host_log::records()[0];
    EXPECT_TRUE(r.direct);
    EXPECT_EQ(r.info, 0x21000000u);
    EXPECT_EQ(r.message, "queue[2]: 9 item(s) x");
}

TEST_F(HostLog, BufferIsCopiedWhenHandedOver)
{
    uint8_t buf[3] = {1, 2, 3};
    // trace_binary returns a handle word that log_buffer later takes as the %b argument.
    uint32_t h = trace_binary(COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_BINARY, 0, 0), 3, buf);
    buf[0] = 0x99; /* changed after the hand-over: the record keeps the old octets */
    static const char fmt[] = "!**MM_COMMON %b";
    log_buffer(0x21103000u, fmt, 1, h);
    ASSERT_EQ(host_log::records().size(), 1u);
    // The dump holds the octets from the moment of the hand-over, so the later write of 0x99 does
    // not show.
    EXPECT_EQ(host_log::records()[0].dump, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(host_log::records()[0].message, "01 02 03");
}

TEST_F(HostLog, CaptureAndSearch)
{
    static const char a[] = "!**MM_PROV prov: step %d";
    for (uint32_t i = 0; i < 3; ++i)
        log_buffer(0x21103000u, a, 1, i);
    // count and find_last match a substring of the message; find_last returns the latest record,
    // so its argument is 2, the last value of i.
    EXPECT_EQ(host_log::count("prov: step"), 3u);
    ASSERT_NE(host_log::find_last("prov: step"), nullptr);
    EXPECT_EQ(host_log::find_last("prov: step")->args[0], 2u);
    EXPECT_EQ(host_log::find_last("absent"), nullptr);
    host_log::clear();
    EXPECT_TRUE(host_log::records().empty());
    // With capture off, further records are dropped, not stored.
    host_log::capture(false);
    log_buffer(0x21103000u, a, 1, 9u);
    EXPECT_TRUE(host_log::records().empty());
}

TEST_F(HostLog, PrintsOneReadableLinePerRecord)
{
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    host_log::set_output(f);
    host_log::print(true);
    static const char fmt[] = "!**MM_TRANSPORT trans_send: queue %d of %d";
    log_buffer(0x21103000u, fmt, 2, 3u, 3u);
    // The output is detached before the file is read and closed, so the log no longer writes to
    // this stream.
    host_log::set_output(nullptr);
    std::rewind(f);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "[     0.000000] MM_TRANSPORT trans_send: queue 3 of 3\n");
    std::fclose(f);
}

}  // namespace
