/* A powered chip for the socsup tests: simulated address space, host RTOS (heap), log
 * capture, the flash model with its controller and ROM driver, the eFuse. */
#ifndef SOCSUP_FIXTURE_H
#define SOCSUP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_nvic.h"
#include "efuse_model.h"
#include "flash_rom.h"
#include "host_log.h"
#include "host_rtos.h"
#include "nor_flash.h"
#include "sim_bus.h"

inline void socsup_power_on(const nor_flash::Config &flash = nor_flash::xtx_config())
{
    sim_bus::reset();
    host_rtos::reset();
    host_log::reset();
    host_log::print(false);
    host_log::capture(true);
    cpu_nvic::reset();
    flash_rom::reset(flash);
    efuse_model::reset();
}

class SocsupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        socsup_power_on();
    }
    void TearDown() override
    {
        EXPECT_EQ(host_rtos::heap_leak_report(), "");
    }
};

/* Log records whose format text contains `text`. */
inline std::vector<host_log::Record> logged(const std::string &text)
{
    std::vector<host_log::Record> out;
    for (const auto &r : host_log::records())
        if (r.format.find(text) != std::string::npos || r.message.find(text) != std::string::npos)
            out.push_back(r);
    return out;
}

#endif
