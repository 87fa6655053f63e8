/*
 * lekit_patch: bond export and import, key-entry rebuild, privacy check, link security
 * level, Just Works confirmation, random addresses, Secure Connections OOB data,
 * software reset and the completion of link disconnection.
 */
#include "lekit_patch.h"

#include <stdlib.h>
#include <string.h>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "lekit_handlers.h"
#include "lekit_log.h"
#include "os/os_mem.h"
#include "platform/platform_crypto.h"

namespace
{

constexpr uint8_t BOND_TYPE_LE = 1;
constexpr uint8_t FLASH_WORD = 4;
constexpr uint8_t ECC_SEED_LEN = 32;
constexpr uint8_t KEY_LEN = 16;
constexpr uint8_t STATIC_ADDR_TOP_BITS = 0xC0;
constexpr uint8_t STATIC_ADDR_REPLACEMENT = 0x66;

uint32_t bond_block_base(void)
{
    return (uint32_t)le_fs_start_offset + le_fs_remote_bd_offset;
}

void app_cb_cause(uint8_t cb_type, uint16_t cause)
{
    if (gap_app_cb == NULL)
        return;
    T_LE_CB_DATA cb_data;
    cb_data.le_cause = cause;
    gap_app_cb(cb_type, &cb_data);
}

bool all_zero(const uint8_t *p, size_t len)
{
    for (size_t i = 0; i < len; ++i)
    {
        if (p[i] != 0)
            return false;
    }
    return true;
}

bool all_ff(const uint8_t *p, size_t len)
{
    for (size_t i = 0; i < len; ++i)
    {
        if (p[i] != 0xFF)
            return false;
    }
    return true;
}

} // namespace

