/*
 * GAP scheduler: task pool, queues, the run state machine, the timer, host-stack
 * status and advertising reports, links and GAP parameters.
 *
 * The radio state (gap_scheduler.state.scan / adv) is requested here (START, STOP) and
 * confirmed by the host stack: scanning by device-state reports, advertising by the
 * end-of-event callback. The run acts only on confirmed states and otherwise returns to
 * wait for the next confirmation.
 */
#include "gap_scheduler.h"

#include <stddef.h>
#include <string.h>

#include "bluetooth/gap/gap.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "mesh_bearer.h"
#include "mesh_node.h"
#include "platform_diagnose.h"

#define MM_ID MM_GAP_SCHED

/* Provided by lekit's vendor commands. */
extern "C" T_GAP_CAUSE le_vendor_modify_bt_le_fw_policy(uint32_t mask, uint32_t value);

/* Controller policy bits the scheduler clears at start. */
#define GAP_SCHED_FW_POLICY_MASK  0xE0000000u
#define GAP_SCHED_FW_POLICY_VALUE 0u

/* Periods shorter than this are not worth a timer: the timeout is posted at once. */
#define GAP_SCHED_TIMER_MIN_PERIOD  10u
/* Receive window running (LPN_ADV scan_time). */
#define GAP_SCHED_SCAN_TIME_RUNNING 0xFFFFFFFFu

/* Free-running 40 MHz counter used for the time stamps of the log. */
#define GAP_SCHED_CLOCK_REG    0x4005817Cu
#define GAP_SCHED_CLOCK_MASK   0x3FFFFFFu
#define GAP_SCHED_CLOCK_PER_MS 40000u

gap_sched_t gap_scheduler;

/* Scan response: Appearance (0x0000), TX Power Level (0) and the Complete Local Name. */
static uint8_t scan_resp_data[SCAN_RSP_MAX_LEN] = {
    0x03, 0x19, 0x00, 0x00, 0x02, 0x0A, 0x00, 0x09, 0x09, 'v', 't', 'x', '_', 'm', 'e', 's', 'h'};
static uint8_t scan_resp_data_len = 17;

/* Advertising event type last loaded into the stack. */
static gap_sched_adv_type_t gap_sched_adv_type_loaded = GAP_SCHED_ADV_TYPE_NONCONN_IND;
/* Running counts of task gets and frees (log only). */
static uint32_t gap_sched_get_count;
static uint32_t gap_sched_free_count;
/* The mesh stack is started on the first device-state report after start. */
static bool gap_sched_mesh_started;
/* adv_len of the current advertisement, kept in case the controller refuses its event. */
static uint8_t gap_sched_adv_len_loaded;

static uint32_t gap_sched_time_ms(void)
{
    return (plt_reg_read32(GAP_SCHED_CLOCK_REG) & GAP_SCHED_CLOCK_MASK) / GAP_SCHED_CLOCK_PER_MS;
}

static bool gap_sched_adv_in_progress(void)
{
    return gap_scheduler.state.adv != GAP_SCHED_STATE_IDLE;
}

/* ---- timer ---- */

static void gap_sched_timer_post(void)
{
    mesh_inner_msg_t msg;
    msg.type = MESH_GAP_SCHEDULER_TIMEOUT;
    msg.sub_type = 0;
    msg.pbuf = gap_scheduler.timer;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("gap_sched_timer: fail, send message failed!");
    }
}

static void gap_sched_timer_cb(plt_timer_t ptimer)
{
    (void)ptimer;
    if (gap_scheduler.timer_flag)
    {
        gap_sched_timer_post();
    }
}

static void gap_sched_timer_start(uint32_t period_ms)
{
    gap_scheduler.timer_flag = true;
    if (period_ms < GAP_SCHED_TIMER_MIN_PERIOD || gap_scheduler.timer == NULL)
    {
        gap_sched_timer_post();
        return;
    }
    plt_timer_change_period(gap_scheduler.timer, period_ms, 0);
}

static void gap_sched_timer_stop(void)
{
    if (gap_scheduler.timer == NULL || !gap_scheduler.timer_flag)
    {
        return;
    }
    /* A timer still running has not posted: its expiry is no longer wanted. One that has
     * fired keeps the flag, so its queued timeout is still handled. */
    uint32_t s = plt_critical_enter();
    if (plt_timer_is_active(gap_scheduler.timer))
    {
        gap_scheduler.timer_flag = false;
    }
    plt_critical_exit(s);
    plt_timer_stop(gap_scheduler.timer, 0);
}

void gap_sched_timer_timeout(void *ptimer)
{
    (void)ptimer;
    if (gap_scheduler.ptask_cur == NULL)
    {
        return;
    }
    /* Restarted since this timeout was posted: the new period decides. */
    if (gap_scheduler.timer != NULL && plt_timer_is_active(gap_scheduler.timer))
    {
        return;
    }
    gap_scheduler.timer_flag = false;
    gap_sched_run(GAP_SCHED_RUN_TYPE_TIMEOUT);
}

/* ---- task pool ---- */

