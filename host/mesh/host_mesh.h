/*
 * Host side of the mesh stack (mesh/stack): the RTOS task it runs in, the storage, and
 * controls over its services for tests and the simulator.
 *
 * The C entry points are declared by the stack's own headers (mesh_stack.h and the
 * interface headers of mesh/lib/platform). This header only adds the host-side
 * controls, most of them thin views of the stack's own counters.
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
#include "mesh_storage.h"

struct _mesh_model_info_t;

namespace host_mesh {

/* ---- mesh task ----
 *
 * The stack's mesh_inner_msg_send copies a message into its RTOS queue
 * (MESH_INNER_MSG_NUM items); a host RTOS task bound to that queue takes one message per
 * run and hands it to the stack's dispatcher, which calls the stack's handler of its
 * type unless one was set here. */

using Handler = std::function<void(const mesh_inner_msg_t &msg)>;

/* Creates the stack's queue and the task on the current host RTOS instance (call after
 * host_rtos::reset); every type has the stack's own handler. */
void task_start();
/* Deletes the queue and the task (their heap blocks are returned). */
void task_stop();
/* Replaces the handler of a message type; an empty function gives the type back to the
 * stack's own handler. */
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
/* Releases every block the stack's services hold (replay list, message cache,
 * heartbeat timers, what mesh_run started); the node record is the node core's. */
void stack_free();

/* ---- network message cache ----
 * A ring of the last nmc_size (mesh_node.nmc_size, or MESH_NET_MSG_CACHE_SIZE when 0)
 * network PDUs seen, by source and sequence number. */
/* true when (src, seq) was seen already; otherwise remembers it. */
bool nmc_seen(uint16_t src, uint32_t seq);
uint64_t nmc_clear_count();
size_t nmc_entries();

/* ---- persistent storage ----
 * Every stored item is kept as octets under (item type, entry index) in an append-only
 * log (mesh_storage.h) that lives in memory, survives the node's restart inside the
 * process and, with a file attached, is mirrored in that file. A store appends one
 * write; a power cut can only lose that write, never mix old and new octets of an item.
 * mesh_flash_restore refuses (logs and loads nothing from) an image that fails a check,
 * and leaves out, with a warning, a last write that did not finish. Storing is refused
 * while the node's "flash" feature bit is clear.
 *
 * Parameters of mesh_flash_store: the entry items (device, network and application
 * keys, virtual addresses) and the model items (publication, binding, subscription)
 * take a pointer to a uint16_t entry index - for a model its node-wide number
 * (mesh_model_get_index); a model's subscription list is stored under the model that
 * owns the list (the end of its pmodel_bound chain). MESH_FLASH_PARAMS_SEQ takes a
 * pointer to the uint32_t sequence number and is written together with the IV state;
 * MESH_FLASH_PARAMS_RPL_ENTRY takes a uint16_t entry index of the current replay
 * generation; the other items take NULL and are read from the node record (the replay
 * list from mesh_rpl). Heartbeat parameters and MESH_FLASH_PARAMS_RPL_SEQ are not
 * kept (refused). */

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

/* Forgets every stored item and the attached file name (not the file); writing is
 * synchronised again and the compaction limit is back to its default. */
void flash_reset();
/* Attaches a per-node file: loads it when it exists (cutting off an unfinished last
 * write), else creates it from the items held now; every later change goes through to
 * it. False, with nothing attached or loaded, when an existing file cannot be read or
 * fails a check. */
bool flash_attach_file(const std::string &path);

/* The stored octets: exactly the content the attached file has. */
const std::vector<uint8_t> &flash_image();
/* Replaces what is stored by an image (for example a file's content after a power
 * cut) without touching any file, and answers its check. An image that fails a check
 * is kept as it is, so that mesh_flash_restore refuses it; the next store starts a
 * new image. */
storage::Check flash_load_image(const std::vector<uint8_t> &image);
/* The check of the image as last loaded, attached or stored to. */
storage::Check flash_check();
/* Synchronise every file write with the disk (default true). */
void flash_set_sync(bool sync);
/* When a store makes the image longer than this many octets, it is rewritten with
 * the last value of each item only (default 64 KiB). */
void flash_set_compact_limit(size_t octets);
uint64_t flash_compactions();

/* Stored values, when stored. */
std::optional<uint32_t> flash_seq();
std::optional<uint32_t> flash_iv_index();
std::optional<bool> flash_iv_update_flag();
bool flash_has(flash_params_type_t type, uint16_t index = 0);
/* The stored octets of an item, when stored. */
std::optional<std::vector<uint8_t>> flash_item(flash_params_type_t type, uint16_t index = 0);

/* ---- configuration server ----
 * cfg_server_reg registers this information (model id MESH_MODEL_CFG_SERVER) on the
 * primary element. */
::_mesh_model_info_t *cfg_server_info();

/* ---- proxy contexts ----
 * The count given to proxy_ctx_init, -1 before it is called. */
int proxy_ctx_num();

/* Puts every substitute in this header back to its start state (storage included).
 * Call right after host_rtos::reset: the mesh task's queue and task are forgotten, not
 * deleted. */
void reset();

}  // namespace host_mesh

#endif
