/*
 * Data UART console against the UART model: the formatter against snprintf, buffer
 * bounds, the debug print and dump on the wire, set-up and baud divisors, receiving in
 * interrupt context under bursts and overruns, and sending while receiving.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data_uart_fixture.h"
#include "data_uart_internal.h"
#include "platform/zm740x_peripheral.h"

namespace {

/* ---- formatter ---- */

std::string fmt1(const std::string &fmt, data_uart_arg_t arg)
{
    char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    uint32_t n = data_uart_vsprintf(buf, 48, fmt.c_str(), &arg, 1);
    EXPECT_EQ(n, std::strlen(buf)) << fmt;
    for (size_t i = 48; i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], 0x5A) << fmt;
    return std::string(buf, n);
}

std::string c_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string c_fmt(const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

const uint32_t kHexValues[] = {0, 1, 0x2A, 0x123, 0xBEEF, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu};
const int kWidths[] = {0, 1, 2, 4, 7, 8, 9, 12, 20, 21, 30};

/* With width w the low w digits (all eight above 8); a width above the 20 characters
 * of one conversion counts as 20 (18 after the 0x of a pointer). */
TEST(DataUartFormat, HexAgainstSnprintf)
{
    for (uint32_t v : kHexValues) {
        for (int w : kWidths) {
            for (bool zero : {false, true}) {
                for (char conv : {'x', 'X', 'p', 'P'}) {
                    bool ptr = conv == 'p' || conv == 'P';
                    std::string fmt = std::string("%") + (zero ? "0" : "") + (w ? std::to_string(w) : "") + conv;
                    int cw = std::min(w, ptr ? 18 : 20);
                    uint32_t shown = cw > 0 && cw < 8 ? v & ((1u << (4 * cw)) - 1) : v;
                    bool upper = conv == 'X' || conv == 'P';
                    std::string expect;
                    if (w == 0)
                        expect = upper ? c_fmt("%X", shown) : c_fmt("%x", shown);
                    else if (zero)
                        expect = upper ? c_fmt("%0*X", cw, shown) : c_fmt("%0*x", cw, shown);
                    else
                        expect = upper ? c_fmt("%*X", cw, shown) : c_fmt("%*x", cw, shown);
                    if (ptr)
                        expect = (upper ? "0X" : "0x") + expect;
                    EXPECT_EQ(fmt1(fmt, static_cast<data_uart_arg_t>(v)), expect) << fmt << " of " << v;
                    EXPECT_LE(expect.size(), 20u);
                }
            }
        }
    }
}

/* Decimal: snprintf's result, except that space padding of a negative value goes
 * between the sign and the digits. */
TEST(DataUartFormat, DecimalAgainstSnprintf)
{
    const int32_t values[] = {0, 7, -7, 42, -42, 123456, -99999, INT_MAX, INT_MIN};
    for (int32_t v : values) {
        for (int w : kWidths) {
            for (bool zero : {false, true}) {
                std::string fmt = std::string("%") + (zero ? "0" : "") + (w ? std::to_string(w) : "") + "d";
                int cw = std::min(w, 20);
                std::string expect;
                if (v < 0 && !zero && cw > 1) {
                    expect = "-" + c_fmt("%*lld", cw - 1, -static_cast<long long>(v));
                }
                else {
                    expect = zero ? c_fmt("%0*d", cw, v) : c_fmt("%*d", cw, v);
                }
                EXPECT_EQ(fmt1(fmt, static_cast<data_uart_arg_t>(static_cast<uint32_t>(v))), expect)
                    << fmt << " of " << v;
            }
        }
    }
}

TEST(DataUartFormat, EdgeCases)
{
    /* The documented examples. */
    EXPECT_EQ(fmt1("%04x", 0x2A), "002a");
    EXPECT_EQ(fmt1("%4x", 0x2A), "  2a");
    EXPECT_EQ(fmt1("%2x", 0x123), "23");
    EXPECT_EQ(fmt1("%x", 0), "0");
    EXPECT_EQ(fmt1("%05d", static_cast<data_uart_arg_t>(static_cast<uint32_t>(-42))), "-0042");
    EXPECT_EQ(fmt1("%d", 0), "0");
    EXPECT_EQ(fmt1("%%", 5), "%");
    EXPECT_EQ(fmt1("%c", 'A'), c_fmt("%c", 'A'));
    EXPECT_EQ(fmt1("%c", 0x141), "A"); /* the low octet */

    std::string hello = "a string longer than 20 characters"; /* strings are never cut */
    EXPECT_EQ(fmt1("<%s>", reinterpret_cast<data_uart_arg_t>(hello.c_str())), "<" + hello + ">");
    EXPECT_EQ(fmt1("%s", reinterpret_cast<data_uart_arg_t>("")), "");
    EXPECT_EQ(fmt1("%s", 0), "(null)");

    /* An unknown conversion prints itself and takes no argument. */
    data_uart_arg_t args[2] = {5, 6};
    char buf[32];
    data_uart_vsprintf(buf, sizeof buf, "%u%d %5u%d", args, 2);
    EXPECT_STREQ(buf, "u5 u6");
    data_uart_vsprintf(buf, sizeof buf, "%5s|%d", args, 2); /* a width before s: s itself */
    EXPECT_STREQ(buf, "s|5");
    /* A text ending inside a directive stops there; missing arguments read 0. */
    data_uart_vsprintf(buf, sizeof buf, "ab%", args, 2);
    EXPECT_STREQ(buf, "ab");
    data_uart_vsprintf(buf, sizeof buf, "ab%05", args, 2);
    EXPECT_STREQ(buf, "ab");
    data_uart_vsprintf(buf, sizeof buf, "%d %d %d", args, 2);
    EXPECT_STREQ(buf, "5 6 0");
}

TEST(DataUartFormat, SeveralDirectivesAgainstSnprintf)
{
    const char *s = "node";
    data_uart_arg_t args[] = {-17, 0xC0FFEE, reinterpret_cast<data_uart_arg_t>(s), 'Z', 255};
    char buf[96];
    uint32_t n = data_uart_vsprintf(buf, sizeof buf, "a=%d b=%08X s=%s c=%c %% e=%x!", args, 5);
    std::string expect = c_fmt("a=%d b=%08X s=%s c=%c %% e=%x!", -17, 0xC0FFEE, s, 'Z', 255);
    EXPECT_EQ(std::string(buf), expect);
    EXPECT_EQ(n, expect.size());
}

/* Output longer than the buffer: cut, closed, nothing written past it. */
TEST(DataUartFormat, NeverWritesPastTheBuffer)
{
    const char *s = "0123456789abcdefghij";
    data_uart_arg_t args[] = {reinterpret_cast<data_uart_arg_t>(s), -123456789, 0xABCDEF};
    const char *fmt = "long text before %s then %020d and %8x and a tail";
    std::string full = c_fmt("long text before %s then %020d and %8x and a tail", s, -123456789, 0xABCDEF);
    for (uint32_t len = 0; len <= full.size() + 2; ++len) {
        std::vector<char> mem(len + 16, '#');
        uint32_t n = data_uart_vsprintf(mem.data() + 8, len, fmt, args, 3);
        uint32_t keep = len ? std::min<uint32_t>(len - 1, static_cast<uint32_t>(full.size())) : 0;
        EXPECT_EQ(n, keep) << len;
        if (len) {
            EXPECT_EQ(std::string(mem.data() + 8), full.substr(0, keep)) << len;
        }
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(mem[i], '#') << len;
        for (size_t i = 8 + len; i < mem.size(); ++i)
            EXPECT_EQ(mem[i], '#') << len << " at " << i;
    }
    /* An unknown directive in a full buffer changes nothing either. */
    char small[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(data_uart_vsprintf(small, 3, "%q%q%q%q", args, 0), 2u);
    EXPECT_STREQ(small, "qq");
    EXPECT_EQ(small[3], '#');
}

/* ---- the console on the wire ---- */

TEST_F(DataUartTest, SetUpPinsPadsInterruptAndTriggerLevel)
{
    EXPECT_EQ(uart_model::pin_function(24), 35);
    EXPECT_EQ(uart_model::pin_function(25), 36);
    uart_model::Pad tx = uart_model::pad(24), rx = uart_model::pad(25);
    EXPECT_EQ(tx.mode, PAD_PINMUX_MODE);
    EXPECT_EQ(tx.power, PAD_IS_PWRON);
    EXPECT_EQ(tx.pull, PAD_PULL_NONE);
    EXPECT_EQ(tx.output_enable, PAD_OUT_DISABLE);
    EXPECT_EQ(rx.mode, PAD_PINMUX_MODE);
    EXPECT_EQ(rx.pull, PAD_PULL_UP);
    EXPECT_EQ(rx.output_enable, PAD_OUT_DISABLE);
    EXPECT_TRUE(cpu_nvic::enabled(UART0_IRQn));
    EXPECT_EQ(cpu_nvic::priority(UART0_IRQn), 5);
    EXPECT_EQ(uart_model::interrupt_enables(), UART_INT_RD_AVA | UART_INT_LINE_STS);
    EXPECT_EQ(uart_model::reg(UART_FCR_OFFSET) >> 6, UART_RX_FIFO_TRIGGER_LEVEL_1BYTE);
    EXPECT_NEAR(uart_model::baud(), 115200, 115200 * 0.005);
}

struct Rate {
    data_uart_baudrate_t sel;
    double nominal;
    uint32_t div, ovsr, adj;
};

TEST_F(DataUartTest, BaudDivisorsForEveryRate)
{
    const Rate rates[] = {{DATA_UART_BAUDRATE_1200, 1200, 2589, 7, 0x7F7},
                          {DATA_UART_BAUDRATE_9600, 9600, 271, 10, 0x24A},
                          {DATA_UART_BAUDRATE_19200, 19200, 165, 7, 0x5AD},
                          {DATA_UART_BAUDRATE_38400, 38400, 85, 7, 0x222},
                          {DATA_UART_BAUDRATE_115200, 115200, 20, 12, 0x252},
                          {DATA_UART_BAUDRATE_921600, 921600, 4, 5, 0x3F7},
                          {DATA_UART_BAUDRATE_1000000, 1000000, 4, 5, 0},
                          {DATA_UART_BAUDRATE_2000000, 2000000, 2, 5, 0}};
    for (const Rate &r : rates) {
        data_uart_baudrate(r.sel);
        EXPECT_EQ(uart_model::reg(UART_DLL_OFFSET) | uart_model::reg(UART_DLH_OFFSET) << 8, r.div);
        EXPECT_EQ((uart_model::reg(UART_STSR_OFFSET) >> 4) & 0xF, r.ovsr);
        EXPECT_EQ((uart_model::reg(UART_SPR_OFFSET) >> 16) & 0x7FF, r.adj);
        EXPECT_NEAR(uart_model::baud(), r.nominal, r.nominal * 0.005) << r.nominal;
        EXPECT_EQ(uart_model::interrupt_enables(), UART_INT_RD_AVA | UART_INT_LINE_STS);
        EXPECT_EQ(uart_model::reg(UART_FCR_OFFSET) >> 6, UART_RX_FIFO_TRIGGER_LEVEL_1BYTE);

        /* A character takes ten bit times, and octets still come through. */
        EXPECT_NEAR(static_cast<double>(uart_model::char_time_ns()), 1e10 / uart_model::baud(), 1.0);
        rx_records().clear();
        uint64_t t0 = host_rtos::now();
        uart_model::feed("ok");
        uart_model::drain();
        EXPECT_EQ(received(), "ok") << r.nominal;
        ASSERT_EQ(rx_records().size(), 2u);
        EXPECT_EQ(rx_records()[1].time - t0, 2 * uart_model::char_time_ns());
    }
    /* A selector past the table changes nothing. */
    double before = uart_model::baud();
    data_uart_baudrate(DATA_UART_BAUDRATE_NUM);
    data_uart_baudrate(static_cast<data_uart_baudrate_t>(200));
    EXPECT_EQ(uart_model::baud(), before);
    EXPECT_EQ(host_log::count("data_uart_baudrate: invalid baudrate"), 2u);
}

TEST_F(DataUartTest, ReceivedOctetsGoToTheCallbackInInterruptContext)
{
    uart_model::feed("hello\r\n");
    uart_model::drain();
    EXPECT_EQ(received(), "hello\r\n");
    for (const RxRecord &r : rx_records()) {
        EXPECT_TRUE(r.in_interrupt);
        EXPECT_FALSE(r.task);
    }
    EXPECT_EQ(uart_model::lost(), 0u);
    EXPECT_EQ(cpu_nvic::handled(UART0_IRQn), 7u);
}

/* 19200 baud: an octet every 0.52 ms, a callback taking 1 ms per octet. The FIFO takes up
 * the difference: every octet in order, none lost. */
TEST_F(DataUartTest, BurstFasterThanTheCallbackArrivesInOrder)
{
    data_uart_baudrate(DATA_UART_BAUDRATE_19200);
    rx_delay_ms() = 1;
    std::string burst = "0123456789ABCDEFGHIJKLMNOPQRS"; /* 29 octets: backlog about 14 */
    uart_model::feed(burst);
    uart_model::drain();
    EXPECT_EQ(received(), burst);
    EXPECT_EQ(uart_model::lost(), 0u);
    EXPECT_GT(uart_model::max_rx_level(), 8u);
    EXPECT_LE(uart_model::max_rx_level(), 16u);
    EXPECT_EQ(host_log::count("Line status error"), 0u);
}

/* Too long a burst for that callback: once the FIFO is full, octets are lost at the line;
 * what arrives still comes in order. The handler's own status reads clear the overrun
 * flag while it drains, so no line status interrupt is raised here. */
TEST_F(DataUartTest, OverrunLosesOctetsAtTheLineNotTheOrder)
{
    data_uart_baudrate(DATA_UART_BAUDRATE_19200);
    rx_delay_ms() = 1;
    std::string burst;
    for (int i = 0; i < 60; ++i)
        burst.push_back(static_cast<char>(0x20 + i)); /* all different */
    uart_model::feed(burst);
    uart_model::drain();
    std::string got = received();
    EXPECT_GT(uart_model::lost(), 0u);
    EXPECT_EQ(got.size() + uart_model::lost(), burst.size());
    size_t at = 0; /* a subsequence of the burst */
    for (char c : got) {
        at = burst.find(c, at);
        ASSERT_NE(at, std::string::npos);
        ++at;
    }
    EXPECT_EQ(got.substr(0, 16), burst.substr(0, 16));
}

/* Octets arriving while interrupts are masked overrun the FIFO; once unmasked, the line
 * status interrupt is handled first (logged), then the 16 octets kept. */
TEST_F(DataUartTest, LineStatusErrorIsLoggedThenTheDataHandled)
{
    plt_cpu_irq_disable();
    std::string burst = "abcdefghijklmnopqrst"; /* 20 */
    uart_model::feed(burst);
    host_rtos::run_for(host_rtos::ms(5));
    EXPECT_TRUE(rx_records().empty());
    EXPECT_EQ(uart_model::rx_level(), 16u);
    plt_cpu_irq_enable();
    EXPECT_EQ(received(), burst.substr(0, 16));
    EXPECT_EQ(uart_model::lost(), 4u);
    const host_log::Record *r = host_log::find_last("data_uart_isr Line status error, fail = ");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->level(), 0u);
    EXPECT_EQ(r->module, "MM_COMMON");
    ASSERT_EQ(r->args.size(), 1u);
    EXPECT_TRUE(r->args[0] & UART_FLAG_RX_OVERRUN);
    EXPECT_TRUE(r->args[0] & UART_FLAG_RX_DATA_RDY);
    /* The receive interrupts are on again afterwards. */
    EXPECT_EQ(uart_model::interrupt_enables(), UART_INT_RD_AVA | UART_INT_LINE_STS);
    uart_model::feed("!");
    uart_model::drain();
    EXPECT_EQ(received().back(), '!');
}

TEST_F(DataUartTest, SendingWhileReceiving)
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    std::string incoming;
    for (int i = 0; i < 100; ++i)
        incoming.push_back(static_cast<char>('0' + i % 10));
    uart_model::feed(incoming);
    uint64_t t0 = host_rtos::now();
    EXPECT_EQ(data_uart_send_string(reinterpret_cast<const uint8_t *>(text.data()), 200), 200u);
    uint64_t t1 = host_rtos::now();
    /* The sender waited for the transmitter: one character time per octet, less the
     * first two (one shifting out, one waiting behind it when the call returns). */
    EXPECT_EQ(t1 - t0, 198 * uart_model::char_time_ns());
    /* Meanwhile the receive interrupt ran, in order, all of it. */
    EXPECT_EQ(received(), incoming);
    for (const RxRecord &r : rx_records())
        EXPECT_LE(r.time, t1);
    EXPECT_EQ(sent(), text);
    EXPECT_EQ(uart_model::lost(), 0u);
}

