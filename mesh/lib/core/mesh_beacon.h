/*
 * Mesh beacons: the unprovisioned device beacon an unprovisioned node advertises so that
 * provisioners find it, and the secure network beacon a provisioned node advertises for
 * each of its subnets (IV index, IV Update flag, Key Refresh flag, authenticated with the
 * subnet's beacon key).
 *
 * Beacons leave over the advertising bearer in a task of the GAP scheduler, one per tick
 * of the beacon timer (the secure network beacons of the node's subnets in turn), and the
 * secure network beacon of the first subnet over the proxy connection when the IV state
 * changes. Received secure network beacons drive the IV Update procedure and the Key
 * Refresh procedure of the node.
 *
 * PDUs are kept as on air: one octet of beacon type, then the body, multi-octet numbers
 * big-endian. Everything runs in the mesh task except beacon_timeout_cb (RTOS timer
 * context), which only posts MESH_BEACON_TIMEOUT and re-arms the timer.
 */
#ifndef MESH_BEACON_H
#define MESH_BEACON_H

#include <stdbool.h>
#include <stdint.h>

#include "platform_os.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Beacon periods used when the node's interval is 0 (milliseconds). */
#ifndef MESH_SNB_PERIOD
#define MESH_SNB_PERIOD 10000u
#endif
#ifndef MESH_UDB_PERIOD
#define MESH_UDB_PERIOD 3000u
#endif
/* Unit of the node's udb_interval and snb_interval (milliseconds). */
#define MESH_BEACON_INTERVAL_UNIT 100u

/* Beacon types (first octet of a beacon). */
typedef enum
{
    MESH_BEACON_TYPE_UNB = 0, /* unprovisioned device beacon */
    MESH_BEACON_TYPE_SNB = 1  /* secure network beacon */
} mesh_beacon_type_t;

#define MESH_BEACON_DEV_UUID_SIZE 16
#define MESH_BEACON_OOB_INFO_SIZE 2
#define MESH_BEACON_URI_HASH_SIZE 4
#define MESH_BEACON_NET_ID_SIZE   8
#define MESH_BEACON_IV_INDEX_SIZE 4
#define MESH_BEACON_AUTH_SIZE     8

/* Lengths of whole beacons, the type octet included. */
#define MESH_BEACON_UDB_LEN          19 /* without URI hash */
#define MESH_BEACON_UDB_LEN_URI      23 /* with URI hash */
#define MESH_BEACON_SNB_LEN          22
/* Octets covered by the authentication value of a secure network beacon: Flags, Network
 * ID, IV Index. */
#define MESH_BEACON_SNB_AUTH_MSG_LEN 13

/* Body of an unprovisioned device beacon. */
typedef struct
{
    uint8_t dev_uuid[MESH_BEACON_DEV_UUID_SIZE];
    uint8_t oob_info[MESH_BEACON_OOB_INFO_SIZE]; /* big-endian */
    uint8_t uri_hash[MESH_BEACON_URI_HASH_SIZE]; /* present only in a 23-octet beacon */
} beacon_udb_t;

/* Body of a secure network beacon. */
typedef struct
{
    uint8_t key_refresh_flag : 1;
    uint8_t iv_update_flag : 1;
    uint8_t rfu : 6;
    uint8_t net_id[MESH_BEACON_NET_ID_SIZE];
    uint8_t iv_index[MESH_BEACON_IV_INDEX_SIZE]; /* big-endian */
    uint8_t auth[MESH_BEACON_AUTH_SIZE];
} beacon_snb_t;

/* A beacon: type octet and body. */
typedef struct
{
    uint8_t type; /* mesh_beacon_type_t */
    union
    {
        beacon_udb_t udb;
        beacon_snb_t snb;
    };
} beacon_t;

/* Advertising-task repetition of one beacon kind. */
typedef struct
{
    uint8_t retrans_count;     /* repetitions after the first advertisement, 0: as the task */
    uint16_t retrans_interval; /* listening time between repetitions (ms) */
} beacon_retrans_t;

