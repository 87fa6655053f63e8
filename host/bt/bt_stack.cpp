/*
 * Simulated host stack: shared state, the extension hook and upward delivery, the
 * application's callbacks and queue, the link table, GAP parameters and buffers.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "bluetooth/gap/upperstack_config.h"
#include "bt_internal.h"
#include "host_bt.h"
#include "host_bt_radio.h"
#include "platform/trace.h"
#include "sim_bus.h"

/* ---- State shared with device code ---- */

extern "C" {
T_GAP_DEV_STATE gap_device_state;
T_LE_LINK gap_link_table[GAP_MAX_LINKS];
P_FUN_LE_APP_CB gap_app_cb;
P_FUN_GAP_APP_CB gap_common_app_cb;
uint8_t gap_link_credits = 8;
uint16_t gap_param_ds_pool_id = 1;
uint16_t gap_param_ds_data_offset = 12;
}

namespace host_bt {
namespace {

/* Data-send pool of the stack and the header room it leaves before a payload. */
constexpr uint16_t DS_POOL_ID = 1;
constexpr uint16_t DS_DATA_OFFSET = 12;
constexpr uint8_t LINK_CREDITS = 8;
static_assert(DS_POOL_ID == 1 && DS_DATA_OFFSET == 12 && LINK_CREDITS == 8,
              "initial values of the shared words above");
constexpr uint16_t DEFAULT_ATT_MTU = 23;
constexpr uint16_t FIRST_LINK_ID = 0x0010;
/* HCI reason of a disconnection the local host asked for. */
constexpr uint8_t HCI_LOCAL_HOST_TERMINATED = HCI_ERR_LOCAL_HOST_TERMINATED;

struct Stack {
    P_FUN_GAP_EXTEND_CB extend_cb = nullptr;
    std::vector<uint16_t> client_seen;
    std::map<uint16_t, std::function<void(T_BTIF_UP_MSG *)>> client_handlers;
    std::vector<T_BTIF_UP_MSG *> held;
    std::function<bool(const T_IO_MSG &)> app_sink;
    std::vector<T_IO_MSG> app_msgs;
    std::map<uint16_t, std::vector<uint8_t>> params;
    std::set<void *> buffers;
    unsigned buffer_failures = 0;
    std::vector<uint16_t> disconn_cfms;
    uint16_t next_link_id = FIRST_LINK_ID;
};

Stack &stk()
{
    static Stack s;
    return s;
}

void free_held()
{
    for (T_BTIF_UP_MSG *m : stk().held)
        std::free(m);
    stk().held.clear();
}

void log_stack(const char *fmt, const char *func, unsigned value)
{
    log_direct(COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_DIRECT, MODULE_GAP, LEVEL_ERROR), fmt, func,
               value);
}

}  // namespace

void deliver_now(uint16_t command, const void *payload, size_t payload_len)
{
    const size_t size =
        std::max(sizeof(T_BTIF_UP_MSG), offsetof(T_BTIF_UP_MSG, p) + payload_len);
    T_BTIF_UP_MSG *msg = static_cast<T_BTIF_UP_MSG *>(std::calloc(1, size));
    if (msg == nullptr)
        std::abort();
    msg->command = command;
    if (payload_len > 0)
        std::memcpy(&msg->p, payload, payload_len);

    bool release = true;
    bool consumed = false;
    if (stk().extend_cb != nullptr)
        consumed = stk().extend_cb(msg, &release);
    if (!consumed)
        client_handle_btif_msg(msg);
    if (release)
        std::free(msg);
    else
        stk().held.push_back(msg);
}

void deliver(uint16_t command, const void *payload, size_t payload_len)
{
    deliver_now(command, payload, payload_len);
}

const std::vector<uint16_t> &client_handled()
{
    return stk().client_seen;
}

void set_client_handler(uint16_t command, std::function<void(T_BTIF_UP_MSG *)> handler)
{
    stk().client_handlers[command] = std::move(handler);
}

size_t held_messages()
{
    return stk().held.size();
}

void set_app_msg_sink(std::function<bool(const T_IO_MSG &)> sink)
{
    stk().app_sink = std::move(sink);
}

