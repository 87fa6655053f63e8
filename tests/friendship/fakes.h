/*
 * Test-local fakes of what the friendship roles and the lower transport call outside
 * lattice's core: the network layer (net_send records every PDU with the scheduler task
 * that carries it), a scheduler task pool with a simple radio model, the access layer,
 * heartbeat, the replay list, the mesh task's queue (a posted message is handled in an
 * event of the host RTOS at the same virtual time, as the mesh task would), storage and
 * the lifecycle's beacon, service and provisioning calls.
 *
 * Radio model of a task handed to net_send at time t (the real scheduler runs one task
 * at a time; here tasks do not wait for each other):
 *  - ADV and FN_ADV: on air at t + idle_time, completed then;
 *  - LPN_ADV: on air at t, radio idle for idle_time, then listening for scan_time (the
 *    receive window); completed at the end of the window, or at once when gap_sched_quit
 *    comes while the window is open.
 * A node with background scanning listens whenever no LPN_ADV task runs; without it,
 * only in receive windows (listening()).
 */
#ifndef FRIENDSHIP_FAKES_H
#define FRIENDSHIP_FAKES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gap_scheduler.h"
#include "mesh_access.h"
#include "mesh_transport.h"

namespace fakes {

using Bytes = std::vector<uint8_t>;

/* One PDU handed to net_send. */
struct Sent {
    Bytes pdu; /* pbuffer + msg_offset, msg_len octets */
    uint16_t src = 0;
    uint16_t dst = 0;
    uint32_t seq = 0;
    uint32_t iv_index = 0;
    uint8_t ttl = 0;
    bool ctl = false;
    uint16_t net_key_index = 0;
    gap_sched_type_t type = GAP_SCHED_TYPE_IDLE;
    uint32_t idle_time = 0;
    uint32_t scan_time = 0;
    bool task_cb = false;
    uint64_t time_ms = 0; /* virtual time when it was handed over */
    uint64_t air_ms = 0;  /* when it goes on air */

    /* A control message's opcode (octet 0), or -1 for an access message. */
    int opcode() const { return ctl && !pdu.empty() ? (pdu[0] & 0x7F) : -1; }
    Bytes params() const { return pdu.size() > 1 ? Bytes(pdu.begin() + 1, pdu.end()) : Bytes(); }
};

/* One access message handed to access_dispatch. */
struct Delivered {
    Bytes payload;
    uint16_t src = 0;
    uint16_t dst = 0;
    uint32_t seq = 0;
    uint16_t net_key_index = 0;
};

/* A receive window of an LPN_ADV task. */
struct Window {
    uint64_t open_ms = 0;
    uint64_t close_ms = 0; /* end of the window, or the quit */
    bool quit = false;
};

struct State {
    std::vector<Sent> sent;
    mesh_msg_send_cause_t net_send_result = MESH_MSG_SEND_CAUSE_SUCCESS;
    std::vector<Delivered> delivered;
    std::vector<hb_trigger_type_t> hb_triggers;
    std::vector<uint64_t> quits; /* times of gap_sched_quit */
    std::vector<Window> windows;
    bool bg_scan = false;
    /* replay list: src -> (iv_index, seq) */
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> rpl;
    /* mesh task */
    size_t inner_msg_refuse = 0;
    uint64_t fn_timeouts = 0;
    uint64_t lpn_timeouts = 0;
    /* misuse of a fake; tests and fuzz targets require it empty */
    std::vector<std::string> violations;
};

extern State state;

/* Forgets everything and (re)makes the scheduler pool with task_num tasks. */
void reset(size_t task_num = 10);

size_t free_task_count();
/* Tasks handed to net_send whose completion has not come yet. */
size_t busy_task_count();
/* Gives every busy task back without its callback (tear-down). */
void drop_tasks();
/* Takes n tasks out of the pool / gives them back. */
void hold_tasks(size_t n);
void release_held_tasks();

/* The node receives now: background scan, or an open receive window. */
bool listening();

/* PDUs sent with this control opcode (-1: access messages). */
std::vector<Sent> sent_with(int opcode);
size_t count_sent(int opcode);

Bytes hex(const std::string &text);
std::string to_hex(const Bytes &bytes);

}  // namespace fakes

#endif
