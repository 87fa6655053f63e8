#include "uart_pty.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "uart_model.h"

namespace uart_pty {
namespace {

int g_master = -1;

}  // namespace

std::string open()
{
    close();
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0)
        return "";
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        ::close(fd);
        return "";
    }
    const char *name = ptsname(fd);
    if (name == nullptr) {
        ::close(fd);
        return "";
    }
    std::string path = name;
    /* Raw on both sides: what the UART sends reaches the terminal program unchanged. */
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    g_master = fd;
    uart_model::set_tx_sink([](uint8_t octet) {
        if (g_master < 0)
            return;
        for (int tries = 0; tries < 100; ++tries) {
            ssize_t n = ::write(g_master, &octet, 1);
            if (n == 1 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
            struct pollfd p = {g_master, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    });
    return path;
}

int pump(int timeout_ms)
{
    if (g_master < 0)
        return -1;
    struct pollfd p = {g_master, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return 0;
    if (!(p.revents & POLLIN)) {
        /* No terminal program attached: the terminal reports a hang-up at once. */
        usleep(static_cast<useconds_t>(timeout_ms) * 1000u);
        return 0;
    }
    uint8_t buf[256];
    ssize_t n = ::read(g_master, buf, sizeof buf);
    if (n <= 0)
        return 0; /* no terminal program attached yet (EIO) */
    uart_model::feed(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
}

void close()
{
    if (g_master >= 0) {
        uart_model::set_tx_sink(nullptr);
        ::close(g_master);
        g_master = -1;
    }
}

}  // namespace uart_pty