const std::vector<T_IO_MSG> &app_msgs()
{
    return stk().app_msgs;
}

void clear_app_msgs()
{
    stk().app_msgs.clear();
}

uint8_t link_create(uint8_t state, uint8_t role, const uint8_t *remote_bd, uint8_t remote_bd_type)
{
    for (uint8_t i = 0; i < GAP_MAX_LINKS; ++i) {
        T_LE_LINK &link = gap_link_table[i];
        if (link.is_used)
            continue;
        std::memset(&link, 0, sizeof(link));
        link.is_used = true;
        link.conn_id = i;
        link.link_id = stk().next_link_id++;
        link.conn_state = state;
        link.role = role;
        if (remote_bd != nullptr)
            std::memcpy(link.remote_bd, remote_bd, GAP_BD_ADDR_LEN);
        link.remote_bd_type = remote_bd_type;
        link.mtu_size = DEFAULT_ATT_MTU;
        link.conn_interval = 0x0018;
        link.conn_supervision_timeout = 0x01F4;
        if (state == GAP_CONN_STATE_CONNECTED)
            gap_send_conn_state_msg(i, state, 0);
        return i;
    }
    return 0xFF;
}

void link_remote_disconnect(uint8_t conn_id, uint16_t reason)
{
    if (conn_id >= GAP_MAX_LINKS || !gap_link_table[conn_id].is_used)
        return;
    T_BTIF_LE_DISCONN_IND ind{gap_link_table[conn_id].link_id, reason};
    post_event(BTIF_MSG_LE_DISCONN_IND, bytes_of(ind));
}

const std::vector<uint16_t> &disconn_cfms()
{
    return stk().disconn_cfms;
}

size_t buffers_outstanding()
{
    return stk().buffers.size();
}

void buffer_fail_next(unsigned count)
{
    stk().buffer_failures += count;
}

void *buffer_alloc(size_t len)
{
    void *p = std::calloc(1, len ? len : 1);
    if (p == nullptr)
        std::abort();
    stk().buffers.insert(p);
    return p;
}

void stack_reset()
{
    Stack &s = stk();
    free_held();
    for (void *p : s.buffers)
        std::free(p);
    s = Stack();
    std::memset(&gap_device_state, 0, sizeof(gap_device_state));
    std::memset(gap_link_table, 0, sizeof(gap_link_table));
    gap_app_cb = nullptr;
    gap_common_app_cb = nullptr;
    gap_link_credits = LINK_CREDITS;
    gap_param_ds_pool_id = DS_POOL_ID;
    gap_param_ds_data_offset = DS_DATA_OFFSET;
}

void reset()
{
    controller_reset();
    radio::reset();
    ext_reset();
    conn_reset();
    stack_reset();
    bond_reset();
    gatt_reset();
}

}  // namespace host_bt

/* ---- Stack interface ---- */

using host_bt::stk;

extern "C" {

void gap_register_extend_cb(P_FUN_GAP_EXTEND_CB ext_cb)
{
    stk().extend_cb = ext_cb;
}

void client_handle_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    stk().client_seen.push_back(p_msg->command);
    switch (p_msg->command) {
    case BTIF_MSG_LE_DISCONN_RSP: {
        /* Remember why the link goes down; the link is completed afterwards. */
        T_LE_LINK *link = le_link_find_by_link_id(p_msg->p.le_disconn_rsp.link_id);
        if (link != nullptr && p_msg->p.le_disconn_rsp.cause == 0)
            link->disc_cause = p_msg->p.le_disconn_rsp.reason;
        break;
    }
    case BTIF_MSG_LE_DISCONN_IND: {
        T_LE_LINK *link = le_link_find_by_link_id(p_msg->p.le_disconn_ind.link_id);
        if (link != nullptr)
            link->disc_cause = p_msg->p.le_disconn_ind.cause;
        break;
    }
    default:
        break;
    }
    auto it = stk().client_handlers.find(p_msg->command);
    if (it != stk().client_handlers.end())
        it->second(p_msg);
}

void le_register_app_cb(P_FUN_LE_APP_CB app_callback)
{
    gap_app_cb = app_callback;
}

