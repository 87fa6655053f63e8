/*
 * The GAP scheduler as Thumb code: a task submitted on a node that scans in the
 * background stops the scan, is advertised once, completes, and the background scan
 * resumes; a task with repetitions listens between its advertisements on the target
 * platform's timers. The instructions of one task, from taking it from the pool to its
 * completion, are counted.
 *
 * The host stack and controller are a minimal stand-in: each request (parameters,
 * one-shot advertising, scan start and stop) is answered by a confirmation that the
 * test's mesh task loop delivers later, one at a time, as the stack's events arrive on
 * the chip.
 */
#include <string.h>

#include "bluetooth/gap/gap.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "gap_scheduler.h"
#include "harness.h"
#include "mesh_bearer.h"
#include "mesh_inner_msg.h"
#include "target_platform.h"

namespace
{

/* ---- controller stand-in ---- */

enum ctl_event_type
{
    CTL_ADV_PARAMS_DONE,
    CTL_ADV_EVENT_DONE,
    CTL_SCAN_STATE
};

struct ctl_event
{
    ctl_event_type type;
    uint8_t scan_state; /* T_GAP_SCAN_STATE of CTL_SCAN_STATE */
};

const unsigned CTL_MAX = 8;
ctl_event ctl_events[CTL_MAX];
unsigned ctl_num;
unsigned ctl_overflows;

uint8_t adv_data_loaded[31];
uint8_t adv_len_loaded;

/* What went on air and how the receiver was switched, in order. */
enum air_kind
{
    AIR_ADV,
    AIR_SCAN_ON,
    AIR_SCAN_OFF
};

struct air_entry
{
    air_kind kind;
    uint8_t tag; /* the advertisement's first octet after the AD header */
    uint8_t len;
    uint32_t at_ms;
};

const unsigned AIR_MAX = 16;
air_entry air[AIR_MAX];
unsigned air_num;

void air_log(air_kind kind, uint8_t tag, uint8_t len)
{
    if (air_num < AIR_MAX)
    {
        air[air_num++] = air_entry{kind, tag, len, target_time_ms};
    }
}

void ctl_post(ctl_event_type type, uint8_t scan_state = 0)
{
    if (ctl_num >= CTL_MAX)
    {
        ctl_overflows++;
        return;
    }
    ctl_events[ctl_num++] = ctl_event{type, scan_state};
}

/* ---- mesh task queue ---- */

const unsigned INNER_MAX = 16;
mesh_inner_msg_t inner_queue[INNER_MAX];
unsigned inner_num;
unsigned mesh_run_calls;

/* The mesh task: handles posted messages and the stack's events until nothing is left. */
void mesh_task_run(void)
{
    for (;;)
    {
        if (inner_num > 0)
        {
            mesh_inner_msg_t msg = inner_queue[0];
            memmove(&inner_queue[0], &inner_queue[1], (inner_num - 1) * sizeof(inner_queue[0]));
            inner_num--;
            if (msg.type == MESH_GAP_SCHEDULER_TIMEOUT)
            {
                gap_sched_timer_timeout(msg.pbuf);
            }
            else if (msg.type == MESH_BT_STATUS_UPDATE)
            {
                gap_sched_handle_bt_status_msg(&msg);
            }
            continue;
        }
        if (ctl_num > 0)
        {
            ctl_event e = ctl_events[0];
            memmove(&ctl_events[0], &ctl_events[1], (ctl_num - 1) * sizeof(ctl_events[0]));
            ctl_num--;
            switch (e.type)
            {
            case CTL_ADV_PARAMS_DONE:
                gap_sched_adv_params_set_done();
                break;
            case CTL_ADV_EVENT_DONE:
                gap_sched_adv_done(GAP_SCHED_ADV_END_TYPE_SUCCESS);
                break;
            case CTL_SCAN_STATE:
            {
                /* The stack's device state changes and is reported to the mesh task. */
                gap_device_state.gap_scan_state = e.scan_state & 0x3;
                T_GAP_DEV_STATE_CHANGE change;
                memset(&change, 0, sizeof(change));
                change.new_state = gap_device_state;
                mesh_inner_msg_t msg;
                msg.type = MESH_BT_STATUS_UPDATE;
                msg.sub_type = GAP_MSG_LE_DEV_STATE_CHANGE;
                memcpy(&msg.parm, &change, sizeof(msg.parm));
                gap_sched_handle_bt_status_msg(&msg);
                break;
            }
            }
            continue;
        }
        return;
    }
}

/* Time runs ms milliseconds; the mesh task handles what each millisecond brought. */
void advance_ms(uint32_t ms)
{
    for (uint32_t i = 0; i < ms; i++)
    {
        target_timers_advance(1);
        mesh_task_run();
    }
}

/* ---- completions ---- */

struct completion
{
    uint32_t cb_data;
    mesh_msg_send_stat_t stat;
    uint32_t at_ms;
};

completion completions[8];
unsigned completion_num;

void record_completion(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data)
{
    (void)pargs;
    if (completion_num < 8)
    {
        completions[completion_num++] = completion{cb_data, stat, target_time_ms};
    }
}

} // namespace