void *gap_sched_task_get(void)
{
    gap_sched_task_p ptask = (gap_sched_task_p)plt_list_pop(&gap_scheduler.task_queue_free);
    if (ptask == NULL)
    {
        printw("gap_sched_task_get: fail, task is run out!");
        return NULL;
    }
    memset(ptask, 0, sizeof(*ptask));
    ptask->type = GAP_SCHED_TYPE_ADV;
    ptask->adv_type = GAP_SCHED_ADV_TYPE_NONCONN_IND;
    gap_sched_get_count++;
    printt("gap_sched_task_get: get task count %d, left %d", gap_sched_get_count,
           gap_scheduler.task_queue_free.count);
    return ptask->adv_data;
}

static gap_sched_task_p gap_sched_task_of(void *pbuffer)
{
    return (gap_sched_task_p)((uint8_t *)pbuffer - offsetof(gap_sched_task_t, adv_data));
}

void gap_sched_task_free(void *pbuffer)
{
    if (pbuffer == NULL)
    {
        return;
    }
    plt_list_push(&gap_scheduler.task_queue_free, gap_sched_task_of(pbuffer));
    gap_sched_free_count++;
    printt("gap_sched_task_free: free task count %d, left %d", gap_sched_free_count,
           gap_scheduler.task_queue_free.count);
}

void gap_sched_task_available(void)
{
    mesh_inner_msg_t msg;
    msg.type = MESH_GAP_SCHEDULER_TASK_AVAILABLE;
    msg.sub_type = 0;
    msg.parm = 0;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("gap_sched_task_available: fail, send message failed!");
    }
}

/* ---- radio requests ---- */

static void gap_sched_scan_stop(void)
{
    gap_scheduler.state.scan = GAP_SCHED_STATE_STOP;
    le_scan_stop();
}

static void gap_sched_interwave_scan(void)
{
    if (gap_scheduler.interwave_scan_modify)
    {
        le_scan_set_param(GAP_PARAM_SCAN_INTERVAL, sizeof(uint16_t),
                          &gap_scheduler.interwave_scan_interval);
        le_scan_set_param(GAP_PARAM_SCAN_WINDOW, sizeof(uint16_t),
                          &gap_scheduler.interwave_scan_window);
        gap_scheduler.interwave_scan_modify = false;
    }
    gap_scheduler.scan_modify = true;
    gap_scheduler.state.scan = GAP_SCHED_STATE_START;
    le_scan_start();
}

static void gap_sched_bg_scan_start(void)
{
    if (gap_scheduler.scan_modify)
    {
        le_scan_set_param(GAP_PARAM_SCAN_INTERVAL, sizeof(uint16_t), &gap_scheduler.scan_interval);
        le_scan_set_param(GAP_PARAM_SCAN_WINDOW, sizeof(uint16_t), &gap_scheduler.scan_window);
        gap_scheduler.scan_modify = false;
    }
    gap_scheduler.interwave_scan_modify = true;
    gap_scheduler.state.scan = GAP_SCHED_STATE_START;
    le_scan_start();
    gap_scheduler.ptask_cur->type = GAP_SCHED_TYPE_SCAN;
    gap_scheduler.ptask_cur->scan_time = 1;
}

/* The controller refused to start an advertisement: nothing is in progress, and an
 * immediate timeout makes the run try again. */
static void gap_sched_adv_retry(void)
{
    gap_scheduler.state.adv = GAP_SCHED_STATE_IDLE;
    gap_scheduler.timer_flag = true;
    gap_sched_timer_post();
}

/* Starts one advertisement of the current task: with retrans only another event with
 * the loaded parameters, otherwise data and event type are loaded first and the event
 * follows their confirmation. False when the controller refused. */
static bool gap_sched_adv(bool retrans)
{
    gap_sched_task_p ptask = gap_scheduler.ptask_cur;
    gap_scheduler.state.adv = GAP_SCHED_STATE_START;
    gap_sched_adv_len_loaded = ptask->adv_len;
    if (retrans)
    {
        if (le_vendor_one_shot_adv(0, 0, 0) != GAP_CAUSE_SUCCESS)
        {
            printe("gap_sched_adv: one shot advertising refused");
            gap_sched_adv_retry();
            return false;
        }
        return true;
    }
    le_adv_set_param(GAP_PARAM_ADV_DATA, ptask->adv_len, ptask->adv_data);
    if (ptask->adv_type != gap_sched_adv_type_loaded)
    {
        uint8_t event_type = (uint8_t)ptask->adv_type;
        le_adv_set_param(GAP_PARAM_ADV_EVENT_TYPE, sizeof(event_type), &event_type);
        gap_sched_adv_type_loaded = ptask->adv_type;
    }
    if (le_adv_update_param() != GAP_CAUSE_SUCCESS)
    {
        printw("gap_sched_adv: advertising parameters refused, retry");
        gap_sched_adv_retry();
        return false;
    }
    return true;
}

void gap_sched_adv_params_set_done(void)
{
    if (!gap_sched_adv_in_progress())
    {
        return;
    }
    if (le_vendor_one_shot_adv(0, 0, 0) != GAP_CAUSE_SUCCESS)
    {
        /* The parameters are loaded but no event went out: send this advertisement
         * again rather than count it as sent. */
        printe("gap_sched_adv_params_set_done: one shot advertising refused");
        gap_sched_task_p ptask = gap_scheduler.ptask_cur;
        if (ptask != NULL && ptask->adv_len == 0)
        {
            ptask->adv_len = gap_sched_adv_len_loaded;
        }
        gap_sched_adv_retry();
    }
}

