/*
 * Proxy protocol contexts of the mesh stack, outside the library: segmentation and
 * reassembly of proxy PDUs on a GATT link, the proxy filter, and proxy configuration.
 */
#ifndef MESH_PROXY_CTX_H
#define MESH_PROXY_CTX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef MESH_PROXY_SAR_TIMEOUT_PERIOD
#define MESH_PROXY_SAR_TIMEOUT_PERIOD 20000 /* ms */
#endif
#ifndef MESH_PROXY_SAR_BUFFER_LEN
#define MESH_PROXY_SAR_BUFFER_LEN 65
#endif

/* Context identifier or link value meaning "none". */
#define MESH_PROXY_CTX_ID_INVALID 0xFF
#define MESH_PROXY_LINK_INVALID   0xFF

typedef enum
{
    PROXY_PDU_TYPE_NET_PDU = 0,
    PROXY_PDU_TYPE_MESH_BEACON = 1,
    PROXY_PDU_TYPE_PROXY_CFG = 2,
    PROXY_PDU_TYPE_PROV_PDU = 3,
    /* Types 4 to 0x3F are reserved: a reassembled PDU of such a type still reaches the
     * context's receiver, which refuses it (the enumeration spans the six-bit field). */
    PROXY_PDU_TYPE_RFU_LAST = 0x3F
} proxy_pdu_type_t;

typedef enum
{
    PROXY_CFG_FILTER_TYPE_WHITE_LIST = 0,
    PROXY_CFG_FILTER_TYPE_BLACK_LIST = 1
} proxy_cfg_filter_type_t;

/* Writes one segment to the GATT client on link. */
typedef bool (*proxy_send_sar_pf)(uint8_t link, uint8_t *pdata, uint16_t len);
/* Receives one complete proxy PDU of a context. */
typedef bool (*proxy_receive_cb_pf)(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t *pvalue,
                                    uint16_t len);

bool proxy_ctx_init(uint8_t ctx_num);
/* Context identifier, MESH_PROXY_CTX_ID_INVALID when none is free. */
uint8_t proxy_ctx_allocate(proxy_send_sar_pf pf_send, proxy_receive_cb_pf pf_receive);
bool proxy_ctx_set_filter_type(uint8_t ctx_id, proxy_cfg_filter_type_t filter_type);
/* GATT link of the context, MESH_PROXY_LINK_INVALID when detached. */
uint8_t proxy_ctx_get_link(uint8_t ctx_id);
/* Attaches the context to link; MESH_PROXY_LINK_INVALID detaches it. */
bool proxy_ctx_set_link(uint8_t ctx_id, uint8_t link);

bool proxy_send(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t *pdata, uint16_t len);
/* true when the context's proxy filter lets dst through. */
bool proxy_filter(uint8_t ctx_id, uint16_t dst);

/* Decrypts and authenticates a proxy configuration PDU in place; false refuses it
 * (including a PDU shorter than the network header, the NetMIC and one octet). */
bool proxy_cfg_receive(uint8_t ctx_id, uint8_t *pdata, uint16_t len);
/* Handles a plaintext proxy configuration message; false ends the connection. */
bool proxy_cfg_handle_msg(uint8_t ctx_id, uint8_t *pdata, uint16_t len);

/* Transmit functions of the provisioning and proxy services. */
bool prov_client_data_in_write(uint8_t link, uint8_t *pdata, uint16_t len);
bool proxy_client_data_in_write(uint8_t link, uint8_t *pdata, uint16_t len);

#ifdef __cplusplus
}
#endif

#endif /* MESH_PROXY_CTX_H */
