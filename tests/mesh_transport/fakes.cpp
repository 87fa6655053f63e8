#include "fakes.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "host_rtos.h"
#include "mesh_access.h"
#include "mesh_flash.h"
#include "mesh_inner_msg.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_proxy_ctx.h"
#include "mesh_rpl.h"
#include "mesh_transport_links.h"

namespace fakes {

State state;
void (*model_send_hook)(mesh_msg_send_stat_t stat, uint32_t access_opcode) = nullptr;

namespace {

enum class TaskState { Free, Out, OnAir, Held };

struct Pool {
    std::unique_ptr<gap_sched_task_t[]> tasks;
    std::vector<TaskState> states;
    std::deque<size_t> on_air; /* indexes, oldest first */
    size_t count = 0;
};

Pool pool;

size_t task_index(void *pbuffer)
{
    for (size_t i = 0; i < pool.count; ++i) {
        if (pbuffer == pool.tasks[i].adv_data)
            return i;
    }
    state.violations.push_back("a buffer that is no scheduler task's was handed over");
    return pool.count;
}

Delivered describe(const mesh_msg_t *pmsg)
{
    Delivered d;
    if (pmsg->pbuffer != nullptr)
        d.payload.assign(pmsg->pbuffer + pmsg->msg_offset,
                         pmsg->pbuffer + pmsg->msg_offset + pmsg->msg_len);
    d.src = pmsg->src;
    d.dst = pmsg->dst;
    d.seq = pmsg->seq;
    d.iv_index = pmsg->iv_index;
    d.ttl = pmsg->ttl;
    d.akf = pmsg->akf;
    d.aid = pmsg->aid;
    d.szmic = pmsg->szmic;
    d.trans_opcode = pmsg->trans_opcode;
    d.app_key_index = pmsg->app_key_index;
    d.net_key_index = pmsg->net_key_index;
    return d;
}

}  // namespace

void reset(size_t task_num)
{
    state = State();
    model_send_hook = nullptr;
    pool.tasks.reset(new gap_sched_task_t[task_num]());
    pool.states.assign(task_num, TaskState::Free);
    pool.on_air.clear();
    pool.count = task_num;
}

size_t free_task_count()
{
    return size_t(std::count(pool.states.begin(), pool.states.end(), TaskState::Free));
}

size_t on_air_count()
{
    return pool.on_air.size();
}

size_t complete_tasks(size_t n)
{
    size_t done = 0;
    while (!pool.on_air.empty() && (n == 0 || done < n)) {
        size_t i = pool.on_air.front();
        pool.on_air.pop_front();
        gap_sched_task_t &task = pool.tasks[i];
        gap_sched_send_cb_pf pf_cb = task.pf_cb;
        void *params = task.cb_params;
        uint32_t data = task.cb_data;
        /* Like the scheduler: the task is done (given back) and its owner told. */
        pool.states[i] = TaskState::Free;
        if (pf_cb != nullptr)
            pf_cb(params, MESH_MSG_SEND_STAT_SENT, data);
        ++done;
    }
    return done;
}

void drop_tasks()
{
    for (size_t i : pool.on_air)
        pool.states[i] = TaskState::Free;
    pool.on_air.clear();
}

void hold_tasks(size_t n)
{
    for (size_t i = 0; i < pool.count && n > 0; ++i) {
        if (pool.states[i] == TaskState::Free) {
            pool.states[i] = TaskState::Held;
            --n;
        }
    }
}

void release_held_tasks()
{
    for (TaskState &s : pool.states) {
        if (s == TaskState::Held)
            s = TaskState::Free;
    }
}

void model_send_cb(struct _mesh_model_info_t *pmodel_info, mesh_msg_send_stat_t stat,
                   uint32_t access_opcode)
{
    (void)pmodel_info;
    state.model_outcomes.emplace_back(stat, access_opcode);
    if (model_send_hook != nullptr)
        model_send_hook(stat, access_opcode);
}

Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

std::string to_hex(const Bytes &bytes)
{
    return to_hex(bytes.data(), bytes.size());
}

}  // namespace fakes

using fakes::state;