void gap_sched_adv_done(gap_sched_adv_end_type_t type)
{
    (void)type;
    gap_sched_task_p ptask = gap_scheduler.ptask_cur;
    if (ptask == NULL || !gap_sched_adv_in_progress())
    {
        return;
    }
    /* A friend's response and a low power node's poll use the node's event counts. */
    uint8_t adv_times = gap_scheduler.adv_times;
    if (ptask->type == GAP_SCHED_TYPE_FN_ADV)
    {
        adv_times = mesh_node.frnd_upd_times;
    }
    else if (ptask->type == GAP_SCHED_TYPE_LPN_ADV)
    {
        adv_times = mesh_node.frnd_poll_times;
    }
    gap_scheduler.adv_count++;
    if (gap_scheduler.adv_count < adv_times)
    {
        if (le_vendor_one_shot_adv(0, 0, 0) == GAP_CAUSE_SUCCESS)
        {
            return;
        }
        printe("gap_sched_adv_done: one shot advertising refused");
    }
    gap_scheduler.adv_count = 0;
    gap_scheduler.state.adv = GAP_SCHED_STATE_IDLE;
    gap_sched_run(GAP_SCHED_RUN_TYPE_ADV_CHANGE);
}

/* ---- queues ---- */

/* True when a task is waiting; with get, the first waiting task (friend and low power
 * node tasks first) becomes current and the finished record is freed. */
static bool gap_sched_query(bool get)
{
    plt_list_t *queue = NULL;
    if (gap_scheduler.task_queue_adv1.count != 0)
    {
        queue = &gap_scheduler.task_queue_adv1;
    }
    else if (gap_scheduler.task_queue_adv.count != 0)
    {
        queue = &gap_scheduler.task_queue_adv;
    }
    if (queue == NULL)
    {
        return false;
    }
    if (get)
    {
        gap_sched_task_p ptask = (gap_sched_task_p)plt_list_pop(queue);
        gap_sched_task_free(gap_scheduler.ptask_cur->adv_data);
        gap_scheduler.ptask_cur = ptask;
    }
    return true;
}

/* The task is IDLE before its owner hears of the completion, and the record is not
 * touched after the callback. A task the callback submits is queued behind the tasks
 * already waiting (gap_sched_try) or, with none waiting, becomes current at once. */
static void gap_sched_complete(gap_sched_task_p ptask)
{
    gap_sched_send_cb_pf pf_cb = ptask->pf_cb;
    void *cb_params = ptask->cb_params;
    uint32_t cb_data = ptask->cb_data;
    ptask->type = GAP_SCHED_TYPE_IDLE;
    if (pf_cb != NULL)
    {
        pf_cb(cb_params, MESH_MSG_SEND_STAT_SENT, cb_data);
    }
}

void gap_sched_try(gap_sched_task_p ptask)
{
    gap_sched_task_p pcur = gap_scheduler.ptask_cur;
    if (ptask == NULL || pcur == NULL)
    {
        return;
    }
    printi("gap_sched_try: try=%d current type=%d state=%d adv len=%d bg scan=%d idle=%dms "
           "scan=%dms time=%dms",
           ptask->type, pcur->type, gap_scheduler.state.device_state, pcur->adv_len,
           gap_scheduler.bg_scan, pcur->idle_time, pcur->scan_time, gap_sched_time_ms());
    if (pcur->type < ptask->type)
    {
        switch (pcur->type)
        {
        case GAP_SCHED_TYPE_IDLE:
            /* Tasks wait behind an IDLE current record only while a completion callback
             * runs (the run then takes the next one): the new task must not jump them,
             * it is queued below by the queues' rules. */
            if (!gap_sched_query(false))
            {
                gap_sched_task_free(pcur->adv_data);
                gap_scheduler.ptask_cur = ptask;
                gap_sched_run(GAP_SCHED_RUN_TYPE_SWITCH);
                return;
            }
            break;
        case GAP_SCHED_TYPE_SCAN:
            /* The task starts once the background scan has stopped. */
            if (gap_scheduler.state.scan == GAP_SCHED_STATE_ACTIVE)
            {
                gap_sched_scan_stop();
                pcur->scan_time = 0;
            }
            break;
        case GAP_SCHED_TYPE_ADV:
            /* Waiting or listening, never in the middle of an advertisement. */
            if (!gap_sched_adv_in_progress())
            {
                gap_sched_timer_stop();
                /* The new task loads its own data: the resumed task must load its data
                 * and event type again instead of only triggering another event. */
                if (pcur->adv_type == GAP_SCHED_ADV_TYPE_UNKNOWN_IND)
                {
                    pcur->adv_type = gap_sched_adv_type_loaded;
                }
                plt_list_insert(&gap_scheduler.task_queue_adv, NULL, pcur);
                gap_scheduler.ptask_cur = ptask;
                gap_sched_run(GAP_SCHED_RUN_TYPE_SWITCH);
                return;
            }
            break;
        default:
            break;
        }
    }
    switch (ptask->type)
    {
    case GAP_SCHED_TYPE_ADV:
        plt_list_push(&gap_scheduler.task_queue_adv, ptask);
        break;
    case GAP_SCHED_TYPE_LPN_ADV:
    case GAP_SCHED_TYPE_FN_ADV:
        plt_list_push(&gap_scheduler.task_queue_adv1, ptask);
        break;
    default:
        printw("gap_sched_try: task type %d not accepted", ptask->type);
        break;
    }
}

