/* A node with the data UART console over the UART model. */
#ifndef DATA_UART_FIXTURE_H
#define DATA_UART_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_nvic.h"
#include "data_uart.h"
#include "host_log.h"
#include "host_rtos.h"
#include "os/os_sched.h"
#include "sim_bus.h"
#include "uart_model.h"

struct RxRecord {
    uint8_t octet;
    uint64_t time;
    bool in_interrupt;
    bool task;
};

/* What the receive callback saw, and how long it takes per octet (in whole ms). */
inline std::vector<RxRecord> &rx_records()
{
    static std::vector<RxRecord> r;
    return r;
}
inline uint32_t &rx_delay_ms()
{
    static uint32_t d = 0;
    return d;
}

inline void record_rx(uint8_t octet)
{
    rx_records().push_back(
        {octet, host_rtos::now(), cpu_nvic::in_interrupt(), host_rtos::current_task() != nullptr});
    if (rx_delay_ms())
        os_delay(rx_delay_ms());
}

class DataUartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim_bus::reset();
        host_rtos::reset();
        host_log::reset();
        host_log::print(false);
        host_log::capture(true);
        cpu_nvic::reset();
        uart_model::reset();
        rx_records().clear();
        rx_delay_ms() = 0;
        data_uart_init(24, 25, record_rx);
    }
    std::string received()
    {
        std::string s;
        for (const RxRecord &r : rx_records())
            s.push_back(static_cast<char>(r.octet));
        return s;
    }
    std::string sent()
    {
        uart_model::drain();
        std::vector<uint8_t> out = uart_model::take_output();
        return std::string(out.begin(), out.end());
    }
};

#endif
