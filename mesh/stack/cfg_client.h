/*
 * Configuration Client: the model a provisioner (or any configuring node) uses to
 * configure other nodes over the mesh. Each request function builds one Configuration
 * message and sends it with the device key of the destination node (the transport
 * finds it by address) on the client's network key entry; the status messages that
 * come back are parsed into one record and handed to the application's callback.
 *
 * Key indexes in requests and statuses are global (NetKey / AppKey Index); model
 * identifiers are in the node core's form (MESH_MODEL_TRANSFORM for SIG models,
 * (model id << 16) | company id for vendor models). Request functions return the send
 * cause (MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER for a value the message cannot
 * carry, without sending).
 */
#ifndef CFG_CLIENT_H
#define CFG_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "cfg_model.h"
#include "mesh_stack.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Publication parameters of Model Publication Set and Status. */
typedef struct
{
    uint16_t app_key_index; /* global AppKey Index */
    uint8_t frnd_flag;      /* friendship credentials */
    uint8_t ttl;            /* 0x00-0x7F, 0xFF: the publisher's default TTL */
    uint8_t period;         /* steps (bits 0-5), resolution (bits 6-7) */
    uint8_t retransmit;     /* count (bits 0-2), interval steps (bits 3-7) */
} cfg_pub_params_t;

/* One status message received, as far as its opcode fills it (the rest is zero). */
typedef struct
{
    uint16_t src;
    uint32_t opcode;        /* the status message's opcode (CFG_OP_..._STATUS / _LIST) */
    uint8_t status;         /* status code; 0 for messages that carry none */
    uint16_t element_addr;  /* model messages */
    uint16_t addr;          /* subscription or publish address, LPN address */
    uint32_t model_id;      /* model messages, node core form */
    uint16_t net_key_index; /* global */
    uint16_t app_key_index; /* global */
    uint8_t value;          /* beacon, default TTL, proxy, friend, relay, node identity,
                               Key Refresh phase, Composition Data page */
    uint8_t transmit;       /* relay retransmit or network transmit: count (bits 0-2),
                               interval steps (bits 3-7) */
    cfg_pub_params_t pub;   /* Model Publication Status */
    hb_pub_t hb_pub;        /* Heartbeat Publication Status (count and period as logs) */
    struct
    {
        uint16_t src;
        uint16_t dst;
        uint8_t period_log;
        uint8_t count_log;
        uint8_t min_hops;
        uint8_t max_hops;
    } hb_sub;              /* Heartbeat Subscription Status */
    uint32_t poll_timeout; /* LPN PollTimeout Status, units of 100 ms */
    const uint8_t *pdata;  /* Composition Data Status: the data */
    uint16_t data_len;
    const uint16_t *plist; /* NetKey / AppKey / Model App lists: key indexes;
                               Model Subscription lists: addresses */
    uint16_t list_num;
} cfg_client_status_t;

typedef void (*cfg_client_cb_pf)(const cfg_client_status_t *pstatus);

/* Registers the client model on an element (once); false when registration failed. */
bool cfg_client_reg(uint8_t element_index);
mesh_model_info_t *cfg_client_info(void);
/* Callback for every status received (NULL: none). */
void cfg_client_cb_set(cfg_client_cb_pf pf_cb);
/* Network key entry (local index) the requests are sent on; 0 by default. */
void cfg_client_net_key_set(uint16_t net_key_index);

/* The model's receive function: parses Configuration status messages (true). */
bool cfg_client_receive(mesh_msg_p pmesh_msg);
/* Parses one status message (opcode first) from src into *pstatus; lists go to plist
 * (at most list_max entries; pstatus->plist points there). False for a message that is
 * not a Configuration status or whose length does not fit its opcode. */
bool cfg_client_parse(uint16_t src, const uint8_t *pdata, uint16_t len,
                      cfg_client_status_t *pstatus, uint16_t *plist, uint16_t list_max);

/* ---- requests (dst: the configured node's primary element) ---- */
mesh_msg_send_cause_t cfg_compo_data_get(uint16_t dst, uint8_t page);
mesh_msg_send_cause_t cfg_beacon_get(uint16_t dst);
mesh_msg_send_cause_t cfg_beacon_set(uint16_t dst, uint8_t state);
mesh_msg_send_cause_t cfg_default_ttl_get(uint16_t dst);
mesh_msg_send_cause_t cfg_default_ttl_set(uint16_t dst, uint8_t ttl);
mesh_msg_send_cause_t cfg_proxy_get(uint16_t dst);
mesh_msg_send_cause_t cfg_proxy_set(uint16_t dst, uint8_t state);
mesh_msg_send_cause_t cfg_friend_get(uint16_t dst);
mesh_msg_send_cause_t cfg_friend_set(uint16_t dst, uint8_t state);
mesh_msg_send_cause_t cfg_relay_get(uint16_t dst);
mesh_msg_send_cause_t cfg_relay_set(uint16_t dst, uint8_t state, uint8_t retrans_count,
                                    uint8_t retrans_steps);