/* ---- the state machine ---- */

/* Starts the next advertisement of an ADV or FN_ADV task. */
static void gap_sched_run_adv_send(gap_sched_task_p ptask)
{
    if (!gap_sched_adv(ptask->adv_type == GAP_SCHED_ADV_TYPE_UNKNOWN_IND))
    {
        return;
    }
    ptask->adv_type = GAP_SCHED_ADV_TYPE_UNKNOWN_IND;
    if (ptask->retrans_count == 0)
    {
        ptask->adv_len = 0;
    }
}

static void gap_sched_run_adv(gap_sched_task_p ptask, gap_sched_run_type_t run_type)
{
    /* An advertisement in progress ends with ADV_CHANGE; nothing else acts before. */
    if (gap_sched_adv_in_progress())
    {
        return;
    }
    if (ptask->idle_time != 0)
    {
        switch (gap_scheduler.state.scan)
        {
        case GAP_SCHED_STATE_ACTIVE:
            gap_sched_timer_start(ptask->idle_time);
            ptask->idle_time = 0;
            break;
        case GAP_SCHED_STATE_IDLE:
            gap_sched_interwave_scan();
            ptask->scan_time = ptask->idle_time;
            ptask->idle_time = 0;
            break;
        default:
            /* START or STOP: wait for the confirmation. */
            break;
        }
        return;
    }
    if (ptask->adv_len == 0)
    {
        gap_sched_complete(ptask);
        return;
    }
    switch (run_type)
    {
    case GAP_SCHED_RUN_TYPE_ADV_CHANGE:
        if (ptask->retrans_count != 0)
        {
            ptask->retrans_count--;
            gap_sched_interwave_scan();
        }
        else
        {
            gap_sched_run_adv_send(ptask);
        }
        break;
    case GAP_SCHED_RUN_TYPE_SCAN_CHANGE:
        if (gap_scheduler.state.scan == GAP_SCHED_STATE_ACTIVE)
        {
            if (ptask->scan_time != 0)
            {
                gap_sched_timer_start(ptask->scan_time);
                ptask->scan_time = 0;
            }
            else
            {
                gap_sched_timer_start(ptask->retrans_interval);
            }
        }
        else
        {
            gap_sched_run_adv_send(ptask);
        }
        break;
    case GAP_SCHED_RUN_TYPE_TIMEOUT:
        if (gap_scheduler.state.scan == GAP_SCHED_STATE_ACTIVE)
        {
            /* The advertisement follows when the stop is confirmed. */
            gap_sched_scan_stop();
        }
        else
        {
            gap_sched_run_adv_send(ptask);
        }
        break;
    default:
        gap_sched_run_adv_send(ptask);
        break;
    }
}

static void gap_sched_run_lpn_adv(gap_sched_task_p ptask, gap_sched_run_type_t run_type)
{
    if (gap_sched_adv_in_progress())
    {
        return;
    }
    if (ptask->adv_len != 0)
    {
        if (gap_sched_adv(false))
        {
            ptask->adv_len = 0;
        }
    }
    else if (ptask->idle_time != 0)
    {
        /* Radio idle: the friend's receive delay. */
        gap_sched_timer_start(ptask->idle_time);
        ptask->idle_time = 0;
    }
    else if (ptask->scan_time == 0)
    {
        gap_sched_complete(ptask);
    }
    else if (ptask->scan_time != GAP_SCHED_SCAN_TIME_RUNNING &&
             gap_scheduler.state.scan == GAP_SCHED_STATE_IDLE)
    {
        /* The receive window. */
        gap_sched_interwave_scan();
        gap_sched_timer_start(ptask->scan_time);
        ptask->scan_time = GAP_SCHED_SCAN_TIME_RUNNING;
    }
    else if (run_type == GAP_SCHED_RUN_TYPE_TIMEOUT)
    {
        /* Completion follows when the stop is confirmed. */
        gap_sched_scan_stop();
        ptask->scan_time = 0;
    }
}

static void gap_sched_run_scan(gap_sched_task_p ptask)
{
    if (ptask->scan_time == 0)
    {
        ptask->type = GAP_SCHED_TYPE_IDLE;
    }
    else if ((!gap_scheduler.bg_scan || gap_sched_query(false)) &&
             gap_scheduler.state.scan == GAP_SCHED_STATE_ACTIVE)
    {
        gap_sched_scan_stop();
        ptask->scan_time = 0;
    }
}

