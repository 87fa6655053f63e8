/*
 * Foundation models of the Bluetooth Mesh Profile: the opcodes and status codes of the
 * Configuration and Health models, the octet helpers their messages share, and the
 * model identifiers. Opcodes are written as access_opcode_parse gives them (the opcode
 * octets read big-endian). Every multi-octet field of these messages is little-endian.
 */
#ifndef CFG_MODEL_H
#define CFG_MODEL_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_node.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* ---- model identifiers (node core form) ---- */
#define MESH_MODEL_CFG_CLIENT    MESH_MODEL_TRANSFORM(0x0001)
#define MESH_MODEL_HEALTH_CLIENT MESH_MODEL_TRANSFORM(0x0003)

/* ---- Configuration messages ---- */
#define CFG_OP_APP_KEY_ADD              0x00u
#define CFG_OP_APP_KEY_UPDATE           0x01u
#define CFG_OP_COMPO_DATA_STATUS        0x02u
#define CFG_OP_MODEL_PUB_SET            0x03u
#define CFG_OP_HB_PUB_STATUS            0x06u
#define CFG_OP_APP_KEY_DELETE           0x8000u
#define CFG_OP_APP_KEY_GET              0x8001u
#define CFG_OP_APP_KEY_LIST             0x8002u
#define CFG_OP_APP_KEY_STATUS           0x8003u
#define CFG_OP_COMPO_DATA_GET           0x8008u
#define CFG_OP_BEACON_GET               0x8009u
#define CFG_OP_BEACON_SET               0x800Au
#define CFG_OP_BEACON_STATUS            0x800Bu
#define CFG_OP_DEFAULT_TTL_GET          0x800Cu
#define CFG_OP_DEFAULT_TTL_SET          0x800Du
#define CFG_OP_DEFAULT_TTL_STATUS       0x800Eu
#define CFG_OP_FRIEND_GET               0x800Fu
#define CFG_OP_FRIEND_SET               0x8010u
#define CFG_OP_FRIEND_STATUS            0x8011u
#define CFG_OP_PROXY_GET                0x8012u
#define CFG_OP_PROXY_SET                0x8013u
#define CFG_OP_PROXY_STATUS             0x8014u
#define CFG_OP_KEY_REFRESH_PHASE_GET    0x8015u
#define CFG_OP_KEY_REFRESH_PHASE_SET    0x8016u
#define CFG_OP_KEY_REFRESH_PHASE_STATUS 0x8017u
#define CFG_OP_MODEL_PUB_GET            0x8018u
#define CFG_OP_MODEL_PUB_STATUS         0x8019u
#define CFG_OP_MODEL_PUB_VA_SET         0x801Au
#define CFG_OP_MODEL_SUB_ADD            0x801Bu
#define CFG_OP_MODEL_SUB_DELETE         0x801Cu
#define CFG_OP_MODEL_SUB_DELETE_ALL     0x801Du
#define CFG_OP_MODEL_SUB_OVERWRITE      0x801Eu
#define CFG_OP_MODEL_SUB_STATUS         0x801Fu
#define CFG_OP_MODEL_SUB_VA_ADD         0x8020u
#define CFG_OP_MODEL_SUB_VA_DELETE      0x8021u
#define CFG_OP_MODEL_SUB_VA_OVERWRITE   0x8022u
#define CFG_OP_NET_TRANSMIT_GET         0x8023u
#define CFG_OP_NET_TRANSMIT_SET         0x8024u
#define CFG_OP_NET_TRANSMIT_STATUS      0x8025u
#define CFG_OP_RELAY_GET                0x8026u
#define CFG_OP_RELAY_SET                0x8027u
#define CFG_OP_RELAY_STATUS             0x8028u
#define CFG_OP_SIG_MODEL_SUB_GET        0x8029u
#define CFG_OP_SIG_MODEL_SUB_LIST       0x802Au
#define CFG_OP_VENDOR_MODEL_SUB_GET     0x802Bu
#define CFG_OP_VENDOR_MODEL_SUB_LIST    0x802Cu
#define CFG_OP_LPN_POLL_TIMEOUT_GET     0x802Du
#define CFG_OP_LPN_POLL_TIMEOUT_STATUS  0x802Eu
#define CFG_OP_HB_PUB_GET               0x8038u
#define CFG_OP_HB_PUB_SET               0x8039u
#define CFG_OP_HB_SUB_GET               0x803Au
#define CFG_OP_HB_SUB_SET               0x803Bu
#define CFG_OP_HB_SUB_STATUS            0x803Cu
#define CFG_OP_MODEL_APP_BIND           0x803Du
#define CFG_OP_MODEL_APP_STATUS         0x803Eu
#define CFG_OP_MODEL_APP_UNBIND         0x803Fu
#define CFG_OP_NET_KEY_ADD              0x8040u
#define CFG_OP_NET_KEY_DELETE           0x8041u
#define CFG_OP_NET_KEY_GET              0x8042u
#define CFG_OP_NET_KEY_LIST             0x8043u
#define CFG_OP_NET_KEY_STATUS           0x8044u
#define CFG_OP_NET_KEY_UPDATE           0x8045u
#define CFG_OP_NODE_IDENTITY_GET        0x8046u
#define CFG_OP_NODE_IDENTITY_SET        0x8047u
#define CFG_OP_NODE_IDENTITY_STATUS     0x8048u
#define CFG_OP_NODE_RESET               0x8049u
#define CFG_OP_NODE_RESET_STATUS        0x804Au
#define CFG_OP_SIG_MODEL_APP_GET        0x804Bu
#define CFG_OP_SIG_MODEL_APP_LIST       0x804Cu
#define CFG_OP_VENDOR_MODEL_APP_GET     0x804Du
#define CFG_OP_VENDOR_MODEL_APP_LIST    0x804Eu

