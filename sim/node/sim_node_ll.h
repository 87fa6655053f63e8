/*
 * A node module's side of its GATT connections: what the node's controller sends over a
 * link goes to the runner's medium as a sim_ll_msg_t, and what the medium reports comes
 * back to the controller on the node's clock. Shared by every kind of node module.
 */
#ifndef SIM_NODE_LL_H
#define SIM_NODE_LL_H

#include <cstdint>

#include "host_bt_conn.h"
#include "sim_node_api.h"

namespace sim_node_ll
{

/* The runner's form of what the controller sends (a payload longer than a message
 * holds is cut to SIM_LL_PAYLOAD_MAX). */
void to_msg(const host_bt::conn::LlOut &out, sim_ll_msg_t &m);

/* Hands out to the runner through host (nothing without a host or its ll entry), as
 * node `index` at the node's time. */
void send(const sim_host_api_t *host, uint32_t index, const host_bt::conn::LlOut &out);

/* The controller's form of a message from the medium; false for an unknown kind. */
bool to_event(const sim_ll_msg_t &msg, host_bt::conn::LlIn &in);

/* The medium's message for this node: queued for the controller at at_ns (an unknown
 * kind is dropped). The entry of sim_node_api_t. */
void receive(uint64_t at_ns, const sim_ll_msg_t *msg);

} // namespace sim_node_ll

#endif