void gap_sched_run(gap_sched_run_type_t run_type)
{
    for (;;)
    {
        gap_sched_task_p ptask = gap_scheduler.ptask_cur;
        if (ptask == NULL)
        {
            return;
        }
        printi("gap_sched_run: type=%d state=%d run=%d, adv len=%d count=%d int=%dms, bg scan=%d "
               "idle=%dms scan=%dms time=%dms",
               ptask->type, gap_scheduler.state.device_state, run_type, ptask->adv_len,
               ptask->retrans_count, ptask->retrans_interval, gap_scheduler.bg_scan,
               ptask->idle_time, ptask->scan_time, gap_sched_time_ms());
        switch (ptask->type)
        {
        case GAP_SCHED_TYPE_ADV:
        case GAP_SCHED_TYPE_FN_ADV:
            gap_sched_run_adv(ptask, run_type);
            break;
        case GAP_SCHED_TYPE_LPN_ADV:
            gap_sched_run_lpn_adv(ptask, run_type);
            break;
        case GAP_SCHED_TYPE_SCAN:
            gap_sched_run_scan(ptask);
            break;
        default:
            break;
        }
        if (gap_scheduler.ptask_cur->type != GAP_SCHED_TYPE_IDLE)
        {
            return;
        }
        if (gap_sched_query(true))
        {
            run_type = GAP_SCHED_RUN_TYPE_SWITCH;
            continue;
        }
        if (gap_scheduler.bg_scan)
        {
            gap_sched_bg_scan_start();
        }
        return;
    }
}

void gap_sched_quit(gap_sched_task_t *ptask)
{
    (void)ptask;
    gap_sched_task_p pcur = gap_scheduler.ptask_cur;
    if (pcur == NULL)
    {
        return;
    }
    printi("gap_sched_quit: current type=%d state=%d adv len=%d bg scan=%d idle=%dms scan=%dms "
           "time=%dms",
           pcur->type, gap_scheduler.state.device_state, pcur->adv_len, gap_scheduler.bg_scan,
           pcur->idle_time, pcur->scan_time, gap_sched_time_ms());
    switch (pcur->type)
    {
    case GAP_SCHED_TYPE_SCAN:
        if (gap_scheduler.state.scan == GAP_SCHED_STATE_ACTIVE)
        {
            gap_sched_scan_stop();
            pcur->scan_time = 0;
        }
        break;
    case GAP_SCHED_TYPE_ADV:
    case GAP_SCHED_TYPE_FN_ADV:
        if (!gap_sched_adv_in_progress())
        {
            /* Ends without its completion callback; the next task or the background
             * scan takes over. */
            gap_sched_timer_stop();
            pcur->type = GAP_SCHED_TYPE_IDLE;
            gap_sched_run(GAP_SCHED_RUN_TYPE_UNKNOWN);
        }
        break;
    case GAP_SCHED_TYPE_LPN_ADV:
        if (gap_scheduler.state.scan == GAP_SCHED_STATE_ACTIVE)
        {
            gap_sched_timer_stop();
            gap_sched_scan_stop();
            pcur->scan_time = 0;
        }
        break;
    default:
        break;
    }
}

void gap_sched_scan(bool on_off)
{
    gap_sched_task_p pcur = gap_scheduler.ptask_cur;
    printi("gap_sched_scan: %d->%d, current task type %d state %d", gap_scheduler.bg_scan, on_off,
           pcur != NULL ? pcur->type : 0, gap_scheduler.state.device_state);
    gap_scheduler.bg_scan = on_off;
    if (pcur == NULL)
    {
        return;
    }
    if (on_off && pcur->type == GAP_SCHED_TYPE_IDLE)
    {
        gap_sched_run(GAP_SCHED_RUN_TYPE_UNKNOWN);
    }
    else if (!on_off && pcur->type == GAP_SCHED_TYPE_SCAN &&
             gap_scheduler.state.scan == GAP_SCHED_STATE_ACTIVE)
    {
        gap_sched_run(GAP_SCHED_RUN_TYPE_UNKNOWN);
    }
}

/* ---- host stack ---- */

static void gap_sched_handle_dev_state(uint32_t parm)
{
    if (!gap_sched_mesh_started)
    {
        gap_sched_mesh_started = true;
        mesh_run();
    }
    T_GAP_DEV_STATE_CHANGE change;
    memcpy(&change, &parm, sizeof(change));
    T_GAP_DEV_STATE current;
    memset(&current, 0, sizeof(current));
    le_get_gap_param(GAP_PARAM_DEV_STATE, &current);
    uint8_t reported_octet;
    uint8_t current_octet;
    memcpy(&reported_octet, &change.new_state, 1);
    memcpy(&current_octet, &current, 1);
    if (reported_octet != current_octet)
    {
        printw("gap_sched_handle_bt_status_msg: gap state outdated 0x%x, curr 0x%x!",
               reported_octet, current_octet);
        return;
    }
    switch (current.gap_scan_state)
    {
    case GAP_SCAN_STATE_IDLE:
        if (gap_scheduler.state.scan != GAP_SCHED_STATE_IDLE)
        {
            gap_scheduler.state.scan = GAP_SCHED_STATE_IDLE;
            gap_sched_run(GAP_SCHED_RUN_TYPE_SCAN_CHANGE);
        }
        break;
    case GAP_SCAN_STATE_SCANNING:
        if (gap_scheduler.state.scan != GAP_SCHED_STATE_ACTIVE)
        {
            gap_scheduler.state.scan = GAP_SCHED_STATE_ACTIVE;
            gap_sched_run(GAP_SCHED_RUN_TYPE_SCAN_CHANGE);
        }
        break;
    default:
        break;
    }
}

