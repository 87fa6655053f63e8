/*
 * The mesh node: the single global record mesh_node that every mesh object reads, and
 * the types it is built from (features, configuration, elements and models).
 *
 * The key store (mesh_node_key.h), the sequence number / IV index (mesh_node_iv.h),
 * elements and models (mesh_node_model.h) and the lifecycle (mesh_node_life.h) are
 * parts of this module and come with this header.
 */
#ifndef MESH_NODE_H
#define MESH_NODE_H

#include <stdbool.h>
#include <stdint.h>

#include "platform_list.h"
#include "platform_os.h"
#include "mesh_transport.h"
#include "mesh_node_key.h"
#include "mesh_node_iv.h"

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef MESH_TTL_DEFAULT
#define MESH_TTL_DEFAULT 7
#endif

/* Identifiers of the library's timers (given at creation, read back in the shared
 * callbacks). */
typedef enum
{
    MESH_IV_INDEX_TIMER_ID = 0,
    MESH_BEACON_TIMER_ID = 4,
    MESH_SERVICE_TIMER_ID = 5,
    MESH_SERVICE_ID_TIMER_ID = 6,
    MESH_PROV_TIMER_ID = 7,
    MESH_ATTN_TIMER_ID = 8,
    MESH_PB_ADV_TIMER_ID = 9,
    MESH_TRANS_TX_TIMER_ID = 10,
    MESH_TRANS_RX_TIMER_ID = 11,
    MESH_TRANS_RX_INCOMPLETE_TIMER_ID = 12,
    MESH_FRIENDSHIP_TIMER_ID = 13
} mesh_timer_id_t;

/* Node state (one octet). */
typedef uint8_t mesh_node_state_t;
enum
{
    UNPROV_DEVICE = 0,
    PROV_NODE = 1
};

typedef enum
{
    MESH_ROLE_DEVICE = 0,
    MESH_ROLE_PROVISIONER = 1
} mesh_role_t;

/* Values of a two-bit feature. */
#define MESH_FEATURE_DISABLE     0
#define MESH_FEATURE_ENABLE      1
#define MESH_FEATURE_UNSUPPORTED 2

/* Feature word, bit 0 first. */
typedef struct
{
    uint32_t used : 1;
    uint32_t role : 1; /* mesh_role_t */
    uint32_t relay : 2;
    uint32_t proxy : 2;
    uint32_t fn : 2;
    uint32_t lpn : 2;
    uint32_t prov : 2;    /* provisioning service */
    uint32_t udb : 1;     /* send unprovisioned device beacons */
    uint32_t snb : 1;     /* send secure network beacons */
    uint32_t bg_scan : 1; /* background scanning */
    uint32_t cfg_model_use_app_key : 1;
    uint32_t flash : 1;     /* store to flash */
    uint32_t flash_rpl : 1; /* store the replay list */
    uint32_t rfu : 14;
} mesh_node_features_t;

/* Configuration record given to mesh_node_cfg. */
typedef struct
{
    uint16_t dev_key_num;
    uint16_t net_key_num;
    uint16_t app_key_num;
    uint16_t vir_addr_num;
    uint16_t rpl_num;
    uint8_t sub_addr_num;
    uint8_t proxy_num;
    uint16_t udb_interval; /* units of 100 ms, 0: default */
    uint16_t snb_interval;
    uint16_t prov_interval;
    uint16_t proxy_interval;
    uint16_t identity_interval;
} mesh_node_cfg_t, *mesh_node_cfg_p;

/* OOB information of the unprovisioned device beacon, bit 0 first. */
typedef struct
{
    uint16_t other : 1;
    uint16_t electronic_uri : 1;
    uint16_t qr_code : 1;
    uint16_t bar_code : 1;
    uint16_t nfc : 1;
    uint16_t number : 1;
    uint16_t string : 1;
    uint16_t rfu : 4;
    uint16_t on_box : 1;
    uint16_t inside_box : 1;
    uint16_t on_paper : 1;
    uint16_t inside_manual : 1;
    uint16_t on_device : 1;
} prov_oob_info_t;

