/*
 * Simulated host stack, bond storage and security primitives (host build only).
 *
 * Storage: the stack keeps its LE bonds in its flash storage area, a logical space of
 * STORAGE_SIZE octets addressed in 4-octet words and backed by one flash page that
 * behaves like NOR flash (erased to 0xFF, a program only clears bits, so every update
 * rewrites the page after an erase). Layout from le_fs_start_offset:
 *   +0                      priority queue: count, then the slots from highest to
 *                           lowest priority (le_fs_remote_bd_offset octets, word aligned)
 *   +le_fs_remote_bd_offset one block of le_link_block_size octets per slot:
 *       +0   T_LE_REMOTE_BD (8)        +8   local LTK  (T_LE_LTK, 32)
 *       +40  remote LTK (32)           +72  remote IRK (T_LE_REMOTE_IRK, 24)
 *       +96  local CSRK (T_LE_CSRK, 24) +120 remote CSRK (24)
 *       +144 CCCD length (u16) and 2 reserved octets, +148 CCCD data (28)
 * A slot without a bond holds zeros. The key table (one T_LE_KEY_ENTRY per slot, idx =
 * slot) mirrors what is stored and is rebuilt from flash by restore().
 *
 * Security: bt_crypto_f4 (AES-CMAC based, inputs and output least significant octet
 * first as in SMP PDUs), the resolvable private address hash ah() used by
 * le_find_entry_by_aes and btif_le_gen_rand_addr, platform_random (a seeded sequence
 * or values given by a test), sm_le_sc_local_oob_init / sm_le_sc_peer_oob_init (kept),
 * btif_just_work_req_cfm (kept), btif_sw_reset_req (answered by
 * BTIF_MSG_SW_RESET_RSP; a reset stops the controller's advertising).
 */
#ifndef HOST_BT_BOND_H
#define HOST_BT_BOND_H

#include <cstdint>
#include <vector>

#include "bluetooth/gap/gap_bond_le.h"

namespace host_bt {
namespace bond {

constexpr uint16_t STORAGE_SIZE = 4096;
constexpr uint16_t FS_START_OFFSET = 0x0040;
constexpr uint16_t BLOCK_SIZE = 176;
constexpr uint8_t MAX_SLOTS = 8;
constexpr uint8_t DEFAULT_SLOTS = 4;
/* Offsets inside a block. */
constexpr uint16_t OFF_REMOTE_BD = 0;
constexpr uint16_t OFF_LOCAL_LTK = 8;
constexpr uint16_t OFF_REMOTE_LTK = 40;
constexpr uint16_t OFF_REMOTE_IRK = 72;
constexpr uint16_t OFF_LOCAL_CSRK = 96;
constexpr uint16_t OFF_REMOTE_CSRK = 120;
constexpr uint16_t OFF_CCCD_LEN = 144;
constexpr uint16_t OFF_CCCD_DATA = 148;
constexpr uint16_t CCCD_MAX = 28;

/* Sets the number of slots and the layout words, and formats the storage (all bonds
 * gone). Called by reset with DEFAULT_SLOTS. */
void configure(uint8_t slots);

/* What a pairing leaves behind. */
struct Keys {
    uint8_t addr[6] = {};
    uint8_t addr_type = 0;
    uint8_t bond_flags = LE_BOND_EXIST_BIT;
    bool has_local_ltk = false;
    T_LE_DATA_LTK local_ltk = {};
    bool has_remote_ltk = false;
    T_LE_DATA_LTK remote_ltk = {};
    bool has_remote_irk = false;
    uint8_t remote_irk[16] = {};
    uint8_t identity_addr[6] = {};
    uint8_t identity_addr_type = 0;
    bool has_local_csrk = false;
    uint8_t local_csrk[16] = {};
    bool has_remote_csrk = false;
    uint8_t remote_csrk[16] = {};
    std::vector<uint8_t> cccd; /* at most CCCD_MAX octets */
};
/* Stores a bond as the stack does when pairing completes (the lowest-priority bond
 * makes room when every slot is used) and makes it the highest priority. */
T_LE_KEY_ENTRY *add(const Keys &keys);

/* Rebuilds the key table from the stored bonds (the stack's start after power-up). */
void restore();

/* The flash page and its wear. */
const std::vector<uint8_t> &flash();
void load_flash(const std::vector<uint8_t> &image);
uint64_t erases();
uint64_t programs();
/* Programs that tried to set a bit to 1 without an erase (must stay 0). */
uint64_t program_faults();
/* The next imp_flash_save calls fail. */
void flash_fail_next(unsigned count = 1);
/* Slots from highest to lowest priority. */
std::vector<uint8_t> priority_queue();

/* The local identity resolving key (least significant octet first). */
const uint8_t *local_irk();
/* ah(k, r) of the Core Specification: k and r least significant octet first, r three
 * octets, hash three octets. */
void ah(const uint8_t *irk, const uint8_t *prand, uint8_t *hash);

/* platform_random: values to return next (before the seeded sequence). */
void random_values(const std::vector<uint32_t> &values);
uint64_t random_calls();

/* Security calls the stack received. */
struct JustWorks {
    uint8_t addr[6];
    uint8_t addr_type;
    uint8_t cause;
};
const std::vector<JustWorks> &just_works();
const std::vector<T_GAP_LE_LOCAL_OOB_DATA> &local_oob();
const std::vector<T_GAP_LE_PEER_OOB_DATA> &peer_oob();
/* The next sm_le_sc_..._oob_init / btif_le_gen_rand_addr calls fail. */
void sm_fail_next(unsigned count = 1);
void gen_rand_addr_fail_next(unsigned count = 1);

void reset();

}  // namespace bond
}  // namespace host_bt

#endif /* HOST_BT_BOND_H */