static void gap_sched_handle_conn_state(uint32_t parm)
{
    T_GAP_CONN_STATE_CHANGE change;
    memcpy(&change, &parm, sizeof(change));
    printi("gap_sched_handle_bt_status_msg: conn_id = %d, new_state = %d, cause = %d",
           change.conn_id, change.new_state, change.disc_cause);
    if (change.conn_id >= GAP_SCHED_LE_LINK_NUM)
    {
        printw("gap_sched_handle_bt_status_msg: exceed the maximum supported link num %d",
               GAP_SCHED_LE_LINK_NUM);
        return;
    }
    gap_sched_link_role_t *plink = &gap_scheduler.state.link[change.conn_id];
    if (change.new_state == GAP_CONN_STATE_CONNECTED && *plink == GAP_SCHED_LINK_ROLE_IDLE)
    {
        T_GAP_CONN_INFO info;
        memset(&info, 0, sizeof(info));
        le_get_conn_info(change.conn_id, &info);
        *plink = info.role == GAP_LINK_ROLE_MASTER ? GAP_SCHED_LINK_ROLE_MASTER
                                                   : GAP_SCHED_LINK_ROLE_SLAVE;
    }
    else if (change.new_state == GAP_CONN_STATE_DISCONNECTED && *plink != GAP_SCHED_LINK_ROLE_IDLE)
    {
        *plink = GAP_SCHED_LINK_ROLE_IDLE;
        gap_sched_link_disc_cb_e_t *pe =
            (gap_sched_link_disc_cb_e_t *)gap_scheduler.link_disc_cb_q.pfirst;
        for (uint32_t i = 0; i < gap_scheduler.link_disc_cb_q.count && pe != NULL; i++)
        {
            pe->disc_cb(change.conn_id);
            pe = pe->pnext;
        }
    }
}

void gap_sched_handle_bt_status_msg(mesh_inner_msg_t *pmsg)
{
    if (pmsg == NULL || pmsg->type != MESH_BT_STATUS_UPDATE)
    {
        return;
    }
    switch (pmsg->sub_type)
    {
    case GAP_MSG_LE_DEV_STATE_CHANGE:
        gap_sched_handle_dev_state(pmsg->parm);
        break;
    case GAP_MSG_LE_CONN_STATE_CHANGE:
        gap_sched_handle_conn_state(pmsg->parm);
        break;
    default:
        break;
    }
}

void gap_sched_handle_adv_report(T_LE_SCAN_INFO *ple_scan_info)
{
    /* A legacy report never carries more than its 31-octet array. */
    if (ple_scan_info == NULL || ple_scan_info->data_len > GAP_ADV_DATA_MAX_LEN)
    {
        return;
    }
    bearer_adv_receive(ple_scan_info->adv_type, ple_scan_info->bd_addr,
                       ple_scan_info->remote_addr_type == GAP_REMOTE_ADDR_LE_RANDOM ? 1 : 0,
                       ple_scan_info->rssi, ple_scan_info->data, ple_scan_info->data_len);
}

/* ---- links ---- */

bool gap_sched_link_check(void)
{
    return gap_scheduler.state.initiator != GAP_SCHED_STATE_IDLE ||
           gap_scheduler.state.link[0] != GAP_SCHED_LINK_ROLE_IDLE;
}

bool gap_sched_disc_cb_reg(gap_sched_link_disc_cb_t pf)
{
    if (pf == NULL)
    {
        return false;
    }
    gap_sched_link_disc_cb_e_t *pe = (gap_sched_link_disc_cb_e_t *)plt_malloc(
        sizeof(gap_sched_link_disc_cb_e_t), RAM_TYPE_DATA_ON);
    if (pe == NULL)
    {
        printe("gap_sched_disc_cb_reg: fail, no memory");
        return false;
    }
    pe->disc_cb = pf;
    plt_list_push(&gap_scheduler.link_disc_cb_q, pe);
    return true;
}

void gap_sched_disc_cb_free(void)
{
    void *pe;
    while ((pe = plt_list_pop(&gap_scheduler.link_disc_cb_q)) != NULL)
    {
        plt_free(pe, RAM_TYPE_DATA_ON);
    }
}

/* ---- parameters ---- */

static void gap_sched_scan_rsp_load(void)
{
    le_adv_set_param(GAP_PARAM_SCAN_RSP_DATA, scan_resp_data_len, scan_resp_data);
}

static bool gap_sched_u16_param(const void *pvalue, uint16_t len, uint16_t *pfield, bool *pmodify)
{
    if (pvalue == NULL || len != sizeof(uint16_t))
    {
        return false;
    }
    uint16_t value;
    memcpy(&value, pvalue, sizeof(value));
    if (value != *pfield)
    {
        *pfield = value;
        *pmodify = true;
    }
    return true;
}

