/*
 * Simulated BLE host stack and controller of the host build.
 *
 * Device code sees only the stack interface (inc/bluetooth/gap). This header is the
 * control side for tests and the simulator: it resets the stack, connects links,
 * makes the controller refuse or fail requests, injects controller events, and shows
 * what the controller received and what reached the application.
 *
 * The other parts have their own control headers: host_bt_radio.h (legacy advertising
 * and scanning), host_bt_ext.h (extended advertising and scanning), host_bt_conn.h (LE
 * links and L2CAP credit-based channels), host_bt_bond.h (bond storage and security).
 *
 * Requests (btif_..._req) are queued in the controller in order and answered one at a
 * time, each after the controller's latency on the virtual clock, by
 * an upward message that goes through the extension hook and then, when the hook does
 * not consume it, through the stack's own handling (client_handle_btif_msg).
 */
#ifndef HOST_BT_H
#define HOST_BT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"

namespace host_bt {

/* Forgets all stack and controller state: hooks, callbacks, links, device state,
 * parameters, buffers, queued requests and records. Call it before the RTOS reset
 * (it cancels the controller's pending event on the virtual clock). */
void reset();

/* ---- Controller ---- */

/* A request as the controller received it. */
struct Request {
    uint16_t rsp_type;           /* T_BTIF_MSG_TYPE of the answer */
    uint16_t opcode;             /* vendor commands: the HCI opcode */
    std::vector<uint8_t> params; /* the parameter block as sent */
};

/* Builds the payload of the answer to one request (after T_BTIF_UP_MSG.p) given the
 * cause the controller reports; the stack copies it into a new upward message. */
using Responder = std::function<std::vector<uint8_t>(const Request &req, uint16_t cause)>;

/* Queues a request for the controller; false (nothing queued) when the controller is
 * told to refuse it. Used by the btif_..._req functions. */
bool submit(Request req, Responder responder);

/* Every request the controller accepted, oldest first. */
const std::vector<Request> &requests();
void clear_requests();

/* Match-any value for the rsp_type arguments below. */
constexpr uint16_t ANY_REQUEST = 0xFFFF;

/* The next `count` requests answered by `rsp_type` are refused (btif_..._req returns
 * false). */
void refuse_next(uint16_t rsp_type, unsigned count = 1);

/* The next `count` accepted requests answered by `rsp_type` complete with `cause`. */
void fail_next(uint16_t rsp_type, uint16_t cause, unsigned count = 1);

/* Time from the moment a request reaches the head of the queue to its answer. */
void set_latency_ms(uint32_t ms);

/* Number of requests queued and not yet answered. */
size_t pending();

/* The controller sends a vendor-specific event (param octets after the length); like
 * every controller event it is delivered in queue order after the latency. */
void vendor_event(const std::vector<uint8_t> &params);

/* ---- Upward messages ---- */

/* Builds an upward message of `command` with `payload` as its data and delivers it now
 * through the hook and, when not consumed, the stack's own handling. */
void deliver(uint16_t command, const void *payload, size_t payload_len);

/* Commands of the upward messages the stack's own handling processed, in order. */
const std::vector<uint16_t> &client_handled();

/* Adds the stack's own handling of one message type (the default handling only
 * records the message). */
void set_client_handler(uint16_t command, std::function<void(T_BTIF_UP_MSG *)> handler);

/* Messages the hook kept (release false); the stack frees them at reset. */
size_t held_messages();

/* ---- Application side ---- */

/* Destination of gap_send_msg_to_app; false means the queue was full. Without one the
 * messages are kept and can be read with app_msgs(). */
void set_app_msg_sink(std::function<bool(const T_IO_MSG &)> sink);
const std::vector<T_IO_MSG> &app_msgs();
void clear_app_msgs();

/* ---- Links ---- */

/* Creates a link in the given state (CONNECTING or CONNECTED) with a fresh controller
 * handle; returns its conn_id, or 0xFF when every record is in use. A CONNECTED link
 * is reported to the application with gap_send_conn_state_msg. */
uint8_t link_create(uint8_t state, uint8_t role, const uint8_t *remote_bd = nullptr,
                    uint8_t remote_bd_type = GAP_REMOTE_ADDR_LE_PUBLIC);

/* The peer ends a connection: the controller sends BTIF_MSG_LE_DISCONN_IND (in queue
 * order, after the latency). */
void link_remote_disconnect(uint8_t conn_id, uint16_t reason);

/* link_id values confirmed with btif_le_disconn_cfm, in order. */
const std::vector<uint16_t> &disconn_cfms();

/* ---- Buffers ---- */

/* Buffers handed out by btif_buffer_get and not yet given back or freed. */
size_t buffers_outstanding();
/* The next btif_buffer_get calls fail. */
void buffer_fail_next(unsigned count = 1);
/* A buffer as the stack would hand one up with a received message (given back with
 * btif_buffer_put). */
void *buffer_alloc(size_t len);

}  // namespace host_bt

#endif /* HOST_BT_H */