extern "C"
{

/* ---- bond storage ---- */

uint16_t le_get_dev_bond_info_len(void)
{
    return le_link_block_size;
}

bool le_get_dev_bond_info(T_LE_KEY_ENTRY *p_entry, uint8_t *p_data)
{
    if (p_entry == NULL)
        return false;
    if (!p_entry->is_used || p_data == NULL)
    {
        LEKIT_PRINT_ERROR("le_get_dev_bond_info: failed, invalid paramter");
        return false;
    }
    if (p_entry->idx >= bond_storage_num)
    {
        LEKIT_PRINT_ERROR("le_get_dev_bond_info: invalid idx");
        return false;
    }
    const uint32_t base = bond_block_base();
    memset(p_data, 0, le_link_block_size);
    for (uint32_t off = 0; off < le_link_block_size; off += FLASH_WORD)
    {
        /* Storage is read a word at a time; a block that does not end on a word gets
         * only its own octets of the last one. */
        uint8_t word[FLASH_WORD] = {0, 0, 0, 0};
        imp_flash_load(word, base + off, le_link_block_size, FLASH_WORD, p_entry->idx);
        const uint32_t n =
            le_link_block_size - off < FLASH_WORD ? le_link_block_size - off : FLASH_WORD;
        memcpy(p_data + off, word, n);
    }
    return true;
}

T_LE_KEY_ENTRY *le_set_dev_bond_info(uint16_t length, uint8_t *p_data, bool *exist)
{
    if (exist != NULL)
        *exist = false;
    if (length != le_link_block_size || p_data == NULL || length < sizeof(T_LE_REMOTE_BD))
    {
        LEKIT_PRINT_ERROR("le_set_dev_bond_info: failed, invalid parameter");
        return NULL;
    }
    T_LE_REMOTE_BD remote_bd;
    memcpy(&remote_bd, p_data, sizeof(remote_bd));

    T_LE_KEY_ENTRY *p_entry = le_find_key_entry(remote_bd.addr, remote_bd.remote_bd_type);
    if (p_entry == NULL)
        p_entry = le_find_entry_by_aes(remote_bd.addr, remote_bd.remote_bd_type);
    if (p_entry != NULL)
    {
        if (exist != NULL)
            *exist = true;
        LEKIT_PRINT_INFO("le_set_dev_bond_info: bond info is existed");
        return p_entry;
    }

    const uint8_t local_bd_type = (remote_bd.bond_flags & LE_LOCAL_ADD_TYPE_RAND_BIT) ? 1 : 0;
    p_entry = le_allocate_key_entry(remote_bd.addr, remote_bd.remote_bd_type, local_bd_type);
    if (p_entry == NULL)
    {
        T_LE_KEY_ENTRY *p_low = le_get_low_priority_bond();
        if (p_low != NULL)
        {
            le_bond_delete_by_idx(p_low->idx);
            p_entry =
                le_allocate_key_entry(remote_bd.addr, remote_bd.remote_bd_type, local_bd_type);
        }
    }
    if (p_entry == NULL)
    {
        LEKIT_PRINT_ERROR("le_set_dev_bond_info: failed");
        return NULL;
    }
    if (imp_flash_save(p_data, bond_block_base(), le_link_block_size, le_link_block_size,
                       p_entry->idx) != 0)
    {
        LEKIT_PRINT_ERROR("le_set_dev_bond_info: operation of saving bond info failed");
        /* The entry holds nothing stored: give its slot back. */
        le_bond_delete_by_idx(p_entry->idx);
        return NULL;
    }
    bond_priority_queue_add(BOND_TYPE_LE, p_entry->idx);
    le_key_entry_init(p_entry);
    return p_entry;
}

bool le_key_entry_init(T_LE_KEY_ENTRY *p_entry)
{
    if (p_entry == NULL)
        return false;
    const uint8_t idx = p_entry->idx;

    T_LE_REMOTE_BD remote_bd;
    if (flash_load_le_remote_bd(&remote_bd, idx) == 0 && (remote_bd.bond_flags & LE_BOND_EXIST_BIT))
    {
        p_entry->is_used = true;
        p_entry->remote_bd = remote_bd;
        p_entry->flags |= LE_KEY_STORE_REMOTE_BD_BIT;
        if (remote_bd.bond_flags & LE_LOCAL_IRK_DIST_BIT)
            p_entry->flags |= LE_KEY_STORE_LOCAL_IRK_BIT;
        if (remote_bd.bond_flags & LE_LOCAL_ADD_TYPE_RAND_BIT)
            p_entry->local_bd_type = 1;
    }
    else if (!p_entry->is_used)
    {
        return true;
    }

    T_LE_LTK ltk;
    if (flash_load_le_local_ltk(&ltk, idx) == 0 && ltk.link_key_length != 0)
        p_entry->flags |= LE_KEY_STORE_LOCAL_LTK_BIT;
    if (flash_load_le_remote_ltk(&ltk, idx) == 0 && ltk.link_key_length != 0)
        p_entry->flags |= LE_KEY_STORE_REMOTE_LTK_BIT;

    T_LE_REMOTE_IRK irk;
    if (flash_load_le_remote_irk(&irk, idx) == 0 && irk.key_exist)
    {
        p_entry->flags |= LE_KEY_STORE_REMOTE_IRK_BIT;
        memcpy(p_entry->resolved_remote_bd.addr, irk.addr, GAP_BD_ADDR_LEN);
        p_entry->resolved_remote_bd.remote_bd_type = irk.addr_type;
    }

    T_LE_CSRK csrk;
    if (flash_load_le_local_csrk(&csrk, idx) == 0 && csrk.key_exist)
        p_entry->flags |= LE_KEY_STORE_LOCAL_CSRK_BIT;
    if (flash_load_le_remote_csrk(&csrk, idx) == 0 && csrk.key_exist)
        p_entry->flags |= LE_KEY_STORE_REMOTE_CSRK_BIT;

    if (flash_read_le_cccd_length(idx) != 0)
        p_entry->flags |= LE_KEY_STORE_CCCD_DATA_BIT;
    return true;
}

bool le_check_privacy_bond(T_LE_KEY_ENTRY *p_entry)
{
    uint8_t cause;
    /* Room for the largest key record le_get_key gives. */
    uint8_t key[sizeof(T_LE_DATA_LTK)];
    if (p_entry == NULL || !p_entry->is_used)
        cause = 1;
    else if ((p_entry->flags & LE_KEY_STORE_REMOTE_IRK_BIT) == 0)
        cause = 2;
    else if (!le_get_key(p_entry, BTIF_KEY_LE_REMOTE_IRK, key))
        cause = 4;
    else if (all_zero(key, KEY_LEN))
        cause = 5;
    else
    {
        LEKIT_PRINT_INFO("le_check_privacy_bond: idx %d privacy device", p_entry->idx);
        return true;
    }
    LEKIT_PRINT_INFO("le_check_privacy_bond: not privacy device, cause %d", cause);
    return false;
}

/* ---- links and security ---- */

T_GAP_CAUSE le_bond_get_sec_level(uint8_t conn_id, uint8_t *p_type)
{
    if (p_type == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    *p_type = GAP_SEC_LEVEL_NO;
    uint8_t addr[GAP_BD_ADDR_LEN];
    uint8_t addr_type;
    if (!le_get_conn_addr(conn_id, addr, &addr_type))
        return GAP_CAUSE_INVALID_PARAM;
    T_LE_KEY_ENTRY *p_entry = le_find_key_entry(addr, addr_type);
    if (p_entry == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    T_LE_DATA_LTK ltk;
    if (!le_get_key(p_entry, BTIF_KEY_LE_LOCAL_LTK, (uint8_t *)&ltk))
        return GAP_CAUSE_INVALID_PARAM;
    *p_type = ltk.key_type;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_bond_just_work_confirm(uint8_t conn_id, T_GAP_CFM_CAUSE cause)
{
    if (conn_id >= GAP_MAX_LINKS || !gap_link_table[conn_id].is_used)
        return GAP_CAUSE_NON_CONN;
    T_LE_LINK *p_link = &gap_link_table[conn_id];
    btif_just_work_req_cfm(p_link->remote_bd, p_link->remote_bd_type, (uint8_t)cause);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_gen_rand_addr(T_GAP_RAND_ADDR_TYPE rand_addr_type, uint8_t *random_bd)
{
    if (rand_addr_type != GAP_RAND_ADDR_STATIC)
    {
        return btif_le_gen_rand_addr((uint8_t)rand_addr_type, random_bd)
                   ? GAP_CAUSE_SUCCESS
                   : GAP_CAUSE_SEND_REQ_FAILED;
    }
    if (random_bd == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    /* Six draws, each giving one octet from its own position. */
    static const uint8_t shift[GAP_BD_ADDR_LEN] = {0, 8, 16, 24, 0, 8};
    for (uint8_t i = 0; i < GAP_BD_ADDR_LEN; ++i)
        random_bd[i] = (uint8_t)((uint32_t)rand() >> shift[i]);
    random_bd[5] |= STATIC_ADDR_TOP_BITS;
    /* The two addresses a static address may not be. */
    const bool lowest = all_zero(random_bd, GAP_BD_ADDR_LEN - 1) && random_bd[5] == 0xC0;
    if (lowest || all_ff(random_bd, GAP_BD_ADDR_LEN))
        random_bd[0] = STATIC_ADDR_REPLACEMENT;

    char text[LEKIT_BDADDR_TEXT_LEN];
    lekit_bdaddr_text(random_bd, text);
    log_direct(COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_DIRECT, MODULE_GAP, LEVEL_INFO),
               "le_gen_rand_addr: lekit, random addr %s, addr type %d", text, rand_addr_type);
    return GAP_CAUSE_SUCCESS;
}

bool btif_le_sc_local_oob_init(uint8_t *p_ecc_rand_in, uint8_t *local_rand,
                               T_GAP_LE_LOCAL_OOB_DATA *p_local_oob_data)
{
    if (p_local_oob_data == NULL || local_rand == NULL)
        return false;
    uint8_t seed[ECC_SEED_LEN];
    if (p_ecc_rand_in != NULL)
    {
        memcpy(seed, p_ecc_rand_in, ECC_SEED_LEN);
    }
    else
    {
        /* Eight words; octet k of a word comes from bits 8k..8k+7 of its own draw. */
        for (uint8_t i = 0; i < ECC_SEED_LEN; ++i)
            seed[i] = (uint8_t)(platform_random(0xFFFFFFFFu) >> (8 * (i % 4)));
    }
    const bool made = ecc_make_key(p_local_oob_data->local_pk, p_local_oob_data->local_sk, seed);
    memset(seed, 0, sizeof(seed));
    if (!made)
        return false;
    if (!bt_crypto_f4(p_local_oob_data->local_pk, p_local_oob_data->local_pk, local_rand, 0,
                      p_local_oob_data->confirm))
        return false;
    memcpy(p_local_oob_data->rand, local_rand, KEY_LEN);
    return sm_le_sc_local_oob_init(p_local_oob_data);
}

bool btif_le_sc_peer_oob_init(T_GAP_LE_PEER_OOB_DATA *p_peer_oob_data)
{
    return sm_le_sc_peer_oob_init(p_peer_oob_data);
}

T_GAP_CAUSE le_bond_sc_local_oob_init(uint8_t *p_ecc_rand_in, uint8_t *local_rand,
                                      T_GAP_LE_LOCAL_OOB_DATA *p_local_oob_data)
{
    return btif_le_sc_local_oob_init(p_ecc_rand_in, local_rand, p_local_oob_data)
               ? GAP_CAUSE_SUCCESS
               : GAP_CAUSE_SEND_REQ_FAILED;
}

T_GAP_CAUSE le_bond_sc_peer_oob_init(T_GAP_LE_PEER_OOB_DATA *p_peer_oob_data)
{
    return btif_le_sc_peer_oob_init(p_peer_oob_data) ? GAP_CAUSE_SUCCESS
                                                     : GAP_CAUSE_SEND_REQ_FAILED;
}

/* ---- software reset ---- */

T_GAP_CAUSE gap_sw_reset_req(uint8_t reset_mode)
{
    if (reset_mode != GAP_SW_RESET_WHEN_ADV)
        return GAP_CAUSE_INVALID_PARAM;
    const T_GAP_DEV_STATE state = gap_device_state;
    if (le_get_active_link_num() != 0 || state.gap_init_state != GAP_INIT_STATE_STACK_READY ||
        state.gap_adv_state == GAP_ADV_STATE_IDLE || state.gap_scan_state != GAP_SCAN_STATE_IDLE ||
        state.gap_conn_state != GAP_CONN_DEV_STATE_IDLE)
        return GAP_CAUSE_INVALID_STATE;
    if (!btif_sw_reset_req(reset_mode))
        return GAP_CAUSE_INVALID_STATE;
    return GAP_CAUSE_SUCCESS;
}

void le_handle_sw_reset_rsp(uint16_t cause)
{
    if (cause == 0)
    {
        gap_device_state.gap_adv_state = GAP_ADV_STATE_IDLE;
        gap_device_state.gap_adv_sub_state = 0;
        gap_send_dev_state(GAP_SW_RESET_DEV_STATE_CAUSE);
    }
    app_cb_cause(GAP_MSG_GAP_SW_RESET, cause);
}

/* ---- disconnection ---- */

void patch_le_link_disconnected(uint16_t link_id, uint16_t cause)
{
    T_LE_LINK *p_link = le_link_find_by_link_id(link_id);
    if (p_link == NULL)
    {
        LEKIT_PRINT_ERROR("patch_le_link_disconnected: not find link");
        return;
    }
    /* A connection being set up as master and cancelled ends the initiating state. */
    if (gap_device_state.gap_conn_state == GAP_CONN_DEV_STATE_INITIATING &&
        p_link->conn_state == GAP_CONN_STATE_DISCONNECTING &&
        p_link->role == GAP_LINK_ROLE_MASTER && p_link->link_id == 0)
        gap_device_state.gap_conn_state = GAP_CONN_DEV_STATE_IDLE;
    gap_send_conn_state_msg(p_link->conn_id, GAP_CONN_STATE_DISCONNECTED, cause);
    gap_send_dev_state(0);
    if (p_link->p_buffer != NULL)
    {
        os_mem_free(p_link->p_buffer);
        p_link->p_buffer = NULL;
    }
    le_link_release(p_link);
}

void patch_le_link_handle_disconnect_rsp(T_BTIF_LE_DISCONN_RSP *disc_rsp)
{
    if (disc_rsp->cause != 0)
    {
        LEKIT_PRINT_ERROR("patch_le_link_handle_disconnect_rsp: cause 0x%x", disc_rsp->cause);
        return;
    }
    patch_le_link_disconnected(disc_rsp->link_id, disc_rsp->reason);
}

void patch_le_link_handle_disconnect_ind(T_BTIF_LE_DISCONN_IND *disc_ind)
{
    patch_le_link_disconnected(disc_ind->link_id, disc_ind->cause);
    btif_le_disconn_cfm(disc_ind->link_id);
}

} // extern "C"
