/*
 * Common fixture of the lekit tests: a fresh simulated address space, virtual clock,
 * host stack (controller, links, channels, bond storage) and log capture for every
 * test.
 */
#ifndef LEKIT_TEST_SUPPORT_H
#define LEKIT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_bt.h"
#include "host_log.h"
#include "host_rtos.h"
#include "host_bt_bond.h"
#include "host_bt_conn.h"
#include "host_bt_ext.h"
#include "sim_bus.h"

namespace lekit_test {

class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_bt::reset();
        sim_bus::reset();
        host_rtos::reset();
        host_log::reset();
        host_log::capture(true);
    }
    void TearDown() override
    {
        host_bt::reset();
        host_log::reset();
    }
};

struct Log {
    uint32_t info;
    std::string fmt;            /* format text of a log_buffer record */
    std::vector<uint32_t> args;
    std::string text;           /* the formatted message */
    bool direct;                /* sent with log_direct (formatted on the device) */
};

inline std::vector<Log> logs()
{
    std::vector<Log> out;
    for (const host_log::Record &r : host_log::records())
        out.push_back(Log{r.info, r.format, r.args, r.message, r.direct});
    return out;
}

inline void logs_clear()
{
    host_log::clear();
}

}  // namespace lekit_test

#endif