/* ---- Health messages ---- */
#define HEALTH_OP_CURRENT_STATUS    0x04u
#define HEALTH_OP_FAULT_STATUS      0x05u
#define HEALTH_OP_ATTN_GET          0x8004u
#define HEALTH_OP_ATTN_SET          0x8005u
#define HEALTH_OP_ATTN_SET_UNACK    0x8006u
#define HEALTH_OP_ATTN_STATUS       0x8007u
#define HEALTH_OP_FAULT_CLEAR       0x802Fu
#define HEALTH_OP_FAULT_CLEAR_UNACK 0x8030u
#define HEALTH_OP_FAULT_GET         0x8031u
#define HEALTH_OP_FAULT_TEST        0x8032u
#define HEALTH_OP_FAULT_TEST_UNACK  0x8033u
#define HEALTH_OP_PERIOD_GET        0x8034u
#define HEALTH_OP_PERIOD_SET        0x8035u
#define HEALTH_OP_PERIOD_SET_UNACK  0x8036u
#define HEALTH_OP_PERIOD_STATUS     0x8037u

/* ---- status codes of the Configuration messages ---- */
typedef enum
{
    CFG_STATUS_SUCCESS = 0x00,
    CFG_STATUS_INVALID_ADDRESS = 0x01,
    CFG_STATUS_INVALID_MODEL = 0x02,
    CFG_STATUS_INVALID_APP_KEY_INDEX = 0x03,
    CFG_STATUS_INVALID_NET_KEY_INDEX = 0x04,
    CFG_STATUS_INSUFFICIENT_RESOURCES = 0x05,
    CFG_STATUS_KEY_INDEX_ALREADY_STORED = 0x06,
    CFG_STATUS_INVALID_PUBLISH_PARAMETERS = 0x07,
    CFG_STATUS_NOT_A_SUBSCRIBE_MODEL = 0x08,
    CFG_STATUS_STORAGE_FAILURE = 0x09,
    CFG_STATUS_FEATURE_NOT_SUPPORTED = 0x0A,
    CFG_STATUS_CANNOT_UPDATE = 0x0B,
    CFG_STATUS_CANNOT_REMOVE = 0x0C,
    CFG_STATUS_CANNOT_BIND = 0x0D,
    CFG_STATUS_TEMPORARILY_UNABLE_TO_CHANGE_STATE = 0x0E,
    CFG_STATUS_CANNOT_SET = 0x0F,
    CFG_STATUS_UNSPECIFIED_ERROR = 0x10,
    CFG_STATUS_INVALID_BINDING = 0x11
} cfg_status_t;

/* Key indexes are 12 bits; a key index field with any of its upper four bits set is
 * outside the range the messages allow. */
#define CFG_KEY_INDEX_MAX 0x0FFFu

/* Key Refresh Phase Set transitions. */
#define CFG_KEY_REFRESH_TRANSITION_2 0x02u /* use the new keys only */
#define CFG_KEY_REFRESH_TRANSITION_3 0x03u /* revoke the old keys */

/* Node Identity values. */
#define CFG_NODE_IDENTITY_STOPPED     0x00u
#define CFG_NODE_IDENTITY_RUNNING     0x01u
#define CFG_NODE_IDENTITY_UNSUPPORTED 0x02u

/* ---- octet helpers (little-endian fields) ---- */

static inline uint16_t cfg_get_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | ((uint16_t)p[1] << 8));
}

static inline void cfg_put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline uint32_t cfg_get_le24(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
}

static inline void cfg_put_le24(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
}

/* Writes an opcode (1, 2 or 3 octets) and returns its length. */
uint8_t cfg_put_opcode(uint8_t *p, uint32_t opcode);

/* Two 12-bit key indexes packed into three octets (first in the low 12 bits). */
static inline void cfg_put_key_pair(uint8_t *p, uint16_t first, uint16_t second)
{
    cfg_put_le24(p, (uint32_t)(first & CFG_KEY_INDEX_MAX) |
                        ((uint32_t)(second & CFG_KEY_INDEX_MAX) << 12));
}

static inline void cfg_get_key_pair(const uint8_t *p, uint16_t *pfirst, uint16_t *psecond)
{
    uint32_t v = cfg_get_le24(p);
    *pfirst = (uint16_t)(v & CFG_KEY_INDEX_MAX);
    *psecond = (uint16_t)((v >> 12) & CFG_KEY_INDEX_MAX);
}

/* A list of key indexes as the list messages carry it: pairs in three octets, an odd
 * last one in two. Returns the octets written. */
uint16_t cfg_put_key_list(uint8_t *p, const uint16_t *pindexes, uint16_t num);
/* Reads such a list of len octets into at most max_num indexes; returns the count,
 * or -1 when len is not a length such a list can have (3 octets per pair, an odd one
 * in 2). */
int cfg_get_key_list(const uint8_t *p, uint16_t len, uint16_t *pindexes, uint16_t max_num);

/* A model identifier as the messages carry it: a SIG model in 2 octets, a vendor model
 * in 4 (company id, then model id). Returns the octets written. */
uint8_t cfg_put_model_id(uint8_t *p, uint32_t model_id);
/* Reads a model identifier of len (2 or 4) octets into the node core's form. */
uint32_t cfg_get_model_id(const uint8_t *p, uint8_t len);

/* Log value of a count (2^(n-1) <= count < 2^n; 0 for 0; 0xFF for a saturated count
 * of 0xFFFF), as Heartbeat Subscription Status carries it. */
uint8_t cfg_count_log(uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* CFG_MODEL_H */
