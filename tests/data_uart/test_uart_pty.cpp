/* The UART model bridged to a pseudo-terminal: what is typed on the terminal reaches
 * the console's callback, what the console sends appears on the terminal. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "data_uart_fixture.h"
#include "uart_pty.h"

namespace {

class UartPtyTest : public DataUartTest
{
};

TEST_F(UartPtyTest, TypedOctetsReachTheConsoleAndItsOutputTheTerminal)
{
    std::string path = uart_pty::open();
    ASSERT_FALSE(path.empty());
    int term = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(term, 0);

    ASSERT_EQ(::write(term, "hi\r", 3), 3);
    int fed = 0;
    for (int i = 0; i < 100 && fed < 3; ++i)
        fed += uart_pty::pump(10);
    EXPECT_EQ(fed, 3);
    uart_model::drain();
    EXPECT_EQ(received(), "hi\r");

    data_uart_send_string(reinterpret_cast<const uint8_t *>("ok\r\n"), 4);
    uart_model::drain();
    std::string got;
    for (int i = 0; i < 100 && got.size() < 4; ++i) {
        struct pollfd p = {term, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char buf[16];
            ssize_t n = ::read(term, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(got, "ok\r\n"); /* raw: no CR/LF translation */
    ::close(term);
    uart_pty::close();
    EXPECT_EQ(uart_pty::pump(0), -1);
}

}  // namespace
