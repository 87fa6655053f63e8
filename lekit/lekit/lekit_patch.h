/*
 * lekit_patch: security and link functions added to the host stack, and the library's
 * own completion of link disconnection and software reset.
 *
 * Bond storage: one bond is exported or imported as the raw storage block the stack
 * keeps for its slot (le_get_dev_bond_info_len octets, starting with the 8-octet
 * T_LE_REMOTE_BD), and a key-table entry is rebuilt from what is stored.
 */
#ifndef LEKIT_PATCH_H
#define LEKIT_PATCH_H

#include "bluetooth/gap/gap.h"
#include "bluetooth/gap/gap_bond_le.h"

#ifdef __cplusplus
extern "C"
{
#endif

typedef enum
{
    GAP_SEC_LEVEL_NO = 0,
    GAP_SEC_LEVEL_UNAUTHEN = 4,
    GAP_SEC_LEVEL_AUTHEN = 5,
    GAP_SEC_LEVEL_SC_UNAUTHEN = 7,
    GAP_SEC_LEVEL_SC_AUTHEN = 8
} T_GAP_SEC_LEVEL;

typedef enum
{
    GAP_CFM_CAUSE_ACCEPT = 1,
    GAP_CFM_CAUSE_REJECT = 2
} T_GAP_CFM_CAUSE;

typedef enum
{
    GAP_RAND_ADDR_STATIC = 0,
    GAP_RAND_ADDR_NON_RESOLVABLE = 1,
    GAP_RAND_ADDR_RESOLVABLE = 2
} T_GAP_RAND_ADDR_TYPE;

/* gap_sw_reset_req: the only mode, a reset while advertising. */
#define GAP_SW_RESET_WHEN_ADV 1

/* Cause of the device state report after a software reset. */
#define GAP_SW_RESET_DEV_STATE_CAUSE 252

/* ---- bond storage ---- */

/* Octets of one bond's storage block. */
uint16_t le_get_dev_bond_info_len(void);
/* Copies the block of the entry's slot into p_data (le_get_dev_bond_info_len octets). */
bool le_get_dev_bond_info(T_LE_KEY_ENTRY *p_entry, uint8_t *p_data);
/* Stores a block as a bond: returns its entry (*exist true when the address was already
 * bonded; that entry is returned unchanged) or NULL. */
T_LE_KEY_ENTRY *le_set_dev_bond_info(uint16_t length, uint8_t *p_data, bool *exist);
/* Rebuilds an entry's flags and addresses from its stored records. */
bool le_key_entry_init(T_LE_KEY_ENTRY *p_entry);
/* True when the bond holds a non-zero identity resolving key of the peer. */
bool le_check_privacy_bond(T_LE_KEY_ENTRY *p_entry);

/* ---- links and security ---- */

/* *p_type: the T_GAP_SEC_LEVEL of the link's stored local LTK. */
T_GAP_CAUSE le_bond_get_sec_level(uint8_t conn_id, uint8_t *p_type);
T_GAP_CAUSE le_bond_just_work_confirm(uint8_t conn_id, T_GAP_CFM_CAUSE cause);
/* random_bd: 6 octets, least significant first. */
T_GAP_CAUSE le_gen_rand_addr(T_GAP_RAND_ADDR_TYPE rand_addr_type, uint8_t *random_bd);

/* LE Secure Connections out-of-band data: the local record from a key pair made from
 * p_ecc_rand_in (32 octets; NULL: from the platform's random source) and local_rand
 * (16 octets), then handed to the stack. */
bool btif_le_sc_local_oob_init(uint8_t *p_ecc_rand_in, uint8_t *local_rand,
                               T_GAP_LE_LOCAL_OOB_DATA *p_local_oob_data);
bool btif_le_sc_peer_oob_init(T_GAP_LE_PEER_OOB_DATA *p_peer_oob_data);
T_GAP_CAUSE le_bond_sc_local_oob_init(uint8_t *p_ecc_rand_in, uint8_t *local_rand,
                                      T_GAP_LE_LOCAL_OOB_DATA *p_local_oob_data);
T_GAP_CAUSE le_bond_sc_peer_oob_init(T_GAP_LE_PEER_OOB_DATA *p_peer_oob_data);

/* ---- software reset and disconnection ---- */

T_GAP_CAUSE gap_sw_reset_req(uint8_t reset_mode);
/* Completes a link the stack reports disconnected. */
void patch_le_link_disconnected(uint16_t link_id, uint16_t cause);

#ifdef __cplusplus
}
#endif

#endif /* LEKIT_PATCH_H */