TEST_F(DataUartTest, DebugPrintAndDumpOnTheWire)
{
    data_uart_debug(const_cast<char *>("x=%04x %s %d%c%%\r\n"), 0x2A, "hi", -3, '!');
    EXPECT_EQ(sent(), "x=002a hi -3!%\r\n");
    uint8_t octets[2] = {0x01, 0xAB};
    data_uart_dump(octets, 2);
    EXPECT_EQ(sent(), "0x01AB\r\n");

    data_uart_debug_switch(false);
    data_uart_debug(const_cast<char *>("nothing %d\r\n"), 1);
    data_uart_dump(octets, 2);
    EXPECT_EQ(sent(), "");
    /* Plain sending is not switched. */
    data_uart_send_string(reinterpret_cast<const uint8_t *>("raw"), 3);
    EXPECT_EQ(sent(), "raw");
    data_uart_debug_switch(true);
    data_uart_dump(octets, 0);
    EXPECT_EQ(sent(), "0x\r\n");
}

TEST_F(DataUartTest, NothingIsReceivedWithoutTheClock)
{
    RCC_PeriphClockCmd(APBPeriph_UART0, APBPeriph_UART0_CLOCK, DISABLE);
    uart_model::feed("zz");
    uart_model::drain();
    EXPECT_TRUE(rx_records().empty());
    EXPECT_EQ(uart_model::lost(), 2u);
    /* Setting the rate again brings the clock back. */
    data_uart_baudrate(DATA_UART_BAUDRATE_115200);
    uart_model::feed("y");
    uart_model::drain();
    EXPECT_EQ(received(), "y");
}

}  // namespace