/* ---- elements and models ---- */

/* GATT namespace location descriptors (a selection). */
typedef enum
{
    GATT_NS_DESC_UNKNOWN = 0x0000,
    GATT_NS_DESC_FIRST = 0x0001,
    GATT_NS_DESC_FRONT = 0x0100,
    GATT_NS_DESC_EXTERNAL = 0x0110
} gatt_ns_desc_t;

/* A SIG model id is stored as (id << 16) + 0xFFFF, a vendor model id as
 * (id << 16) | company id. */
#define MESH_MODEL_TRANSFORM(id)    ((((uint32_t)(id)) << 16) + 0xFFFFu)
#define MESH_IS_SIG_MODEL(model_id) ((((uint32_t)(model_id)) & 0xFFFFu) == 0xFFFFu)

struct _mesh_element_t;
struct _mesh_model_t;
struct _mesh_model_info_t;

typedef bool (*model_receive_pf)(mesh_msg_p pmesh_msg);
typedef void (*model_send_cb_pf)(struct _mesh_model_info_t *pmodel_info, mesh_msg_send_stat_t stat,
                                 uint32_t access_opcode);
/* A positive result replaces the publish period of the next wait (milliseconds). */
typedef int32_t (*model_pub_cb_pf)(struct _mesh_model_info_t *pmodel_info, bool retrans);
typedef int32_t (*model_data_cb_pf)(struct _mesh_model_info_t *pmodel_info, uint32_t type,
                                    void *pargs);

/* Model information, owned by the application and registered by pointer. */
typedef struct _mesh_model_info_t
{
    uint32_t model_id;
    model_receive_pf model_receive;
    model_send_cb_pf model_send_cb;
    model_pub_cb_pf model_pub_cb;
    model_data_cb_pf model_data_cb;
    struct _mesh_model_info_t *pmodel_bound; /* shares this model's subscription list */
    uint8_t element_index;                   /* filled at registration */
    uint8_t model_index;                     /* position inside the element */
    struct _mesh_element_t *pelement;
    struct _mesh_model_t *pmodel;
    void *pargs; /* application data */
} mesh_model_info_t, *mesh_model_info_p;

typedef struct
{
    uint16_t pub_addr; /* 0: publication off */
    struct
    {
        uint16_t app_key_index : 12;
        uint16_t frnd_flag : 1;
        uint16_t rfu : 3;
    } pub_key_info;
    uint8_t pub_ttl;
    struct
    {
        uint8_t steps : 6;
        uint8_t resol : 2;
    } pub_period;
    struct
    {
        uint8_t count : 3;
        uint8_t steps : 5;
    } pub_retrans_info;
} mesh_model_pub_params_t;

/* Subscription list entry: a group address, or a virtual address as 0x8000 | the index
 * of its virtual-address entry. */
typedef struct _mesh_addr_member_t
{
    struct _mesh_addr_member_t *pnext;
    uint16_t mesh_addr;
} mesh_addr_member_t;

/* Model record, allocated by registration. */
typedef struct _mesh_model_t
{
    struct _mesh_model_t *pnext;
    mesh_model_info_t *pmodel_info;
    uint8_t model_index; /* node-wide, in registration order */
    mesh_model_pub_params_t pub_params;
    plt_timer_t pub_timer;
    uint8_t retrans_count;
    uint8_t *app_key_binding; /* bit pool: bit i binds application-key entry i */
    plt_list_t sub_queue;     /* mesh_addr_member_t */
} mesh_model_t, *mesh_model_p;

typedef struct _mesh_element_t
{
    struct _mesh_element_t *pnext;
    uint8_t element_index;
    uint16_t loc;           /* gatt_ns_desc_t */
    plt_list_t model_queue; /* mesh_model_t */
    uint32_t attn_timer;    /* remaining attention, ms */
} mesh_element_t, *mesh_element_p;

typedef struct
{
    uint16_t company_id;
    uint16_t product_id;
    uint16_t version_id;
} compo_data_page0_header_t;

