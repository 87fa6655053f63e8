/*
 * uart_console: the data UART console of a simulated node on a pseudo-terminal.
 *
 *   uart_console [--seconds N] [--link PATH]
 *
 * Prints the terminal's path; connect to it with `screen PATH 115200` or
 * `picocom PATH`. The node runs the console (data_uart) over the UART model: typed
 * octets reach its receive interrupt, the application task echoes them and runs a line
 * when Enter comes ("help" lists the commands). The virtual clock follows the wall
 * clock. --seconds ends the run after N seconds (default: until interrupted); --link
 * also makes PATH a symbolic link to the terminal.
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cpu_nvic.h"
#include "data_uart.h"
#include "host_log.h"
#include "host_rtos.h"
#include "os/os_msg.h"
#include "sim_bus.h"
#include "uart_model.h"
#include "uart_pty.h"

namespace {

constexpr uint32_t kTxPin = 24;
constexpr uint32_t kRxPin = 25;
constexpr size_t kLineMax = 80;

volatile std::sig_atomic_t g_stop = 0;
void *g_queue = nullptr;
uint32_t g_received = 0;

void on_signal(int)
{
    g_stop = 1;
}

/* Receive callback, in interrupt context: hand the octet to the console task. */
void on_rx(uint8_t octet)
{
    ++g_received;
    os_msg_send(g_queue, &octet, 0);
}

void say(const char *text)
{
    data_uart_send_string(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(std::strlen(text)));
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void run_line(const std::string &line)
{
    if (line == "help") {
        say("commands:\r\n"
            "  echo TEXT      send TEXT back\r\n"
            "  dump HEX       hexadecimal dump of the octets HEX (e.g. dump 01ab)\r\n"
            "  debug on|off   switch the debug print and dump\r\n"
            "  time           virtual time and octets received\r\n");
    }
    else if (line.rfind("echo ", 0) == 0) {
        say(line.c_str() + 5);
        say("\r\n");
    }
    else if (line.rfind("dump ", 0) == 0) {
        std::vector<uint8_t> octets;
        for (size_t i = 5; i + 1 < line.size(); i += 2) {
            int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
            if (hi < 0 || lo < 0)
                break;
            octets.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        data_uart_dump(octets.data(), static_cast<uint32_t>(octets.size()));
    }
    else if (line == "debug on" || line == "debug off") {
        data_uart_debug_switch(line == "debug on");
    }
    else if (line == "time") {
        data_uart_debug(const_cast<char *>("time %d ms, received %d octets, lost %d\r\n"),
                        static_cast<int>(host_rtos::tick_ms()), static_cast<int>(g_received),
                        static_cast<int>(uart_model::lost()));
    }
    else if (!line.empty()) {
        say("unknown command, try help\r\n");
    }
}

/* The console task: echo and line editing. */
void console_task(void *)
{
    static std::string line;
    uint8_t octet;
    while (os_msg_recv(g_queue, &octet, 0)) {
        if (octet == '\r' || octet == '\n') {
            say("\r\n");
            run_line(line);
            line.clear();
            say("> ");
        }
        else if (octet == 0x7F || octet == 0x08) {
            if (!line.empty()) {
                line.pop_back();
                say("\b \b");
            }
        }
        else if (octet >= 0x20 && octet < 0x7F && line.size() < kLineMax) {
            line.push_back(static_cast<char>(octet));
            data_uart_send_string(&octet, 1);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = 0;
    std::string link;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--link") && i + 1 < argc)
            link = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--link PATH]\n", argv[0]);
            return 2;
        }
    }

    sim_bus::reset();
    host_rtos::reset();
    host_log::reset();
    cpu_nvic::reset();
    uart_model::reset();
    os_msg_queue_create(&g_queue, 256, 1);
    TaskHandle_t task = host_rtos::task_create("console", console_task, nullptr, 1);
    host_rtos::task_bind_queue(task, g_queue);

    data_uart_init(kTxPin, kRxPin, on_rx);
    std::string path = uart_pty::open();
    if (path.empty()) {
        std::fprintf(stderr, "uart_console: cannot open a pseudo-terminal\n");
        return 1;
    }
    if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(path.c_str(), link.c_str()) != 0)
            std::fprintf(stderr, "uart_console: cannot link %s\n", link.c_str());
    }
    std::printf("console on %s (115200 baud): screen %s 115200, or picocom %s\n", path.c_str(),
                path.c_str(), path.c_str());
    std::fflush(stdout);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    say("\r\nsimulated node console, type help\r\n> ");
    auto start = std::chrono::steady_clock::now();
    while (!g_stop) {
        uart_pty::pump(10);
        auto real = std::chrono::steady_clock::now() - start;
        uint64_t real_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count());
        if (real_ns > host_rtos::now())
            host_rtos::run_until(real_ns);
        if (seconds > 0 && real_ns >= static_cast<uint64_t>(seconds * 1e9))
            break;
    }
    uart_model::drain();
    uart_pty::close();
    if (!link.empty())
        unlink(link.c_str());
    return 0;
}
