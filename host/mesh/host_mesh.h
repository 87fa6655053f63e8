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
 * The stack's storage engine (mesh_storage.h, device code) keeps the stored items in a
 * flash window; here that flash is memory of page_size x pages octets (256 x 16 after
 * flash_reset), erased to 0xFF, and with a file attached every program and erase goes
 * through to the same offsets of the file, which is the flash's image. Power cuts:
 * flash_cut_after lets n more operations (octets programmed, pages erased) through and
 * fails every one after them, a program being cut in the middle; flash_power_on ends
 * the cut and mounts the flash again, as a restart would. */

namespace storage {
enum class State {
    empty,        /* nothing stored */
    ok,           /* every write complete and intact */
    torn,         /* an unfinished last write is left out */
    corrupt,      /* a check failed: refused */
    bad_version,  /* ours, but a format version this reader does not know: refused */
    not_ours,     /* no storage header: refused */
};
const char *state_name(State state);

struct Check {
    State state = State::empty;
    size_t offset = 0;     /* window offset of the damage, the torn write, or the end */
    size_t writes = 0;     /* complete writes in the active bank */
    uint8_t bank = 0;
    uint32_t generation = 0;
};

/* Reads the whole file; false when it cannot be opened or read. */
bool file_read(const std::string &path, std::vector<uint8_t> &out);
}  // namespace storage

/* One call of mesh_flash_store as the stack reported it. */
struct StoreEvent {
    flash_params_type_t type;
    bool accepted;
    uint32_t value;        /* sequence number for MESH_FLASH_PARAMS_SEQ, entry index for
                              entry items, 0 otherwise */
};
const std::vector<StoreEvent> &flash_events();
void flash_events_clear();
size_t flash_store_count(flash_params_type_t type);

/* Erased flash of the default geometry, no file, no cut, writes synchronised; the
 * storage is attached to it. */
void flash_reset();
/* Erases the flash to a new geometry (a whole, even number of pages); false otherwise. */
bool flash_set_geometry(uint32_t page_size, uint32_t pages);
/* Attaches a per-node file: an existing file is the flash's image (its size a whole,
 * even number of pages); a missing one is created from the flash as it is now. False
 * when the file cannot be read or written, or has another size. */
bool flash_attach_file(const std::string &path);

/* The flash's octets: exactly the content the attached file has. */
const std::vector<uint8_t> &flash_image();
/* Replaces the flash's octets (same geometry) without touching any file, mounts them
 * and answers the storage's check. */
storage::Check flash_load_image(const std::vector<uint8_t> &image);
/* The storage's check of what is mounted. */
storage::Check flash_check();
/* Synchronise every file write with the disk (default true). */
void flash_set_sync(bool sync);
/* Banks the storage filled by copying since the last mount. */
uint64_t flash_compactions();
/* Power cut after n more operations; flash_power_on restores power and remounts. */
void flash_cut_after(uint64_t ops);
void flash_power_on();
/* Operations done on the flash since flash_reset. */
uint64_t flash_ops();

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
