/*
 * Service advertising of the two mesh GATT services: the Mesh Provisioning Service
 * (device UUID and OOB information) while unprovisioned, the Mesh Proxy Service once
 * provisioned (Network ID of each subnet in turn, and Node Identity for 60 seconds);
 * scanning of such advertisements for a provisioner or proxy client; the two proxy
 * contexts of the services; the configuration of service advertising.
 */
#ifndef MESH_SERVICE_H
#define MESH_SERVICE_H

#include <stdbool.h>
#include <stdint.h>

#include "platform_os.h"

#ifdef __cplusplus
extern "C"
{
#endif

#define MESH_SERVICE_UUID_PROVISIONING 0x1827u
#define MESH_SERVICE_UUID_PROXY        0x1828u

/* Default periods of provisioning, proxy and node identity advertising (ms). */
#define MESH_PROV_ADV_PERIOD       3000u
#define MESH_PROXY_ADV_PERIOD      3000u
#define MESH_IDENTITY_ADV_PERIOD   3000u
/* Node identity advertising lasts this long (ms). */
#define MESH_IDENTITY_ADV_DURATION 60000u

/* Advertisement lengths: provisioning, Network ID (without and with the device
 * address), Node Identity. */
#define MESH_SERVICE_ADV_LEN_PROV          29u
#define MESH_SERVICE_ADV_LEN_NET_ID        20u
#define MESH_SERVICE_ADV_LEN_NET_ID_BDADDR 31u
#define MESH_SERVICE_ADV_LEN_NODE_ID       28u

/* Company identifier of the manufacturer data that carries the device address. */
#ifndef MESH_SERVICE_COMPANY_ID
#define MESH_SERVICE_COMPANY_ID 0x005Du
#endif

typedef enum
{
    PROXY_ADV_TYPE_NET_ID = 0,
    PROXY_ADV_TYPE_NODE_IDENTITY = 1
} proxy_adv_type_t;

typedef struct
{
    uint8_t dev_uuid[16];
    uint8_t oob_info[2];
} mesh_service_data_provision_t;

typedef struct
{
    uint8_t type; /* proxy_adv_type_t */
    union
    {
        uint8_t net_id[8]; /* PROXY_ADV_TYPE_NET_ID */
        uint8_t hash[8];   /* PROXY_ADV_TYPE_NODE_IDENTITY, with random */
    };
    uint8_t random[8];
} mesh_service_data_proxy_t;

typedef union
{
    mesh_service_data_provision_t provision;
    mesh_service_data_proxy_t proxy;
} mesh_service_data_t;

typedef enum
{
    MESH_SERVCIE_ADV_CFG_TYPE_PROV_RETRANS_COUNT = 0,
    MESH_SERVCIE_ADV_CFG_TYPE_PROV_RETRANS_INTERVAL = 1,
    MESH_SERVCIE_ADV_CFG_TYPE_PROXY_RETRANS_COUNT = 2,
    MESH_SERVCIE_ADV_CFG_TYPE_PROXY_RETRANS_INTERVAL = 3,
    MESH_SERVCIE_ADV_CFG_TYPE_PROXY_WITH_BT_ADDR = 4
} mesh_service_adv_cfg_type_t;

typedef struct
{
    uint8_t retrans_count;
    uint16_t retrans_interval;
} mesh_service_adv_retrans_t;

typedef struct
{
    mesh_service_adv_retrans_t prov;
    mesh_service_adv_retrans_t proxy;
} mesh_service_adv_param_t;

/* The first 11 octets of every service advertisement, UUIDs and service-data length
 * still zero. */
extern const uint8_t mesh_service_adv_data_header[11];

extern plt_timer_t mesh_service_adv_timer;
extern plt_timer_t mesh_service_id_adv_timer;
extern uint16_t mesh_service_id_adv_count;
extern mesh_service_adv_param_t mesh_service_adv_param;
extern bool mesh_service_proxy_adv_with_bt_addr;

/* Allocates the proxy contexts of the provisioning and proxy services; called by the
 * application once after mesh_node_cfg (whose proxy_num must be at least 2). */
void mesh_service_init(void);
/* Provisioning or proxy service advertising, by node state, every period. */
void mesh_service_adv_start(void);
void mesh_service_adv_stop(void);
/* Handler of MESH_SERVICE_TIMEOUT: one advertisement. */
void mesh_service_adv_send(void);
void mesh_service_timeout_cb(plt_timer_t timer);
/* Node identity advertising for the subnets whose identity is on, for 60 seconds. */
void mesh_service_identity_adv_start(void);
/* Handler of MESH_SERVICE_ID_TIMEOUT. */
void mesh_service_identity_adv_rr(void);
void mesh_service_identity_adv_send(uint16_t net_key_index);
void mesh_service_identity_adv_trigger(bool on_off);
/* A connectable advertising report: the first mesh service data to pf_device_info_cb. */
void mesh_service_adv_receive(uint8_t *bt_addr, uint8_t addr_type, int8_t rssi, uint8_t *pbuffer,
                              uint8_t len);
bool mesh_service_adv_cfg(mesh_service_adv_cfg_type_t type, const void *param, uint16_t param_len);
void mesh_service_deinit(void);

#ifdef __cplusplus
}
#endif

#endif /* MESH_SERVICE_H */