bool gap_sched_params_set(gap_sched_params_type_t param_type, void *pvalue, uint16_t len)
{
    switch (param_type)
    {
    case GAP_SCHED_PARAMS_DEVICE_NAME:
    {
        if (pvalue == NULL)
        {
            return false;
        }
        le_set_gap_param(GAP_PARAM_DEVICE_NAME, (uint8_t)(len > 0xFF ? 0xFF : len), pvalue);
        const char *name = (const char *)pvalue;
        uint16_t name_len = 0;
        while (name_len < len && name[name_len] != '\0')
        {
            name_len++;
        }
        if (name_len + SCAN_RSP_NAME_OFFSET > SCAN_RSP_MAX_LEN)
        {
            name_len = SCAN_RSP_MAX_LEN - SCAN_RSP_NAME_OFFSET;
        }
        scan_resp_data[SCAN_RSP_NAME_LEN_OFFSET] = (uint8_t)(name_len + 1);
        memcpy(&scan_resp_data[SCAN_RSP_NAME_OFFSET], name, name_len);
        scan_resp_data_len = (uint8_t)(name_len + SCAN_RSP_NAME_OFFSET);
        gap_sched_scan_rsp_load();
        return true;
    }
    case GAP_SCHED_PARAMS_APPEARANCE:
    {
        if (pvalue == NULL || len != sizeof(uint16_t))
        {
            return false;
        }
        le_set_gap_param(GAP_PARAM_APPEARANCE, (uint8_t)len, pvalue);
        uint16_t appearance;
        memcpy(&appearance, pvalue, sizeof(appearance));
        scan_resp_data[SCAN_RSP_APPEARANCE_OFFSET] = (uint8_t)(appearance & 0xFF);
        scan_resp_data[SCAN_RSP_APPEARANCE_OFFSET + 1] = (uint8_t)(appearance >> 8);
        gap_sched_scan_rsp_load();
        return true;
    }
    case GAP_SCHED_PARAMS_TX_POWER:
        if (pvalue == NULL || len != 1)
        {
            return false;
        }
        scan_resp_data[SCAN_RSP_POWER_OFFSET] = *(const uint8_t *)pvalue;
        gap_sched_scan_rsp_load();
        return true;
    case GAP_SCHED_PARAMS_BG_SCAN:
        if (pvalue == NULL || len != 1)
        {
            return false;
        }
        gap_scheduler.bg_scan = *(const uint8_t *)pvalue != 0;
        return true;
    case GAP_SCHED_PARAMS_SCAN_INTERVAL:
        return gap_sched_u16_param(pvalue, len, &gap_scheduler.scan_interval,
                                   &gap_scheduler.scan_modify);
    case GAP_SCHED_PARAMS_SCAN_WINDOW:
        return gap_sched_u16_param(pvalue, len, &gap_scheduler.scan_window,
                                   &gap_scheduler.scan_modify);
    case GAP_SCHED_PARAMS_INTERWAVE_SCAN_INTERVAL:
        return gap_sched_u16_param(pvalue, len, &gap_scheduler.interwave_scan_interval,
                                   &gap_scheduler.interwave_scan_modify);
    case GAP_SCHED_PARAMS_INTERWAVE_SCAN_WINDOW:
        return gap_sched_u16_param(pvalue, len, &gap_scheduler.interwave_scan_window,
                                   &gap_scheduler.interwave_scan_modify);
    case GAP_SCHED_PARAMS_TASK_NUM:
        if (pvalue == NULL || len != 1)
        {
            return false;
        }
        gap_scheduler.task_num = *(const uint8_t *)pvalue;
        return true;
    default:
        return false;
    }
}

bool gap_sched_params_get(gap_sched_params_type_t param_type, void *pvalue, uint16_t len)
{
    if (param_type == GAP_SCHED_PARAMS_BG_SCAN)
    {
        if (pvalue == NULL || len != 1)
        {
            return false;
        }
        *(uint8_t *)pvalue = gap_scheduler.bg_scan ? 1 : 0;
    }
    return true;
}

