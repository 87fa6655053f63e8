/*
 * BLE host stack interface: LE bond storage, key table and security primitives.
 *
 * The stack keeps one storage block per bond slot (le_link_block_size octets from
 * le_fs_start_offset + le_fs_remote_bd_offset, slots 0..bond_storage_num - 1); the
 * block starts with the 8-octet T_LE_REMOTE_BD, the rest is the stack's own layout.
 * Loaders return 0 on success.
 */
#ifndef BT_GAP_BOND_LE_H
#define BT_GAP_BOND_LE_H

#include "bluetooth/gap/gap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* T_LE_REMOTE_BD.bond_flags */
#define LE_BOND_EXIST_BIT 0x01
#define LE_LOCAL_IRK_DIST_BIT 0x02
#define LE_LOCAL_ADD_TYPE_RAND_BIT 0x04

/* T_LE_KEY_ENTRY.flags */
#define LE_KEY_STORE_REMOTE_BD_BIT 0x01
#define LE_KEY_STORE_LOCAL_LTK_BIT 0x02
#define LE_KEY_STORE_REMOTE_LTK_BIT 0x04
#define LE_KEY_STORE_REMOTE_IRK_BIT 0x08
#define LE_KEY_STORE_LOCAL_CSRK_BIT 0x10
#define LE_KEY_STORE_REMOTE_CSRK_BIT 0x20
#define LE_KEY_STORE_CCCD_DATA_BIT 0x40
#define LE_KEY_STORE_LOCAL_IRK_BIT 0x80

/* Remote address of a bond, also its stored form (8 octets). */
typedef struct {
    uint8_t addr[GAP_BD_ADDR_LEN]; /* least significant octet first */
    uint8_t remote_bd_type;
    uint8_t bond_flags;
} T_LE_REMOTE_BD;

/* Key-table entry (24 octets). */
typedef struct {
    bool is_used;
    uint8_t idx;            /* bond slot */
    uint16_t flags;         /* LE_KEY_STORE_..._BIT */
    uint8_t local_bd_type;  /* 0 public, 1 random */
    uint8_t app_data;
    uint8_t reserved[2];
    T_LE_REMOTE_BD remote_bd;
    T_LE_REMOTE_BD resolved_remote_bd;
} T_LE_KEY_ENTRY;

typedef struct {
    uint8_t link_key_length;
    uint8_t padding[3];
    uint8_t key[28];
} T_LE_LTK;
typedef T_LE_LTK T_LE_LOCAL_LTK;
typedef T_LE_LTK T_LE_REMOTE_LTK;

typedef struct {
    uint8_t key[16];
    uint8_t addr[GAP_BD_ADDR_LEN];
    uint8_t addr_type;
    uint8_t key_exist;
} T_LE_REMOTE_IRK;

typedef struct {
    uint8_t key[16];
    uint32_t sign_count;
    uint8_t key_type;
    uint8_t key_exist;
    uint8_t padding[2];
} T_LE_CSRK;
typedef T_LE_CSRK T_LE_LOCAL_CSRK;
typedef T_LE_CSRK T_LE_REMOTE_CSRK;

/* LTK as le_get_key returns it. */
typedef struct {
    uint8_t key[16];
    uint8_t rand[8];
    uint16_t ediv;
    uint8_t key_size;
    uint8_t key_type;
} T_LE_DATA_LTK;

GAP_STATIC_ASSERT(sizeof(T_LE_REMOTE_BD) == 8, "stored form");
GAP_STATIC_ASSERT(sizeof(T_LE_KEY_ENTRY) == 24, "stack record");
GAP_STATIC_ASSERT(sizeof(T_LE_LTK) == 32, "stack record");
GAP_STATIC_ASSERT(sizeof(T_LE_REMOTE_IRK) == 24, "stack record");
GAP_STATIC_ASSERT(sizeof(T_LE_CSRK) == 24, "stack record");
GAP_STATIC_ASSERT(sizeof(T_LE_DATA_LTK) == 28, "stack record");

