/*
 * Test-local fakes of everything the lower transport and the node core call outside
 * lattice's core: the network layer (net_send records every PDU), the access layer,
 * heartbeat and ping, the replay list, the friend and low power roles, the mesh task's
 * queue (a posted message is handled in an event of the host RTOS at the same virtual
 * time, as the mesh task would), a pool of GAP scheduler tasks, storage, and the
 * lifecycle's beacon, service and provisioning calls.
 *
 * Scheduler tasks handed to net_send stay "on air" until the test completes them
 * (complete_tasks), which calls each task's completion callback like the scheduler does
 * after the last advertisement; tasks are never lost: free_task_count() tells.
 */
#ifndef MESH_TRANSPORT_FAKES_H
#define MESH_TRANSPORT_FAKES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gap_scheduler.h"
#include "mesh_transport.h"

namespace fakes {

using Bytes = std::vector<uint8_t>;

/* One PDU handed to net_send. */
struct Sent {
    Bytes pdu; /* pbuffer + msg_offset, msg_len octets */
    uint16_t msg_offset = 0;
    uint16_t src = 0;
    uint16_t dst = 0;
    uint32_t seq = 0;
    uint32_t iv_index = 0;
    uint8_t ttl = 0;
    bool ctl = false;
    uint16_t net_key_index = 0;
    uint8_t net_trans_count = 0;
    uint8_t net_trans_steps = 0;
    uint32_t delay_time = 0;
    uint32_t idle_time = 0; /* of the scheduler task */
    bool task_cb = false;   /* the task has a completion callback */
    uint64_t time_ms = 0;   /* virtual time when it was handed over */
};

/* One message handed to access_dispatch, or a control message offered to a handler. */
struct Delivered {
    Bytes payload;
    uint16_t src = 0;
    uint16_t dst = 0;
    uint32_t seq = 0;
    uint32_t iv_index = 0;
    uint8_t ttl = 0;
    bool akf = false;
    uint8_t aid = 0;
    bool szmic = false;
    uint8_t trans_opcode = 0;
    uint16_t app_key_index = 0;
    uint16_t net_key_index = 0;
};

struct RplCall {
    uint32_t iv_index;
    uint16_t src;
    uint32_t seq;
    bool update;
    int32_t result;
};

struct State {
    /* network layer */
    std::vector<Sent> sent;
    mesh_msg_send_cause_t net_send_result = MESH_MSG_SEND_CAUSE_SUCCESS;
    /* access layer and control handlers */
    std::vector<Delivered> delivered;
    std::vector<std::pair<std::string, Delivered>> control; /* handler name, message */
    bool hb_consumes = false;
    bool ping_consumes = false;
    bool fn_consumes = false;
    bool lpn_consumes = false;
    std::vector<std::pair<uint16_t, uint16_t>> hb_filter; /* (src, dst) pairs accepted */
    /* replay list: (src) -> (iv_index, seq); a forced result replaces the check */
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> rpl;
    std::vector<RplCall> rpl_calls;
    bool rpl_forced = false;
    int32_t rpl_forced_result = 0;
    /* friend and low power roles */
    bool fn_cache_check_result = false;
    std::vector<Delivered> fn_cached;
    std::vector<uint16_t> lpn_cache_pkt;
    std::map<uint16_t, uint16_t> lpn_frnd_key; /* master key index -> friendship key index */
    /* mesh task */
    size_t inner_msg_refuse = 0; /* refuse this many posts */
    uint64_t inner_msg_refused = 0;
    uint64_t trans_timeouts = 0;
    /* misuse of a fake (a foreign buffer, a task given back twice, a PDU beyond its
     * buffer); tests and fuzz targets require it empty */
    std::vector<std::string> violations;
    /* model outcomes: (stat, access_opcode) */
    std::vector<std::pair<mesh_msg_send_stat_t, uint32_t>> model_outcomes;
};

extern State state;

/* Forgets everything and (re)makes the scheduler pool with task_num tasks. */
void reset(size_t task_num = 10);

/* Scheduler tasks. */
size_t free_task_count();
size_t on_air_count();
/* Calls the completion callback of the oldest n tasks on air (all when n is 0) and
 * gives them back, oldest first. Returns how many were completed. */
size_t complete_tasks(size_t n = 0);
/* Gives every task on air back without its callback (for tear-down). */
void drop_tasks();
/* Takes n tasks out of the pool (and keeps them) / gives them back. */
void hold_tasks(size_t n);
void release_held_tasks();

/* A model_send_cb that records into state.model_outcomes; a callback hook may run
 * inside it (to submit the next message). */
void model_send_cb(struct _mesh_model_info_t *pmodel_info, mesh_msg_send_stat_t stat,
                   uint32_t access_opcode);
extern void (*model_send_hook)(mesh_msg_send_stat_t stat, uint32_t access_opcode);

/* Hex helpers. */
Bytes hex(const std::string &text);
std::string to_hex(const Bytes &bytes);
std::string to_hex(const uint8_t *data, size_t len);

}  // namespace fakes

#endif
