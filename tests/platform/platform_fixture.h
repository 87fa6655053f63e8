/* Common set-up of the platform tests: a fresh host RTOS and log capture, the log
 * switch back to all ones afterwards. */
#ifndef PLATFORM_FIXTURE_H
#define PLATFORM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>

#include "host_log.h"
#include "host_rtos.h"
#include "platform_diagnose.h"
#include "sim_bus.h"

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_bus::reset();
        host_rtos::reset();
        host_log::reset();
        host_log::print(false);
        host_log::capture(true);
        restore_switch();
    }
    void TearDown() override
    {
        restore_switch();
        host_log::reset();
    }
    static void restore_switch()
    {
        for (auto &row : mesh_log_switch)
            for (auto &w : row)
                w = 0xFFFFFFFFu;
    }
};

#endif
