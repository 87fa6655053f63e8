/*
 * Key store of the mesh node: device keys, network keys with their derived material,
 * friendship keys, application keys and virtual addresses, all held in the global node
 * record (mesh_node_t, mesh_node.h).
 *
 * Network and application keys go through the Key Refresh procedure as a seven-state
 * machine per entry. Every entry has two key slots ("loops") that swap roles from one
 * refresh to the next; the digit in a state's name tells which slot held the key that
 * was current before the refresh began (1: slot 0, 2: slot 1):
 *
 *   state      phase  slot 0     slot 1
 *   INVALID      -    empty      empty
 *   NORMAL1      0    current    empty
 *   UPDATE1      1    old        new
 *   REFRESH1     2    old        new
 *   NORMAL2      0    empty      current
 *   UPDATE2      1    new        old
 *   REFRESH2     2    new        old
 *
 * Local indexes (positions in the tables) are trusted by the network- and
 * application-key operations. Everything here runs in the mesh task.
 */
#ifndef MESH_NODE_KEY_H
#define MESH_NODE_KEY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define MESH_KEY_SIZE        16
#define MESH_NET_ID_SIZE     8
#define MESH_LABEL_UUID_SIZE 16

/* Key state of one network- or application-key entry (one octet). */
typedef uint8_t mesh_key_state_t;
enum
{
    MESH_KEY_STATE_INVALID = 0,
    MESH_KEY_STATE_NORMAL1 = 1,
    MESH_KEY_STATE_UPDATE1 = 2,
    MESH_KEY_STATE_REFRESH1 = 3,
    MESH_KEY_STATE_NORMAL2 = 4,
    MESH_KEY_STATE_UPDATE2 = 5,
    MESH_KEY_STATE_REFRESH2 = 6
};

/* Slot ("loop") answer that names no slot. */
#define MESH_KEY_LOOP_NONE 2

/* Bit 15 of net_key_index_g marks a friendship-key entry; its low bits then hold the
 * local index of the master network-key entry. */
#define MESH_FRND_KEY_FLAG 0x8000u

/* One filled network-key slot: the key and everything derived from it. */
typedef struct
{
    uint8_t net_key[MESH_KEY_SIZE];
    uint8_t nid;                        /* NID from k2 */
    uint8_t encrypt_key[MESH_KEY_SIZE]; /* from k2 */
    uint8_t privacy_key[MESH_KEY_SIZE]; /* from k2 */
    uint8_t net_id[MESH_NET_ID_SIZE];   /* from k3 */
    uint8_t beacon_key[MESH_KEY_SIZE];
    uint8_t identity_key[MESH_KEY_SIZE];
} net_key_t, *net_key_p;

typedef struct
{
    mesh_key_state_t key_state;
    uint8_t identity;         /* node identity state of the subnet */
    uint16_t net_key_index_g; /* global NetKey Index; bit 15: friendship key */
    net_key_t *pnet_key[2];   /* slot 0 and slot 1, NULL when empty */
} net_key_list_t;

typedef struct
{
    uint8_t app_key[MESH_KEY_SIZE];
    uint8_t aid; /* AID from k4 */
} app_key_t, *app_key_p;

typedef struct
{
    mesh_key_state_t key_state;
    uint16_t net_key_binding; /* local index of the bound network-key entry */
    uint16_t app_key_index_g; /* global AppKey Index */
    app_key_t *papp_key[2];
} app_key_list_t;

typedef struct
{
    uint16_t unicast_addr; /* first unicast address of the key's owner */
    uint8_t element_num;   /* element count of the owner */
    uint8_t used;          /* non-zero while the entry is in use */
    uint8_t dev_key[MESH_KEY_SIZE];
} dev_key_t;

typedef struct
{
    uint16_t vir_addr; /* 0 marks a free entry */
    uint16_t count;    /* subscriptions and publications using the label */
    uint8_t label_uuid[MESH_LABEL_UUID_SIZE];
} vir_addr_t;

typedef enum
{
    MESH_ADDR_TYPE_UNASSIGNED = 0,
    MESH_ADDR_TYPE_UNICAST = 1,
    MESH_ADDR_TYPE_VIRTUAL = 2,
    MESH_ADDR_TYPE_GROUP = 3
} mesh_addr_type_t;

/* Fixed group addresses. */
#define MESH_UNASSIGNED_ADDR      0x0000u
#define MESH_GROUP_ADDR_ALL_PROXY 0xFFFCu
#define MESH_GROUP_ADDR_ALL_FRND  0xFFFDu
#define MESH_GROUP_ADDR_ALL_RELAY 0xFFFEu
#define MESH_GROUP_ADDR_ALL_NODE  0xFFFFu

/* ---- key-state tables ---- */

/* Slot to transmit with: 0, 1, or 2 when there is none. */
uint8_t key_state_to_tx_loop(mesh_key_state_t key_state);
/* Slot holding the newest key. */
uint8_t key_state_to_new_loop(mesh_key_state_t key_state);
/* Master slot to derive friendship keys from; 2 in phase 2 and INVALID. */
uint8_t key_state_to_frnd_key_loop(mesh_key_state_t key_state);
/* Key Refresh flag to send: true in phase 2. */
bool key_state_to_key_refresh_flag(mesh_key_state_t key_state);
/* Key Refresh phase 0, 1 or 2; 0 for any value above REFRESH2. */
uint8_t key_state_to_key_refresh_phase(mesh_key_state_t key_state);