/* Attention callback: element index, remaining milliseconds. */
typedef void (*mesh_attn_cb_pf)(uint8_t element_index, uint32_t attn_time_ms);

/* ---- the node record ---- */

typedef struct
{
    /* keys */
    net_key_list_t *net_key_list;
    uint16_t net_key_num;  /* entries, friendship keys included */
    uint16_t frnd_key_num; /* friendship contexts (friend / low power roles) */
    app_key_list_t *app_key_list;
    uint16_t app_key_num;
    dev_key_t *dev_key_list;
    uint16_t dev_key_num;
    vir_addr_t *vir_addr_list;
    uint16_t vir_addr_num;

    /* sequence number and IV index */
    uint32_t seq;     /* next sequence number to send (24 bits) */
    uint32_t seq_siv; /* start an IV update at this sequence number */
    uint32_t iv_index;
    plt_timer_t iv_timer;
    uint32_t iv_timer_count; /* ten-minute ticks since the last IV change */

    /* identity and features */
    uint8_t ttl;
    uint8_t dev_uuid[16];
    mesh_node_state_t node_state;
    mesh_node_features_t features;
    uint16_t udb_interval; /* advertising intervals, units of 100 ms, 0: default */
    uint16_t snb_interval;
    uint16_t prov_interval;
    uint16_t proxy_interval;
    uint16_t identity_interval;
    uint16_t unicast_addr; /* primary element, 0 while unprovisioned */

    /* elements, models, composition data, attention */
    plt_list_t element_queue; /* mesh_element_t */
    uint8_t model_num;
    uint8_t sub_addr_num;
    uint8_t *compo_data[1];
    uint16_t compo_data_size[1];
    plt_timer_t attn_timer;
    uint32_t attn_interval;
    mesh_attn_cb_pf attn_cb;

    /* bearer, network and transport tuning */
    uint8_t pb_adv_retrans_count;
    uint8_t pb_adv_retrans_steps;
    uint8_t net_trans_count_base;
    uint8_t net_trans_count;
    uint8_t net_trans_steps;
    uint8_t relay_retrans_count_base;
    uint8_t relay_retrans_count;
    uint8_t relay_retrans_steps;
    uint16_t nmc_size;
    uint8_t relay_parallel_num;
    uint8_t relay_parallel_max;
    uint8_t trans_tx_queue_size;
    uint8_t trans_rx_ctx_count;
    uint8_t trans_retrans_count;
    uint16_t trans_retrans_base;
    uint16_t trans_retrans_ttl_factor;
    uint16_t trans_retrans_seg_factor;
    uint16_t trans_ack_base;
    uint16_t trans_ack_ttl_factor;
    uint16_t trans_ack_seg_factor;

    /* friendship timing */
    uint8_t frnd_rx_window;
    uint8_t frnd_rx_delay;
    uint8_t frnd_rx_widen;
    uint8_t frnd_tx_ahead;
    uint8_t frnd_poll_times;
    uint8_t frnd_upd_times;

    /* unprovisioned device beacon */
    union
    {
        uint16_t oob_info;
        prov_oob_info_t oob_info_alias;
    };
    uint8_t uri_hash[4];

    /* storage window of the mesh data */
    uint32_t flash_offset;
    uint32_t flash_size;

    uint8_t iv_update_flag : 1; /* IV Update procedure in progress */
    uint8_t iv_pend_flag : 1;   /* return to normal waits for segmented sends */
    uint8_t iv_test_flag : 1;   /* test mode: duration rules off */
    uint8_t uri_flag : 1;       /* the beacon carries uri_hash */
    uint8_t adv_bearer : 1;
    uint8_t rfu : 3;
} mesh_node_t;

extern mesh_node_t mesh_node;

#ifdef __cplusplus
}
#endif

/* Elements and models (mesh_node_model.h) and the node lifecycle (mesh_node_life.h)
 * are parts of this module too; they need the records above. */
#include "mesh_node_model.h"
#include "mesh_node_life.h"

#endif /* MESH_NODE_H */
