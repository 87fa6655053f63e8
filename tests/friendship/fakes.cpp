#include "fakes.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "friendship_fn.h"
#include "friendship_lpn.h"
#include "host_rtos.h"
#include "mesh_flash.h"
#include "mesh_inner_msg.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_proxy_ctx.h"
#include "mesh_rpl.h"

namespace fakes {

State state;

namespace {

enum class TaskState { Free, Out, Busy, Held };

struct Task {
    TaskState st = TaskState::Free;
    host_rtos::EventId completion = 0;
    bool in_window = false;
    size_t window = 0; /* index in state.windows while in_window */
};

struct Pool {
    std::unique_ptr<gap_sched_task_t[]> tasks;
    std::vector<Task> info;
    size_t count = 0;
};

Pool pool;

uint64_t now_ms()
{
    return host_rtos::now() / host_rtos::ms(1);
}

size_t task_index(void *pbuffer)
{
    for (size_t i = 0; i < pool.count; ++i) {
        if (pbuffer == pool.tasks[i].adv_data)
            return i;
    }
    state.violations.push_back("a buffer that is no scheduler task's was handed over");
    return pool.count;
}

/* Like the scheduler after the last advertisement or the end of the window: the task
 * is given back and its owner told. */
void complete(size_t i)
{
    Task &t = pool.info[i];
    if (t.st != TaskState::Busy)
        return;
    gap_sched_task_t &task = pool.tasks[i];
    if (t.in_window) {
        state.windows[t.window].close_ms = now_ms();
        t.in_window = false;
    }
    t.st = TaskState::Free;
    t.completion = 0;
    if (task.pf_cb != nullptr)
        task.pf_cb(task.cb_params, MESH_MSG_SEND_STAT_SENT, task.cb_data);
}

}  // namespace

void reset(size_t task_num)
{
    state = State();
    pool.tasks.reset(new gap_sched_task_t[task_num]());
    pool.info.assign(task_num, Task());
    pool.count = task_num;
}

size_t free_task_count()
{
    return size_t(std::count_if(pool.info.begin(), pool.info.end(),
                                [](const Task &t) { return t.st == TaskState::Free; }));
}

size_t busy_task_count()
{
    return size_t(std::count_if(pool.info.begin(), pool.info.end(),
                                [](const Task &t) { return t.st == TaskState::Busy; }));
}

void drop_tasks()
{
    for (Task &t : pool.info) {
        if (t.st == TaskState::Busy) {
            if (t.completion != 0)
                host_rtos::cancel(t.completion);
            t = Task();
        }
    }
}

void hold_tasks(size_t n)
{
    for (Task &t : pool.info) {
        if (n > 0 && t.st == TaskState::Free) {
            t.st = TaskState::Held;
            --n;
        }
    }
}

void release_held_tasks()
{
    for (Task &t : pool.info) {
        if (t.st == TaskState::Held)
            t.st = TaskState::Free;
    }
}

bool listening()
{
    bool lpn_task = false;
    for (size_t i = 0; i < pool.count; ++i) {
        if (pool.info[i].st == TaskState::Busy && pool.tasks[i].type == GAP_SCHED_TYPE_LPN_ADV) {
            lpn_task = true;
            if (pool.info[i].in_window)
                return true;
        }
    }
    return state.bg_scan && !lpn_task;
}

std::vector<Sent> sent_with(int opcode)
{
    std::vector<Sent> out;
    for (const Sent &s : state.sent) {
        if (s.opcode() == opcode)
            out.push_back(s);
    }
    return out;
}

size_t count_sent(int opcode)
{
    return sent_with(opcode).size();
}

Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace fakes

using fakes::state;

extern "C" {

/* ---- GAP scheduler ---- */

void *gap_sched_task_get(void)
{
    for (size_t i = 0; i < fakes::pool.count; ++i) {
        if (fakes::pool.info[i].st == fakes::TaskState::Free) {
            fakes::pool.info[i] = fakes::Task();
            fakes::pool.info[i].st = fakes::TaskState::Out;
            gap_sched_task_t &task = fakes::pool.tasks[i];
            std::memset(&task, 0, sizeof(task));
            task.type = GAP_SCHED_TYPE_ADV;
            task.adv_type = GAP_SCHED_ADV_TYPE_NONCONN_IND;
            return task.adv_data;
        }
    }
    return nullptr;
}

void gap_sched_task_free(void *pbuffer)
{
    size_t i = fakes::task_index(pbuffer);
    if (i < fakes::pool.count) {
        if (fakes::pool.info[i].st != fakes::TaskState::Out)
            state.violations.push_back("a task given back that was not taken");
        fakes::pool.info[i].st = fakes::TaskState::Free;
    }
}

void gap_sched_quit(gap_sched_task_t *ptask)
{
    (void)ptask; /* like the scheduler: the argument is not used */
    state.quits.push_back(fakes::now_ms());
    for (size_t i = 0; i < fakes::pool.count; ++i) {
        fakes::Task &t = fakes::pool.info[i];
        if (t.st == fakes::TaskState::Busy && t.in_window) {
            host_rtos::cancel(t.completion);
            state.windows[t.window].quit = true;
            fakes::complete(i);
            return;
        }
    }
}

void gap_sched_cfg(void) {}

bool gap_sched_params_set(gap_sched_params_type_t param_type, void *pvalue, uint16_t len)
{
    if (param_type == GAP_SCHED_PARAMS_BG_SCAN && pvalue != nullptr && len == 1)
        state.bg_scan = *static_cast<uint8_t *>(pvalue) != 0;
    return true;
}

/* ---- network layer: takes the task over ---- */

mesh_msg_send_cause_t net_send(mesh_msg_p pmesh_msg)
{
    size_t i = fakes::task_index(pmesh_msg->pbuffer);
    fakes::Sent s;
    const uint64_t now = fakes::now_ms();
    if (i < fakes::pool.count) {
        if (fakes::pool.info[i].st != fakes::TaskState::Out)
            state.violations.push_back("net_send with a task that was not taken");
        const gap_sched_task_t &task = fakes::pool.tasks[i];
        if (size_t(pmesh_msg->msg_offset) + pmesh_msg->msg_len > sizeof(task.adv_data))
            state.violations.push_back("net_send with a PDU beyond the task's buffer");
        if (pmesh_msg->msg_offset != TRANS_PDU_OFFSET)
            state.violations.push_back("net_send with the PDU elsewhere than TRANS_PDU_OFFSET");
        s.type = task.type;
        s.idle_time = task.idle_time;
        s.scan_time = task.scan_time;
        s.task_cb = task.pf_cb != nullptr;
    }
    if (pmesh_msg->net_trans_count != MESH_MSG_RESERVED_NET_TRANS_COUNT)
        state.violations.push_back("net_send with a record not made by mesh_msg_cfg");
    s.pdu.assign(pmesh_msg->pbuffer + pmesh_msg->msg_offset,
                 pmesh_msg->pbuffer + pmesh_msg->msg_offset + pmesh_msg->msg_len);
    s.src = pmesh_msg->src;
    s.dst = pmesh_msg->dst;
    s.seq = pmesh_msg->seq;
    s.iv_index = pmesh_msg->iv_index;
    s.ttl = pmesh_msg->ttl;
    s.ctl = pmesh_msg->ctl;
    s.net_key_index = pmesh_msg->net_key_index;
    s.time_ms = now;
    s.air_ms = s.type == GAP_SCHED_TYPE_LPN_ADV ? now : now + s.idle_time;
    state.sent.push_back(s);
    if (i >= fakes::pool.count)
        return state.net_send_result;
    if (state.net_send_result != MESH_MSG_SEND_CAUSE_SUCCESS) {
        fakes::pool.info[i].st = fakes::TaskState::Free;
        return state.net_send_result;
    }
    fakes::Task &t = fakes::pool.info[i];
    t.st = fakes::TaskState::Busy;
    const gap_sched_task_t &task = fakes::pool.tasks[i];
    if (task.type == GAP_SCHED_TYPE_LPN_ADV) {
        const uint64_t open = now + task.idle_time;
        const uint64_t close = open + task.scan_time;
        host_rtos::schedule_at(host_rtos::ms(open), [i, open, close]() {
            fakes::Task &tt = fakes::pool.info[i];
            if (tt.st != fakes::TaskState::Busy)
                return;
            tt.in_window = true;
            tt.window = state.windows.size();
            state.windows.push_back(fakes::Window{open, close, false});
        });
        t.completion = host_rtos::schedule_at(host_rtos::ms(close), [i]() { fakes::complete(i); });
    } else {
        t.completion =
            host_rtos::schedule_at(host_rtos::ms(now + task.idle_time),
                                   [i]() { fakes::complete(i); });
    }
    return MESH_MSG_SEND_CAUSE_SUCCESS;
}

void nmc_init(void) {}
void nmc_clear(void) {}

/* ---- access layer, heartbeat, ping ---- */

void access_dispatch(mesh_msg_p pmesh_msg)
{
    fakes::Delivered d;
    d.payload.assign(pmesh_msg->pbuffer + pmesh_msg->msg_offset,
                     pmesh_msg->pbuffer + pmesh_msg->msg_offset + pmesh_msg->msg_len);
    d.src = pmesh_msg->src;
    d.dst = pmesh_msg->dst;
    d.seq = pmesh_msg->seq;
    d.net_key_index = pmesh_msg->net_key_index;
    state.delivered.push_back(d);
}

bool hb_handle_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

bool trans_handle_ping_pong_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

bool hb_receive_filter(uint16_t src, uint16_t dst)
{
    (void)src;
    (void)dst;
    return false;
}

void hb_msg_send(hb_trigger_type_t trigger)
{
    state.hb_triggers.push_back(trigger);
}

bool cfg_server_reg(void)
{
    return true;
}

/* ---- replay list ---- */

mesh_rpl_t mesh_rpl;

bool rpl_init(uint16_t entry_num)
{
    (void)entry_num;
    return true;
}

void rpl_reset(void)
{
    state.rpl.clear();
}

void rpl_clear(void)
{
    state.rpl.clear();
}

int32_t rpl_check(uint32_t iv_index, uint16_t src, uint32_t seq, bool update)
{
    auto it = state.rpl.find(src);
    if (it != state.rpl.end() &&
        (iv_index < it->second.first || (iv_index == it->second.first && seq <= it->second.second)))
        return -1;
    if (update)
        state.rpl[src] = {iv_index, seq};
    return 0;
}

/* ---- mesh task: a posted message is handled at the same virtual time ---- */

bool mesh_inner_msg_send(mesh_inner_msg_t *pmsg)
{
    if (state.inner_msg_refuse > 0) {
        --state.inner_msg_refuse;
        return false;
    }
    mesh_inner_msg_t msg = *pmsg;
    host_rtos::schedule_after(0, [msg]() {
        switch (msg.type) {
        case MESH_TRANS_TRX_TIMEOUT:
            trans_handle_timeout(uint8_t(msg.sub_type), msg.pbuf);
            break;
        case MESH_FN_TIMEOUT:
            ++state.fn_timeouts;
            fn_handle_timeout(msg.pbuf);
            break;
        case MESH_LPN_TIMEOUT:
            ++state.lpn_timeouts;
            lpn_handle_timeout(msg.pbuf);
            break;
        case MESH_IV_TIMEOUT:
            iv_index_handle_timeout();
            break;
        default:
            break;
        }
    });
    return true;
}

/* ---- storage, proxy, beacons, service advertising, provisioning ---- */

bool mesh_flash_store(flash_params_type_t param_type, void *param)
{
    (void)param_type;
    (void)param;
    return true;
}

bool mesh_flash_restore(void)
{
    return false;
}

void mesh_flash_clear(void) {}

bool proxy_ctx_init(uint8_t ctx_num)
{
    (void)ctx_num;
    return true;
}

void beacon_start(void) {}
void beacon_stop(void) {}
void beacon_snb_send_via_proxy(void) {}
void mesh_service_adv_start(void) {}
void mesh_service_adv_stop(void) {}
void prov_init(void) {}

}  // extern "C"