/* ---- host stack calls the scheduler makes ---- */

extern "C"
{

T_GAP_DEV_STATE gap_device_state;

T_GAP_CAUSE le_adv_set_param(T_GAP_PARAM_TYPE param, uint8_t len, void *p_value)
{
    if (param == GAP_PARAM_ADV_DATA)
    {
        if (len > sizeof(adv_data_loaded))
        {
            return GAP_CAUSE_INVALID_PARAM;
        }
        memcpy(adv_data_loaded, p_value, len);
        adv_len_loaded = len;
    }
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_scan_set_param(T_GAP_PARAM_TYPE param, uint8_t len, void *p_value)
{
    (void)param;
    (void)len;
    (void)p_value;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_adv_update_param(void)
{
    ctl_post(CTL_ADV_PARAMS_DONE);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_vendor_one_shot_adv(uint8_t adv_handle, uint8_t adv_times, uint16_t adv_interval)
{
    (void)adv_handle;
    (void)adv_times;
    (void)adv_interval;
    air_log(AIR_ADV, adv_len_loaded > 2 ? adv_data_loaded[2] : 0xFF, adv_len_loaded);
    ctl_post(CTL_ADV_EVENT_DONE);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_scan_start(void)
{
    air_log(AIR_SCAN_ON, 0, 0);
    ctl_post(CTL_SCAN_STATE, GAP_SCAN_STATE_SCANNING);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_scan_stop(void)
{
    air_log(AIR_SCAN_OFF, 0, 0);
    ctl_post(CTL_SCAN_STATE, GAP_SCAN_STATE_IDLE);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_vendor_modify_bt_le_fw_policy(uint32_t mask, uint32_t value)
{
    (void)mask;
    (void)value;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_set_gap_param(T_GAP_PARAM_TYPE param, uint8_t len, void *p_value)
{
    (void)param;
    (void)len;
    (void)p_value;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_get_gap_param(T_GAP_PARAM_TYPE param, void *p_value)
{
    if (param == GAP_PARAM_DEV_STATE)
    {
        memcpy(p_value, &gap_device_state, sizeof(gap_device_state));
        return GAP_CAUSE_SUCCESS;
    }
    return GAP_CAUSE_INVALID_PARAM;
}

bool le_get_conn_info(uint8_t conn_id, T_GAP_CONN_INFO *p_conn_info)
{
    (void)conn_id;
    (void)p_conn_info;
    return false;
}

void bearer_adv_receive(uint8_t adv_type, uint8_t *bt_addr, uint8_t bt_addr_random, int8_t rssi,
                        uint8_t *pbuffer, uint8_t len)
{
    (void)adv_type;
    (void)bt_addr;
    (void)bt_addr_random;
    (void)rssi;
    (void)pbuffer;
    (void)len;
}

bool mesh_inner_msg_send(mesh_inner_msg_t *pmsg)
{
    if (inner_num >= INNER_MAX)
    {
        return false;
    }
    inner_queue[inner_num++] = *pmsg;
    return true;
}

void mesh_run(void)
{
    mesh_run_calls++;
}

} // extern "C"

namespace
{

/* Takes a task from the pool, fills it with a mesh message AD structure tagged tag and
 * submits it. */
gap_sched_task_p submit(uint8_t tag, uint8_t retrans_count, uint16_t retrans_interval)
{
    uint8_t *buf = (uint8_t *)gap_sched_task_get();
    if (buf == NULL)
    {
        return NULL;
    }
    gap_sched_task_p task = (gap_sched_task_p)(buf - offsetof(gap_sched_task_t, adv_data));
    const uint8_t data[] = {0x09, 0x2A, tag, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    memcpy(buf, data, sizeof(data));
    task->adv_len = sizeof(data);
    task->retrans_count = retrans_count;
    task->retrans_interval = retrans_interval;
    task->pf_cb = record_completion;
    task->cb_data = tag;
    gap_sched_try(task);
    return task;
}

unsigned free_tasks(void)
{
    return gap_scheduler.task_queue_free.count;
}

/* Starts the scheduler on a node that scans in the background; the stack confirms the
 * scan. */
void boot(void)
{
    uint8_t bg_scan = 1;
    const unsigned mesh_runs = mesh_run_calls;
    gap_sched_cfg();
    TH_CHECK(gap_sched_params_set(GAP_SCHED_PARAMS_BG_SCAN, &bg_scan, 1));
    gap_sched_init();
    mesh_task_run();
    TH_CHECK(gap_scheduler.ptask_cur != NULL);
    TH_CHECK(gap_scheduler.ptask_cur->type == GAP_SCHED_TYPE_SCAN);
    TH_CHECK(gap_scheduler.state.scan == GAP_SCHED_STATE_ACTIVE);
    /* The first device-state report after a start starts the mesh stack, once. */
    TH_CHECK(mesh_run_calls == mesh_runs + 1);
    air_num = 0;
    completion_num = 0;
}

void check_one_task(void)
{
    boot();
    const unsigned free_before = free_tasks();

    th_mark_begin("gap_sched_one_task");
    gap_sched_task_p task = submit(0xA1, 0, 0);
    mesh_task_run();
    th_mark_end("gap_sched_one_task");

    TH_CHECK(task != NULL);
    /* The scan stops, the task is advertised once, the background scan resumes. */
    TH_CHECK(air_num == 3);
    TH_CHECK(air[0].kind == AIR_SCAN_OFF);
    TH_CHECK(air[1].kind == AIR_ADV && air[1].tag == 0xA1 && air[1].len == 10);
    TH_CHECK(air[2].kind == AIR_SCAN_ON);
    TH_CHECK(completion_num == 1);
    TH_CHECK(completions[0].cb_data == 0xA1);
    TH_CHECK(completions[0].stat == MESH_MSG_SEND_STAT_SENT);
    TH_CHECK(gap_scheduler.state.scan == GAP_SCHED_STATE_ACTIVE);
    TH_CHECK(gap_scheduler.state.adv == GAP_SCHED_STATE_IDLE);
    TH_CHECK(free_tasks() == free_before);
    TH_CHECK(ctl_overflows == 0);
    gap_sched_deinit();
    TH_CHECK(target_timer_count() == 0);
}

/* Two repetitions 20 ms apart: three advertisements, each repetition after listening
 * for the interval, and one completion after the last. Then two tasks submitted
 * together go out in order. */
void check_repetitions_and_order(void)
{
    boot();
    const unsigned free_before = free_tasks();
    const uint32_t t0 = target_time_ms;
    submit(0xB2, 2, 20);
    mesh_task_run();
    advance_ms(100);

    unsigned advs = 0;
    uint32_t adv_at[3] = {0, 0, 0};
    for (unsigned i = 0; i < air_num; i++)
    {
        if (air[i].kind == AIR_ADV && air[i].tag == 0xB2)
        {
            if (advs < 3)
            {
                adv_at[advs] = air[i].at_ms;
            }
            advs++;
        }
    }
    TH_CHECK(advs == 3);
    TH_CHECK(adv_at[0] == t0);
    TH_CHECK(adv_at[1] - adv_at[0] == 20);
    TH_CHECK(adv_at[2] - adv_at[1] == 20);
    TH_CHECK(completion_num == 1);
    TH_CHECK(completions[0].cb_data == 0xB2 && completions[0].at_ms == adv_at[2]);
    TH_CHECK(air_num > 0 && air[air_num - 1].kind == AIR_SCAN_ON);

    air_num = 0;
    completion_num = 0;
    submit(0xC3, 0, 0);
    submit(0xC4, 0, 0);
    mesh_task_run();
    advance_ms(10);
    TH_CHECK(completion_num == 2);
    TH_CHECK(completions[0].cb_data == 0xC3);
    TH_CHECK(completion_num == 2 && completions[1].cb_data == 0xC4);
    TH_CHECK(free_tasks() == free_before);
    gap_sched_deinit();
    TH_CHECK(target_timer_count() == 0);
}

} // namespace

int main(void)
{
    check_one_task();
    check_repetitions_and_order();
    return th_finish("target_gap_sched");
}
