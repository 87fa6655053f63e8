/*
 * Host substitutes of the mesh services outside the lattice library (mesh task, replay
 * protection list, network message cache, persistent storage), and their controls for
 * tests and the simulator.
 *
 * The C entry points the library calls are declared by the library's own interface
 * headers (mesh_inner_msg.h, mesh_rpl.h, mesh_network.h, mesh_flash.h). This header only
 * adds the host-side controls.
 */
#ifndef HOST_MESH_H
#define HOST_MESH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mesh_flash.h"
#include "mesh_inner_msg.h"

struct _mesh_model_info_t;

namespace host_mesh {

/* ---- mesh task ----
 *
 * mesh_inner_msg_send copies a message into the mesh task's RTOS queue
 * (MESH_INNER_MSG_NUM items); the task, run by the host RTOS event loop, takes one
 * message per run and calls the handler registered for its type. */

using Handler = std::function<void(const mesh_inner_msg_t &msg)>;

/* Creates the queue and the task on the current host RTOS instance (call after
 * host_rtos::reset) and installs the default handlers of the library's messages. The
 * previous queue is forgotten, not deleted (the RTOS reset discarded it). */
void task_start();
/* Deletes the queue and the task (their heap blocks are returned). */
void task_stop();
/* Replaces the handler of a message type; an empty function removes it. */
void set_handler(uint16_t type, Handler handler);
/* Messages refused by a full (or missing) queue, and messages without a handler. */
uint64_t refused_count();
uint64_t unhandled_count();
/* Messages handled, per type. */
uint64_t handled_count(uint16_t type);

/* ---- replay protection list ----
 * Two generations of entry_num entries in mesh_rpl: rpl[rpl_loop] for the node's
 * current IV index, the other for the one before. rpl_clear moves to the other
 * generation and empties it. */
uint64_t rpl_clear_count();
/* Entries in use in generation 0 and 1. */
size_t rpl_used(int generation);
/* Releases the lists (rpl_init allocates them). */
void rpl_free();

/* ---- network message cache ----
 * A ring of the last nmc_size (mesh_node.nmc_size, or MESH_NET_MSG_CACHE_SIZE when 0)
 * network PDUs seen, by source and sequence number. */
/* true when (src, seq) was seen already; otherwise remembers it. */
bool nmc_seen(uint16_t src, uint32_t seq);
uint64_t nmc_clear_count();
size_t nmc_entries();

/* ---- persistent storage ----
 * Items are kept in memory as (item type, entry index) -> octets, survive the node's
 * restart inside the process, and, with a file attached, in that file. Storing is
 * refused while the node's "flash" feature bit is clear. */

/* One call of mesh_flash_store as the substitute received it. */
struct StoreEvent {
    flash_params_type_t type;
    bool accepted;
    uint32_t value;        /* sequence number for MESH_FLASH_PARAMS_SEQ, entry index for
                              entry items, 0 otherwise */
};
const std::vector<StoreEvent> &flash_events();
void flash_events_clear();
size_t flash_store_count(flash_params_type_t type);

/* Forgets every stored item and the attached file name (not the file). */
void flash_reset();
/* Attaches a per-node file: loads it when it exists, and writes every later change
 * through to it. False when an existing file cannot be read or is malformed. */
bool flash_attach_file(const std::string &path);

/* Stored values, when stored. */
std::optional<uint32_t> flash_seq();
std::optional<uint32_t> flash_iv_index();
std::optional<bool> flash_iv_update_flag();
bool flash_has(flash_params_type_t type, uint16_t index = 0);

/* ---- configuration server ----
 * cfg_server_reg registers this information (model id MESH_MODEL_CFG_SERVER) on the
 * primary element. */
::_mesh_model_info_t *cfg_server_info();
uint64_t cfg_server_reg_count();
void cfg_server_reset();

/* ---- proxy contexts ----
 * The count given to proxy_ctx_init, -1 before it is called. */
int proxy_ctx_num();
void proxy_ctx_reset();

/* Puts every substitute in this header back to its start state (storage included).
 * Call right after host_rtos::reset: the mesh task's queue and task are forgotten, not
 * deleted. */
void reset();

}  // namespace host_mesh

#endif