mesh_msg_send_cause_t cfg_net_transmit_get(uint16_t dst);
mesh_msg_send_cause_t cfg_net_transmit_set(uint16_t dst, uint8_t count, uint8_t steps);

mesh_msg_send_cause_t cfg_net_key_add(uint16_t dst, uint16_t net_key_index, const uint8_t key[16]);
mesh_msg_send_cause_t cfg_net_key_update(uint16_t dst, uint16_t net_key_index,
                                         const uint8_t key[16]);
mesh_msg_send_cause_t cfg_net_key_delete(uint16_t dst, uint16_t net_key_index);
mesh_msg_send_cause_t cfg_net_key_get(uint16_t dst);
mesh_msg_send_cause_t cfg_app_key_add(uint16_t dst, uint16_t net_key_index, uint16_t app_key_index,
                                      const uint8_t key[16]);
mesh_msg_send_cause_t cfg_app_key_update(uint16_t dst, uint16_t net_key_index,
                                         uint16_t app_key_index, const uint8_t key[16]);
mesh_msg_send_cause_t cfg_app_key_delete(uint16_t dst, uint16_t net_key_index,
                                         uint16_t app_key_index);
mesh_msg_send_cause_t cfg_app_key_get(uint16_t dst, uint16_t net_key_index);

mesh_msg_send_cause_t cfg_model_app_bind(uint16_t dst, uint16_t element_addr,
                                         uint16_t app_key_index, uint32_t model_id);
mesh_msg_send_cause_t cfg_model_app_unbind(uint16_t dst, uint16_t element_addr,
                                           uint16_t app_key_index, uint32_t model_id);
/* SIG or Vendor Model App Get, after the model identifier. */
mesh_msg_send_cause_t cfg_model_app_get(uint16_t dst, uint16_t element_addr, uint32_t model_id);

mesh_msg_send_cause_t cfg_model_pub_get(uint16_t dst, uint16_t element_addr, uint32_t model_id);
/* Model Publication Set to pub_addr, or Model Publication Virtual Address Set when
 * label is not NULL (pub_addr is then not used). */
mesh_msg_send_cause_t cfg_model_pub_set(uint16_t dst, uint16_t element_addr, uint16_t pub_addr,
                                        const uint8_t *label, const cfg_pub_params_t *ppub,
                                        uint32_t model_id);

mesh_msg_send_cause_t cfg_model_sub_add(uint16_t dst, uint16_t element_addr, uint16_t addr,
                                        uint32_t model_id);
mesh_msg_send_cause_t cfg_model_sub_delete(uint16_t dst, uint16_t element_addr, uint16_t addr,
                                           uint32_t model_id);
mesh_msg_send_cause_t cfg_model_sub_overwrite(uint16_t dst, uint16_t element_addr, uint16_t addr,
                                              uint32_t model_id);
mesh_msg_send_cause_t cfg_model_sub_va_add(uint16_t dst, uint16_t element_addr,
                                           const uint8_t label[16], uint32_t model_id);
mesh_msg_send_cause_t cfg_model_sub_va_delete(uint16_t dst, uint16_t element_addr,
                                              const uint8_t label[16], uint32_t model_id);
mesh_msg_send_cause_t cfg_model_sub_va_overwrite(uint16_t dst, uint16_t element_addr,
                                                 const uint8_t label[16], uint32_t model_id);
mesh_msg_send_cause_t cfg_model_sub_delete_all(uint16_t dst, uint16_t element_addr,
                                               uint32_t model_id);
/* SIG or Vendor Model Subscription Get, after the model identifier. */
mesh_msg_send_cause_t cfg_model_sub_get(uint16_t dst, uint16_t element_addr, uint32_t model_id);

mesh_msg_send_cause_t cfg_node_identity_get(uint16_t dst, uint16_t net_key_index);
mesh_msg_send_cause_t cfg_node_identity_set(uint16_t dst, uint16_t net_key_index, uint8_t identity);
mesh_msg_send_cause_t cfg_key_refresh_phase_get(uint16_t dst, uint16_t net_key_index);
mesh_msg_send_cause_t cfg_key_refresh_phase_set(uint16_t dst, uint16_t net_key_index,
                                                uint8_t transition);
mesh_msg_send_cause_t cfg_hb_pub_get(uint16_t dst);
mesh_msg_send_cause_t cfg_hb_pub_set(uint16_t dst, const hb_pub_t *ppub);
mesh_msg_send_cause_t cfg_hb_sub_get(uint16_t dst);
mesh_msg_send_cause_t cfg_hb_sub_set(uint16_t dst, uint16_t src, uint16_t sub_dst,
                                     uint8_t period_log);
mesh_msg_send_cause_t cfg_lpn_poll_timeout_get(uint16_t dst, uint16_t lpn_addr);
mesh_msg_send_cause_t cfg_node_reset(uint16_t dst);

#ifdef __cplusplus
}
#endif

#endif /* CFG_CLIENT_H */
