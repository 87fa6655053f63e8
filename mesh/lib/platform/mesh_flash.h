/*
 * Persistent storage of the mesh node, outside the library: the stored items and the
 * table limits of the storage.
 */
#ifndef MESH_FLASH_H
#define MESH_FLASH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

typedef enum
{
    MESH_FLASH_PARAMS_NODE_INFO = 0,
    MESH_FLASH_PARAMS_IV_INDEX = 1,
    MESH_FLASH_PARAMS_IV_UPDATE_FLAG = 2,
    MESH_FLASH_PARAMS_SEQ = 3,
    MESH_FLASH_PARAMS_TTL = 4,
    MESH_FLASH_PARAMS_FEATURES = 5,
    MESH_FLASH_PARAMS_NWK_TX_PARAMS = 6,
    MESH_FLASH_PARAMS_HB_PARAMS = 7,
    MESH_FLASH_PARAMS_DEV_KEY = 8,
    MESH_FLASH_PARAMS_NET_KEY = 9,
    MESH_FLASH_PARAMS_APP_KEY = 10,
    MESH_FLASH_PARAMS_VIR_ADDR = 11,
    MESH_FLASH_PARAMS_RPL = 12,
    MESH_FLASH_PARAMS_RPL_ENTRY = 13,
    MESH_FLASH_PARAMS_RPL_SEQ = 14,
    MESH_FLASH_PARAMS_MODEL_PUB_PARAMS = 15,
    MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING = 16,
    MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR = 17
} flash_params_type_t;

#define MESH_DEV_KEY_NUM_MAX        1
#define MESH_NET_KEY_NUM_MAX        3
#define MESH_APP_KEY_NUM_MAX        3
#define MESH_VIR_ADDR_NUM_MAX       3
#define MESH_RPL_ENTRY_NUM_MAX      20
#define MESH_MODEL_NUM_MAX          1
#define MESH_MODEL_SUB_ADDR_NUM_MAX 10

/* Stores one item. param names the entry index (keys, virtual addresses, models), or
 * points to the value to record (sequence number), or is NULL for items read from the
 * node record. */
bool mesh_flash_store(flash_params_type_t param_type, void *param);

/* Loads every stored item into the node record. */
bool mesh_flash_restore(void);

/* Erases every stored item. */
void mesh_flash_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* MESH_FLASH_H */