typedef struct
{
    beacon_retrans_t udb;
    beacon_retrans_t snb;
} beacon_param_t;

/* Configuration items of beacon_cfg and the size of each item's value. */
typedef enum
{
    BEACON_CFG_TYPE_UDB_RETRANS_COUNT = 0,    /* 1 octet */
    BEACON_CFG_TYPE_UDB_RETRANS_INTERVAL = 1, /* 2 octets, little-endian */
    BEACON_CFG_TYPE_SNB_RETRANS_COUNT = 2,    /* 1 octet */
    BEACON_CFG_TYPE_SNB_RETRANS_INTERVAL = 3  /* 2 octets, little-endian */
} beacon_cfg_type_t;

/* Module state: the beacon timer (NULL while beacons are off) and the repetition of each
 * beacon kind (zero at start). */
extern plt_timer_t beacon_timer;
extern beacon_param_t beacon_param;

/* Turns beacons on: secure network beacons while provisioned, unprovisioned device
 * beacons otherwise; one is sent at once, then one per period. */
void beacon_start(void);
/* Turns beacons off: clears the node's feature bit of the current kind and deletes the
 * timer. */
void beacon_stop(void);
/* beacon_stop, then the repetition settings back to zero. */
void beacon_deinit(void);
/* Stores one configuration item; false for an unknown type, a missing value or a
 * length other than the item's size. */
bool beacon_cfg(beacon_cfg_type_t type, const uint8_t *pparam, uint16_t param_len);

/* The mesh task's handler of MESH_BEACON_TIMEOUT: one beacon of the node's kind. */
void beacon_send(void);
/* Timer callback: posts MESH_BEACON_TIMEOUT; while unprovisioned also re-arms the timer
 * with a new period jittered by 0 to 255 ms. */
void beacon_timeout_cb(plt_timer_t ptimer);
/* Sends one unprovisioned device beacon. */
void beacon_udb_send(void);
/* Sends the secure network beacon of the next subnet. */
void beacon_snb_send(void);
/* Builds the secure network beacon of a network-key entry into pbeacon (22 octets);
 * false, with nothing written, for an entry that holds no key of its own (unused or a
 * friendship-key entry). */
bool beacon_snb_gen(uint16_t key_index, beacon_t *pbeacon);
/* The first 8 octets of AES-CMAC under beacon_key over the 13 octets Flags, Network ID,
 * IV Index at beacon_value. */
void beacon_auth_snb(const uint8_t beacon_key[16], const uint8_t *beacon_value,
                     uint8_t auth_value[MESH_BEACON_AUTH_SIZE]);
/* Sends the secure network beacon of network-key entry 0 over the proxy connection. */
void beacon_snb_send_via_proxy(void);

/* A received beacon (from the advertising bearer, or from a proxy connection with a
 * NULL address, address type 0 and RSSI 127); len counts the type octet. */
void beacon_receive(uint8_t *bt_addr, uint8_t bt_addr_type, int8_t rssi, uint8_t *pbuffer,
                    uint8_t len);
/* true for a known beacon type of its length: type 0 with 19 or 23 octets, type 1 with
 * 22 octets (the type octet included). */
bool beacon_filter(const uint8_t *pbuffer, uint8_t len);
/* Filter of received secure network beacons; accepts every one. */
bool beacon_filter_snb(const beacon_snb_t *pbeacon);
/* Authenticates a received secure network beacon (its 21-octet body) against the node's
 * subnets and applies the IV Update and Key Refresh steps it proposes. */
void beacon_handle_snb(const beacon_snb_t *pbeacon);

/* URI hash of the unprovisioned device beacon from the URI data (the URI AD type's
 * value); sets the node's uri_hash and uri_flag. */
void beacon_uri_hash_gen(const uint8_t *uri_data, uint16_t len);

#ifdef __cplusplus
}
#endif

#endif /* MESH_BEACON_H */