typedef enum {
    BTIF_KEY_LE_LOCAL_LTK = 0x11,
    BTIF_KEY_LE_REMOTE_LTK = 0x12,
    BTIF_KEY_LE_LOCAL_IRK = 0x13,
    BTIF_KEY_LE_REMOTE_IRK = 0x14,
    BTIF_KEY_LE_LOCAL_CSRK = 0x15,
    BTIF_KEY_LE_REMOTE_CSRK = 0x16
} T_BTIF_KEY_TYPE;

/* LE Secure Connections out-of-band records. */
typedef struct {
    uint8_t present;
    uint8_t rand[16];
    uint8_t confirm[16];
    uint8_t bd_addr_to[GAP_BD_ADDR_LEN];
    uint8_t local_sk[32];
    uint8_t local_pk[64];
} T_GAP_LE_LOCAL_OOB_DATA;

typedef struct {
    uint8_t present;
    uint8_t rand[16];
    uint8_t confirm[16];
    uint8_t bd_addr_from[GAP_BD_ADDR_LEN];
} T_GAP_LE_PEER_OOB_DATA;

GAP_STATIC_ASSERT(sizeof(T_GAP_LE_LOCAL_OOB_DATA) == 135, "record size");
GAP_STATIC_ASSERT(sizeof(T_GAP_LE_PEER_OOB_DATA) == 39, "record size");

/* Storage layout words. */
extern uint8_t bond_storage_num;
extern uint16_t le_fs_start_offset;
extern uint16_t le_fs_remote_bd_offset;
extern uint16_t le_link_block_size;

/* Key table. */
T_LE_KEY_ENTRY *le_find_key_entry(uint8_t *bd_addr, uint8_t bd_type);
T_LE_KEY_ENTRY *le_find_entry_by_aes(uint8_t *unresolved_addr, uint8_t addr_type);
bool le_get_key(T_LE_KEY_ENTRY *p_entry, T_BTIF_KEY_TYPE key_type, uint8_t *p_key);
T_LE_KEY_ENTRY *le_allocate_key_entry(uint8_t *bd_addr, uint8_t bd_type, uint8_t local_bd_type);
void le_bond_delete_by_idx(uint8_t idx);
T_LE_KEY_ENTRY *le_get_low_priority_bond(void);
bool bond_priority_queue_add(uint8_t bond_type, uint8_t idx);

/* Per-bond records in flash. */
uint32_t flash_load_le_remote_bd(T_LE_REMOTE_BD *p_data, uint8_t idx);
uint32_t flash_load_le_local_ltk(T_LE_LOCAL_LTK *p_data, uint8_t idx);
uint32_t flash_load_le_remote_ltk(T_LE_REMOTE_LTK *p_data, uint8_t idx);
uint32_t flash_load_le_remote_irk(T_LE_REMOTE_IRK *p_data, uint8_t idx);
uint32_t flash_load_le_local_csrk(T_LE_LOCAL_CSRK *p_data, uint8_t idx);
uint32_t flash_load_le_remote_csrk(T_LE_REMOTE_CSRK *p_data, uint8_t idx);
uint16_t flash_read_le_cccd_length(uint8_t idx);
/* Raw block access: len octets at offset inside slot idx's block of block_size octets. */
uint32_t imp_flash_load(uint8_t *p_data, uint32_t offset, uint32_t block_size, uint32_t len,
                        uint8_t idx);
uint32_t imp_flash_save(uint8_t *p_data, uint32_t offset, uint32_t block_size, uint32_t len,
                        uint8_t idx);

/* Security primitives. */
bool sm_le_sc_local_oob_init(T_GAP_LE_LOCAL_OOB_DATA *p_local_oob_data);
bool sm_le_sc_peer_oob_init(T_GAP_LE_PEER_OOB_DATA *p_peer_oob_data);
/* f4(U, V, X, Z) of LE Secure Connections: U, V 32 octets, X 16 octets, result 16. */
bool bt_crypto_f4(uint8_t *u, uint8_t *v, uint8_t *x, uint8_t z, uint8_t *out);
/* A random number below or equal to max from the platform's random source. */
uint32_t platform_random(uint32_t max);

#ifdef __cplusplus
}
#endif

#endif /* BT_GAP_BOND_LE_H */
