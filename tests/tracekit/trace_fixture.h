/* Common set-up of the trace tests: a fresh host RTOS, address space and log capture,
 * and the trace library's own state cleared. */
#ifndef TRACE_FIXTURE_H
#define TRACE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_log.h"
#include "host_rtos.h"
#include "os/system_trace/trace_config.h"
#include "sim_bus.h"

/* State of the hang watch (C names, kept for a debugger). */
extern "C" {
extern uint32_t queue_handle_num;
extern void **q_queue_handle[MAX_QUEUE_OBJECTS_NUM];
extern uint32_t queue_threshold[MAX_QUEUE_OBJECTS_NUM];
}

/* Info word of every trace record: TYPE_KESTO2, SUBTYPE_DIRECT, module 0, level 0. */
constexpr uint32_t kDirectInfo = 0x21000000u;

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_bus::reset();
        host_rtos::reset();
        host_log::reset();
        host_log::print(false);
        host_log::capture(true);
        queue_handle_num = 0;
        std::memset(q_queue_handle, 0, sizeof(q_queue_handle));
        std::memset(queue_threshold, 0, sizeof(queue_threshold));
        std::memset(heap_info, 0, sizeof(heap_info));
        std::memset(&timer_info, 0, sizeof(timer_info));
    }

    void TearDown() override
    {
        host_log::reset();
        host_rtos::reset();
    }

    /* Messages of the captured records, each checked to be a direct trace record. */
    static std::vector<std::string> messages()
    {
        std::vector<std::string> v;
        for (const host_log::Record &r : host_log::records()) {
            EXPECT_TRUE(r.direct) << r.message;
            EXPECT_EQ(r.info, kDirectInfo) << r.message;
            v.push_back(r.message);
        }
        return v;
    }
};

#endif