extern "C" {

/* ---- GAP scheduler task pool ---- */

void *gap_sched_task_get(void)
{
    for (size_t i = 0; i < fakes::pool.count; ++i) {
        if (fakes::pool.states[i] == fakes::TaskState::Free) {
            fakes::pool.states[i] = fakes::TaskState::Out;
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
        if (fakes::pool.states[i] != fakes::TaskState::Out)
            state.violations.push_back("a task given back that was not taken");
        fakes::pool.states[i] = fakes::TaskState::Free;
    }
}

void gap_sched_cfg(void) {}

bool gap_sched_params_set(gap_sched_params_type_t param_type, void *pvalue, uint16_t len)
{
    (void)param_type;
    (void)pvalue;
    (void)len;
    return true;
}

/* ---- network layer: takes the task over ---- */

mesh_msg_send_cause_t net_send(mesh_msg_p pmesh_msg)
{
    size_t i = fakes::task_index(pmesh_msg->pbuffer);
    fakes::Sent s;
    if (i < fakes::pool.count) {
        if (fakes::pool.states[i] != fakes::TaskState::Out)
            state.violations.push_back("net_send with a task that was not taken");
        const gap_sched_task_t &task = fakes::pool.tasks[i];
        if (size_t(pmesh_msg->msg_offset) + pmesh_msg->msg_len > sizeof(task.adv_data))
            state.violations.push_back("net_send with a PDU beyond the task's buffer");
        s.idle_time = task.idle_time;
        s.task_cb = task.pf_cb != nullptr;
    }
    s.pdu.assign(pmesh_msg->pbuffer + pmesh_msg->msg_offset,
                 pmesh_msg->pbuffer + pmesh_msg->msg_offset + pmesh_msg->msg_len);
    s.msg_offset = pmesh_msg->msg_offset;
    s.src = pmesh_msg->src;
    s.dst = pmesh_msg->dst;
    s.seq = pmesh_msg->seq;
    s.iv_index = pmesh_msg->iv_index;
    s.ttl = pmesh_msg->ttl;
    s.ctl = pmesh_msg->ctl;
    s.net_key_index = pmesh_msg->net_key_index;
    s.net_trans_count = pmesh_msg->net_trans_count;
    s.net_trans_steps = pmesh_msg->net_trans_steps;
    s.delay_time = pmesh_msg->delay_time;
    s.time_ms = host_rtos::now() / host_rtos::ms(1);
    state.sent.push_back(s);
    if (i < fakes::pool.count) {
        if (state.net_send_result == MESH_MSG_SEND_CAUSE_SUCCESS) {
            fakes::pool.states[i] = fakes::TaskState::OnAir;
            fakes::pool.on_air.push_back(i);
        }
        else {
            fakes::pool.states[i] = fakes::TaskState::Free;
        }
    }
    return state.net_send_result;
}

void nmc_init(void) {}
void nmc_clear(void) {}

/* ---- access layer, heartbeat, ping ---- */

void access_dispatch(mesh_msg_p pmesh_msg)
{
    state.delivered.push_back(fakes::describe(pmesh_msg));
}

bool hb_handle_msg(mesh_msg_p pmesh_msg)
{
    state.control.emplace_back("hb", fakes::describe(pmesh_msg));
    return state.hb_consumes;
}

bool trans_handle_ping_pong_msg(mesh_msg_p pmesh_msg)
{
    state.control.emplace_back("ping", fakes::describe(pmesh_msg));
    return state.ping_consumes;
}

bool hb_receive_filter(uint16_t src, uint16_t dst)
{
    return std::find(state.hb_filter.begin(), state.hb_filter.end(), std::make_pair(src, dst)) !=
           state.hb_filter.end();
}

void hb_msg_send(hb_trigger_type_t trigger)
{
    (void)trigger;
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
    int32_t result = 0;
    if (state.rpl_forced) {
        result = state.rpl_forced_result;
    }
    else {
        auto it = state.rpl.find(src);
        if (it != state.rpl.end() &&
            (iv_index < it->second.first || (iv_index == it->second.first && seq <= it->second.second)))
            result = -1;
        else if (update)
            state.rpl[src] = {iv_index, seq};
    }
    state.rpl_calls.push_back({iv_index, src, seq, update, result});
    return result;
}

/* ---- friend and low power roles ---- */

bool fn_cache_check(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return state.fn_cache_check_result;
}

bool fn_cache(mesh_msg_p pmesh_msg)
{
    state.fn_cached.push_back(fakes::describe(pmesh_msg));
    return true;
}

bool fn_handle_msg(mesh_msg_p pmesh_msg)
{
    state.control.emplace_back("fn", fakes::describe(pmesh_msg));
    return state.fn_consumes;
}

void lpn_handle_cache_pkt(uint16_t frnd_key_index)
{
    state.lpn_cache_pkt.push_back(frnd_key_index);
}

bool lpn_handle_msg(mesh_msg_p pmesh_msg)
{
    state.control.emplace_back("lpn", fakes::describe(pmesh_msg));
    return state.lpn_consumes;
}

uint16_t lpn_frnd_key_get(uint16_t master_key_index)
{
    auto it = state.lpn_frnd_key.find(master_key_index);
    return it != state.lpn_frnd_key.end() ? it->second : mesh_node.net_key_num;
}

void fn_handle_iv_index_update(void) {}
void fn_frnd_key_refresh(uint16_t master_key_index)
{
    (void)master_key_index;
}
void lpn_frnd_key_refresh(uint16_t master_key_index)
{
    (void)master_key_index;
}

/* ---- mesh task: a posted message is handled at the same virtual time ---- */

bool mesh_inner_msg_send(mesh_inner_msg_t *pmsg)
{
    if (state.inner_msg_refuse > 0) {
        --state.inner_msg_refuse;
        ++state.inner_msg_refused;
        return false;
    }
    mesh_inner_msg_t msg = *pmsg;
    host_rtos::schedule_after(0, [msg]() {
        if (msg.type == MESH_TRANS_TRX_TIMEOUT) {
            ++state.trans_timeouts;
            trans_handle_timeout(uint8_t(msg.sub_type), msg.pbuf);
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
