#include "sched_fixture.h"

#include <cstring>

namespace sched_test {

namespace {

void record_completion(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data)
{
    static_cast<SchedTest *>(pargs)->completions.push_back(
        Completion{host_rtos::now(), cb_data, stat});
}

}  // namespace

void SchedTest::boot(bool bg_scan)
{
    sim_app::Config cfg;
    cfg.bg_scan = bg_scan;
    sim_app::boot(cfg);
    host_log::capture(true);
    sim_app::Hooks hooks;
    hooks.sent = [this](uint32_t cb_data, mesh_msg_send_stat_t stat) {
        completions.push_back(Completion{host_rtos::now(), cb_data, stat});
    };
    hooks.bearer_rx = [this](uint8_t type, const uint8_t *addr, bool random, int8_t rssi,
                             const uint8_t *data, uint8_t len) {
        bearer.push_back(BearerRx{host_rtos::now(), type, std::vector<uint8_t>(addr, addr + 6),
                                  random, rssi, std::vector<uint8_t>(data, data + len)});
    };
    sim_app::set_hooks(hooks);
    run_ms(5);
}

void SchedTest::TearDown()
{
    const std::string leaks = sim_app::shutdown();
    EXPECT_EQ(leaks, "");
    /* The scan response is module state that outlives a stop: back to the default. */
    char name[] = "vtx_mesh";
    uint16_t appearance = 0;
    uint8_t power = 0;
    gap_sched_params_set(GAP_SCHED_PARAMS_DEVICE_NAME, name, sizeof(name) - 1);
    gap_sched_params_set(GAP_SCHED_PARAMS_APPEARANCE, &appearance, sizeof(appearance));
    gap_sched_params_set(GAP_SCHED_PARAMS_TX_POWER, &power, sizeof(power));
}

gap_sched_task_p SchedTest::submit(gap_sched_type_t type, uint8_t tag, uint8_t retrans_count,
                                   uint16_t retrans_interval, uint32_t idle_time,
                                   uint32_t scan_time)
{
    uint8_t *buf = static_cast<uint8_t *>(gap_sched_task_get());
    EXPECT_NE(buf, nullptr);
    if (buf == nullptr)
        return nullptr;
    gap_sched_task_p task =
        reinterpret_cast<gap_sched_task_p>(buf - offsetof(gap_sched_task_t, adv_data));
    /* A mesh message AD structure: length, type 0x2A, then the tag and filler. */
    const uint8_t data[] = {0x09, 0x2A, tag, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    std::memcpy(buf, data, sizeof(data));
    task->adv_len = sizeof(data);
    task->type = type;
    task->retrans_count = retrans_count;
    task->retrans_interval = retrans_interval;
    task->idle_time = idle_time;
    task->scan_time = scan_time;
    task->pf_cb = record_completion;
    task->cb_params = this;
    task->cb_data = tag;
    gap_sched_try(task);
    return task;
}

std::vector<uint8_t> SchedTest::event_tags()
{
    std::vector<uint8_t> tags;
    for (const auto &e : events())
        tags.push_back(e.payload.size() > 2 ? e.payload[2] : 0xFF);
    return tags;
}

std::vector<host_bt::radio::ScanSwitch> SchedTest::switches_from(Time t)
{
    std::vector<host_bt::radio::ScanSwitch> out;
    for (const auto &s : switches())
        if (s.at_ns >= t)
            out.push_back(s);
    return out;
}

}  // namespace sched_test