static void gap_sched_init_gap_params(void)
{
    if (!gap_scheduler.scan_modify)
    {
        gap_scheduler.scan_interval = GAP_SCHED_SCAN_INTERVAL;
        gap_scheduler.scan_window = GAP_SCHED_SCAN_WINDOW;
    }
    if (!gap_scheduler.interwave_scan_modify)
    {
        gap_scheduler.interwave_scan_interval = GAP_SCHED_INTERWAVE_SCAN_INTERVAL;
        gap_scheduler.interwave_scan_window = GAP_SCHED_INTERWAVE_SCAN_WINDOW;
    }

    uint8_t scan_mode = GAP_SCAN_MODE_PASSIVE;
    uint8_t scan_filter_policy = GAP_SCAN_FILTER_ANY;
    uint8_t scan_filter_duplicate = GAP_SCAN_FILTER_DUPLICATE_DISABLE;
    le_scan_set_param(GAP_PARAM_SCAN_MODE, sizeof(scan_mode), &scan_mode);
    le_scan_set_param(GAP_PARAM_SCAN_INTERVAL, sizeof(uint16_t), &gap_scheduler.scan_interval);
    le_scan_set_param(GAP_PARAM_SCAN_WINDOW, sizeof(uint16_t), &gap_scheduler.scan_window);
    le_scan_set_param(GAP_PARAM_SCAN_FILTER_POLICY, sizeof(scan_filter_policy),
                      &scan_filter_policy);
    le_scan_set_param(GAP_PARAM_SCAN_FILTER_DUPLICATES, sizeof(scan_filter_duplicate),
                      &scan_filter_duplicate);

    uint8_t adv_event_type = GAP_ADTYPE_ADV_NONCONN_IND;
    uint8_t adv_direct_type = GAP_REMOTE_ADDR_LE_PUBLIC;
    uint8_t adv_direct_addr[GAP_BD_ADDR_LEN] = {0};
    uint8_t adv_chann_map = 0x07;
    uint8_t adv_filter_policy = 0;
    uint16_t adv_int_min = GAP_SCHED_ADV_INTERVAL_MIN;
    uint16_t adv_int_max = GAP_SCHED_ADV_INTERVAL_MAX;
    le_adv_set_param(GAP_PARAM_ADV_EVENT_TYPE, sizeof(adv_event_type), &adv_event_type);
    le_adv_set_param(GAP_PARAM_ADV_DIRECT_ADDR_TYPE, sizeof(adv_direct_type), &adv_direct_type);
    le_adv_set_param(GAP_PARAM_ADV_DIRECT_ADDR, sizeof(adv_direct_addr), adv_direct_addr);
    le_adv_set_param(GAP_PARAM_ADV_CHANNEL_MAP, sizeof(adv_chann_map), &adv_chann_map);
    le_adv_set_param(GAP_PARAM_ADV_FILTER_POLICY, sizeof(adv_filter_policy), &adv_filter_policy);
    le_adv_set_param(GAP_PARAM_ADV_INTERVAL_MIN, sizeof(adv_int_min), &adv_int_min);
    le_adv_set_param(GAP_PARAM_ADV_INTERVAL_MAX, sizeof(adv_int_max), &adv_int_max);
    gap_sched_adv_type_loaded = GAP_SCHED_ADV_TYPE_NONCONN_IND;
    gap_sched_scan_rsp_load();
    /* The controller now holds the background parameters: the first interwave scan
     * must load its own, also on a node that never scans in the background. */
    gap_scheduler.interwave_scan_modify = true;
}

void gap_sched_cfg(void)
{
    gap_scheduler.task_num = GAP_SCHED_TASK_NUM;
    gap_sched_init_gap_params();
}

/* ---- start and stop ---- */

void gap_sched_init(void)
{
    if (gap_scheduler.task != NULL)
    {
        /* Started before: a new pool and timer would leak the ones in use. */
        printe("gap_sched_init: fail, already started");
        return;
    }
    le_vendor_modify_bt_le_fw_policy(GAP_SCHED_FW_POLICY_MASK, GAP_SCHED_FW_POLICY_VALUE);
    gap_scheduler.timer = plt_timer_create("gst", 1000, false, 0, gap_sched_timer_cb);
    if (gap_scheduler.timer == NULL)
    {
        printe("gap_sched_init: fail, timer create failed");
    }
    if (gap_scheduler.task_num == 0)
    {
        /* Not configured: a current record is always needed. */
        gap_scheduler.task_num = GAP_SCHED_TASK_NUM;
    }
    gap_scheduler.task = (gap_sched_task_p)plt_zalloc(
        sizeof(gap_sched_task_t) * gap_scheduler.task_num, RAM_TYPE_DATA_ON);
    if (gap_scheduler.task == NULL)
    {
        /* Inert until a later start succeeds, which creates its own timer. */
        printe("gap_sched_init: fail, no memory for %d tasks", gap_scheduler.task_num);
        if (gap_scheduler.timer != NULL)
        {
            plt_timer_delete(gap_scheduler.timer, 0);
            gap_scheduler.timer = NULL;
        }
        return;
    }
    memset(&gap_scheduler.task_queue_free, 0, sizeof(plt_list_t));
    memset(&gap_scheduler.task_queue_adv, 0, sizeof(plt_list_t));
    memset(&gap_scheduler.task_queue_adv1, 0, sizeof(plt_list_t));
    for (uint8_t i = 0; i < gap_scheduler.task_num; i++)
    {
        plt_list_push(&gap_scheduler.task_queue_free, &gap_scheduler.task[i]);
    }
    gap_scheduler.ptask_cur = (gap_sched_task_p)plt_list_pop(&gap_scheduler.task_queue_free);
    gap_scheduler.ptask_cur->type = GAP_SCHED_TYPE_IDLE;
    memset(&gap_scheduler.state, 0, sizeof(gap_scheduler.state));
    gap_scheduler.adv_count = 0;
    gap_sched_mesh_started = false;
    gap_sched_run(GAP_SCHED_RUN_TYPE_UNKNOWN);
}

void gap_sched_deinit(void)
{
    gap_sched_disc_cb_free();
    if (gap_scheduler.task != NULL)
    {
        plt_free(gap_scheduler.task, RAM_TYPE_DATA_ON);
    }
    if (gap_scheduler.timer != NULL)
    {
        plt_timer_delete(gap_scheduler.timer, 0);
    }
    memset(&gap_scheduler, 0, sizeof(gap_scheduler));
}