void gap_register_app_cb(P_FUN_GAP_APP_CB app_callback)
{
    gap_common_app_cb = app_callback;
}

bool gap_send_msg_to_app(T_IO_MSG *p_msg)
{
    if (p_msg == nullptr)
        return false;
    if (stk().app_sink)
        return stk().app_sink(*p_msg);
    stk().app_msgs.push_back(*p_msg);
    return true;
}

void gap_send_dev_state(uint16_t cause)
{
    T_GAP_DEV_STATE_CHANGE change;
    change.new_state = gap_device_state;
    change.reserved = 0;
    change.cause = cause;
    T_IO_MSG msg;
    msg.type = IO_MSG_TYPE_BT_STATUS;
    msg.subtype = GAP_MSG_LE_DEV_STATE_CHANGE;
    msg.u.buf = nullptr;
    std::memcpy(&msg.u.param, &change, sizeof(change));
    gap_send_msg_to_app(&msg);
}

void gap_send_conn_state_msg(uint8_t conn_id, uint8_t new_state, uint16_t disc_cause)
{
    T_GAP_CONN_STATE_CHANGE change{conn_id, new_state, disc_cause};
    T_IO_MSG msg;
    msg.type = IO_MSG_TYPE_BT_STATUS;
    msg.subtype = GAP_MSG_LE_CONN_STATE_CHANGE;
    msg.u.buf = nullptr;
    std::memcpy(&msg.u.param, &change, sizeof(change));
    gap_send_msg_to_app(&msg);
}

bool le_link_check_conn_id_internal(const char *p_func_name, uint8_t conn_id)
{
    if (conn_id < GAP_MAX_LINKS && gap_link_table[conn_id].is_used &&
        gap_link_table[conn_id].conn_state == GAP_CONN_STATE_CONNECTED)
        return true;
    host_bt::log_stack("%s: invalid conn_id %d", p_func_name != nullptr ? p_func_name : "?",
                       conn_id);
    return false;
}

T_LE_LINK *le_link_find_by_link_id(uint16_t link_id)
{
    for (T_LE_LINK &link : gap_link_table) {
        if (link.is_used && link.link_id == link_id)
            return &link;
    }
    return nullptr;
}

void le_link_release(T_LE_LINK *p_link)
{
    if (p_link == nullptr)
        return;
    const uint8_t conn_id = p_link->conn_id;
    std::memset(p_link, 0, sizeof(*p_link));
    p_link->conn_id = conn_id;
}

uint8_t le_get_active_link_num(void)
{
    uint8_t n = 0;
    for (const T_LE_LINK &link : gap_link_table) {
        if (link.is_used && link.conn_state == GAP_CONN_STATE_CONNECTED)
            ++n;
    }
    return n;
}

bool le_get_conn_addr(uint8_t conn_id, uint8_t *bd_addr, uint8_t *bd_type)
{
    if (conn_id >= GAP_MAX_LINKS || !gap_link_table[conn_id].is_used || bd_addr == nullptr ||
        bd_type == nullptr)
        return false;
    std::memcpy(bd_addr, gap_link_table[conn_id].remote_bd, GAP_BD_ADDR_LEN);
    *bd_type = gap_link_table[conn_id].remote_bd_type;
    return true;
}

bool le_get_conn_info(uint8_t conn_id, T_GAP_CONN_INFO *p_conn_info)
{
    if (conn_id >= GAP_MAX_LINKS || !gap_link_table[conn_id].is_used || p_conn_info == nullptr)
        return false;
    const T_LE_LINK &link = gap_link_table[conn_id];
    p_conn_info->conn_state = link.conn_state;
    p_conn_info->role = link.role;
    std::memcpy(p_conn_info->remote_bd, link.remote_bd, GAP_BD_ADDR_LEN);
    p_conn_info->remote_bd_type = link.remote_bd_type;
    p_conn_info->conn_interval = link.conn_interval;
    p_conn_info->conn_latency = link.conn_latency;
    p_conn_info->conn_supervision_timeout = link.conn_supervision_timeout;
    return true;
}