/* ---- network keys ---- */

/* Fills the next slot of the entry with the key and its derived material. */
bool net_key_update(uint16_t net_key_index, uint16_t net_key_index_g, const uint8_t key[16]);
/* Advances the refresh phase by one step; false when the state has none to take. */
bool net_key_refresh(uint16_t net_key_index);
/* Number of refresh steps (0, 1 or 2) a received Key Refresh flag asks for, counting
 * the flag only when net_key_loop (the slot that authenticated it) holds the new key. */
uint8_t net_key_refresh_check(uint16_t net_key_index, uint8_t net_key_loop, bool key_refresh_flag);
/* Local index of the entry taken, or net_key_num when every entry is in use. */
uint16_t net_key_add(uint16_t net_key_index_g, const uint8_t key[16]);
void net_key_delete(uint16_t net_key_index);
/* First entry in state INVALID, or net_key_num. */
uint16_t net_key_available(void);
/* Entries in use, friendship keys included. */
uint16_t net_key_valid_num(void);
uint16_t net_key_index_to_global(uint16_t net_key_index);
/* First entry in use whose global index equals all 16 bits, else net_key_num. */
uint16_t net_key_index_from_global(uint16_t net_key_index_g);
/* Writes the global index of every entry in use, in entry order; returns the count.
 * The array must hold net_key_num values. */
uint16_t net_key_dump(uint16_t *pnet_key_indexes);
/* true when an entry in use has global index 0. */
bool net_key_primary_subnet_check(void);
bool net_key_is_frnd_key(uint16_t net_key_index);
bool frnd_key_check(uint16_t net_key_index);
/* Derives friendship credentials into the next slot of entry frnd_key_index from the
 * master entry with the 9-octet k2 parameter p. */
bool frnd_key_update(uint16_t frnd_key_index, uint16_t master_key_index, const uint8_t *p);
/* Takes key_refresh refresh steps on the network key, its bound application keys and
 * the friendship keys derived from it. */
void mesh_key_refresh(uint8_t key_refresh, uint16_t net_key_index);

/* ---- application keys ---- */

bool app_key_update(uint16_t app_key_index, uint16_t net_key_index, uint16_t app_key_index_g,
                    const uint8_t key[16]);
bool app_key_refresh(uint16_t app_key_index);
/* Local index of the entry taken, or app_key_num when every entry is in use. */
uint16_t app_key_add(uint16_t net_key_index, uint16_t app_key_index_g, const uint8_t key[16]);
void app_key_delete(uint16_t app_key_index);
uint16_t app_key_index_to_global(uint16_t app_key_index);
uint16_t app_key_index_from_global(uint16_t app_key_index_g);
/* Global indexes of the entries in use bound to the network key; returns the count.
 * The array must hold app_key_num values. */
uint16_t app_key_dump(uint16_t net_key_index, uint16_t *papp_key_indexes);

/* ---- device keys ---- */

void dev_key_set(uint16_t dev_key_index, uint16_t unicast_addr, uint8_t element_num,
                 const uint8_t dev_key[16]);
void dev_key_get(uint16_t dev_key_index, uint8_t dev_key[16]);
/* First entry not in use or with element_num 0, else -1. */
int dev_key_get_available_idx(void);
/* Entry whose address range holds addr, else -1. */
int dev_key_find(uint16_t addr);
/* -1 when the range overlaps an entry in use, -2 when no entry is free, else the index. */
int dev_key_add(uint16_t unicast_addr, uint8_t element_num, const uint8_t dev_key[16]);
void dev_key_delete(uint16_t dev_key_index);

/* ---- virtual addresses ---- */

/* Entry holding the label, else vir_addr_num. */
uint16_t vir_addr_get_index(const uint8_t label_uuid[16]);
/* Virtual address of the entry; 0 for an index out of range. */
uint16_t vir_addr_get(uint16_t index);
bool vir_addr_available(void);
/* Adds a user of the label; its entry index, or vir_addr_num when no entry is free. */
uint16_t vir_addr_add(const uint8_t label_uuid[16]);
/* Removes one user; the entry is freed with the last one, and the entry is stored. */
void vir_addr_delete(uint16_t index);

/* ---- addresses ---- */

mesh_addr_type_t mesh_addr_type_classify(uint16_t mesh_addr);
/* true for a fixed group address this node answers to with its current features. */
bool fixed_group_addr_check_by_node(uint16_t mesh_addr);
struct _mesh_model_info_t;
/* As by node, but all-proxies, all-friends and all-relays count only for a model on the
 * primary element. */
bool fixed_group_addr_check_by_model(uint16_t mesh_addr,
                                     const struct _mesh_model_info_t *pmodel_info);

#ifdef __cplusplus
}
#endif

#endif /* MESH_NODE_KEY_H */
