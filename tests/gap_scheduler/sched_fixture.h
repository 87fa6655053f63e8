/*
 * Fixture of the GAP scheduler tests: one node brought up the way the simulator brings
 * up each of its nodes (fresh virtual clock, host stack with its legacy controller,
 * mesh task, scheduler configured and started), with log capture, the completions and
 * bearer reports recorded, and helpers that read what the controller put on air.
 * TearDown stops the scheduler and requires every heap block back.
 */
#ifndef GAP_SCHED_FIXTURE_H
#define GAP_SCHED_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gap_scheduler.h"
#include "host_bt_radio.h"
#include "host_log.h"
#include "host_rtos.h"
#include "sim_node_app.h"

namespace sched_test {

using host_rtos::ms;
using host_rtos::Time;

struct Completion {
    Time at;
    uint32_t cb_data;
    mesh_msg_send_stat_t stat;
};

struct BearerRx {
    Time at;
    uint8_t adv_type;
    std::vector<uint8_t> addr;
    bool random;
    int8_t rssi;
    std::vector<uint8_t> data;
};

class SchedTest : public ::testing::Test {
public:
    void TearDown() override;

    /* Boots the node and runs its start-up (scan confirmed, stack started). */
    void boot(bool bg_scan);
    void run_ms(uint64_t n) { host_rtos::run_for(ms(n)); }
    /* Runs until nothing is pending except timers further than `horizon` ahead. */
    void settle() { host_rtos::run_until_idle(ms(5000)); }

    /* Takes a task, fills it and submits it with gap_sched_try. */
    gap_sched_task_p submit(gap_sched_type_t type, uint8_t tag, uint8_t retrans_count = 0,
                            uint16_t retrans_interval = 0, uint32_t idle_time = 0,
                            uint32_t scan_time = 0);

    /* Events on air and receiver switchings since boot. */
    const std::vector<host_bt::radio::AdvEvent> &events() { return host_bt::radio::events(); }
    const std::vector<host_bt::radio::ScanSwitch> &switches()
    {
        return host_bt::radio::scan_switches();
    }
    static Time start_of(const host_bt::radio::AdvEvent &e) { return e.pdus.front().start_ns; }
    static Time end_of(const host_bt::radio::AdvEvent &e) { return e.pdus.back().end_ns; }
    /* The tag (first data octet after the AD header) of every event, in order. */
    std::vector<uint8_t> event_tags();
    /* Receiver switchings at or after t. */
    std::vector<host_bt::radio::ScanSwitch> switches_from(Time t);

    Time lat() const { return host_bt::radio::command_latency_ns(); }

    std::vector<Completion> completions;
    std::vector<BearerRx> bearer;
};

}  // namespace sched_test

#endif