T_GAP_CAUSE le_disconnect(uint8_t conn_id)
{
    if (!le_link_check_conn_id_internal(__func__, conn_id))
        return GAP_CAUSE_NON_CONN;
    T_LE_LINK &link = gap_link_table[conn_id];
    host_bt::Request req{BTIF_MSG_LE_DISCONN_RSP, 0, {}};
    const uint16_t link_id = link.link_id;
    const bool queued = host_bt::submit(req, [link_id](const host_bt::Request &, uint16_t cause) {
        /* The link layer ends the connection: its channels go down, the peer hears it. */
        if (cause == 0)
            host_bt::conn_local_disconnect(link_id, host_bt::HCI_LOCAL_HOST_TERMINATED);
        T_BTIF_LE_DISCONN_RSP rsp{link_id, cause, host_bt::HCI_LOCAL_HOST_TERMINATED};
        return host_bt::bytes_of(rsp);
    });
    if (!queued)
        return GAP_CAUSE_SEND_REQ_FAILED;
    link.conn_state = GAP_CONN_STATE_DISCONNECTING;
    gap_send_conn_state_msg(conn_id, GAP_CONN_STATE_DISCONNECTING, 0);
    return GAP_CAUSE_SUCCESS;
}

bool btif_le_disconn_cfm(uint16_t link_id)
{
    stk().disconn_cfms.push_back(link_id);
    return true;
}

void *btif_buffer_get(uint16_t pool_id, uint16_t len, uint16_t offset)
{
    (void)pool_id;
    if (stk().buffer_failures > 0) {
        --stk().buffer_failures;
        return nullptr;
    }
    return host_bt::buffer_alloc(static_cast<size_t>(len) + offset);
}

void btif_buffer_put(void *p_buf)
{
    auto it = stk().buffers.find(p_buf);
    if (it == stk().buffers.end()) {
        /* Not a stack buffer: a fault in the caller, caught loudly in the host build. */
        std::abort();
    }
    stk().buffers.erase(it);
    std::free(p_buf);
}

void le_load_upper_stack_efuse(T_OTP_UPPERSTACK *p_otp)
{
    if (p_otp != nullptr)
        sim_bus::peek(OTP_UPPER_BASE, p_otp, sizeof(*p_otp));
}

T_GAP_CAUSE le_set_gap_param(T_GAP_PARAM_TYPE param, uint8_t len, void *p_value)
{
    if (p_value == nullptr && len > 0)
        return GAP_CAUSE_INVALID_PARAM;
    switch (param) {
    case GAP_PARAM_DEVICE_NAME:
    case GAP_PARAM_APPEARANCE: {
        const uint8_t *p = static_cast<const uint8_t *>(p_value);
        if (param == GAP_PARAM_APPEARANCE && len != 2)
            return GAP_CAUSE_INVALID_PARAM;
        stk().params[param] = std::vector<uint8_t>(p, p + len);
        return GAP_CAUSE_SUCCESS;
    }
    default:
        return GAP_CAUSE_INVALID_PARAM;
    }
}

T_GAP_CAUSE le_get_gap_param(T_GAP_PARAM_TYPE param, void *p_value)
{
    if (p_value == nullptr)
        return GAP_CAUSE_INVALID_PARAM;
    switch (param) {
    case GAP_PARAM_DEV_STATE:
        std::memcpy(p_value, &gap_device_state, sizeof(gap_device_state));
        return GAP_CAUSE_SUCCESS;
    case GAP_PARAM_BD_ADDR:
        /* The controller's public address, as configured before start. */
        sim_bus::peek(OTP_STRUCT_BASE + OTP_STRUCT_BD_ADDR_OFFSET, p_value, GAP_BD_ADDR_LEN);
        return GAP_CAUSE_SUCCESS;
    default: {
        auto it = stk().params.find(param);
        if (it == stk().params.end())
            return GAP_CAUSE_INVALID_PARAM;
        std::copy(it->second.begin(), it->second.end(), static_cast<uint8_t *>(p_value));
        return GAP_CAUSE_SUCCESS;
    }
    }
}

T_GAP_CAUSE gap_get_param(T_GAP_PARAM_TYPE param, void *p_value)
{
    return le_get_gap_param(param, p_value);
}

}  // extern "C"
