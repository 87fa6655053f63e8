/*
 * Functions of other mesh objects that the stack calls: the lower transport, beacons,
 * PB-ADV and provisioning, service advertising, the proxy and provisioning services and
 * the two friendship roles. Each is defined by its own object; while an object's header
 * is not part of the build yet, its functions are declared here with the same
 * signatures.
 */
#ifndef MESH_STACK_LINKS_H
#define MESH_STACK_LINKS_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_proxy_ctx.h"
#include "mesh_transport.h"
#include "platform_os.h"

#if defined(__has_include)
#if __has_include("mesh_beacon.h")
#include "mesh_beacon.h"
#define MESH_STACK_LINK_BEACON_HEADER 1
#endif
#if __has_include("provision_adv.h")
#include "provision_adv.h"
#define MESH_STACK_LINK_PB_ADV_HEADER 1
#endif
#if __has_include("mesh_provision.h")
#include "mesh_provision.h"
#define MESH_STACK_LINK_PROV_HEADER 1
#endif
#if __has_include("mesh_service.h")
#include "mesh_service.h"
#define MESH_STACK_LINK_SERVICE_HEADER 1
#endif
#if __has_include("provision_service.h")
#include "provision_service.h"
#define MESH_STACK_LINK_PROV_SERVICE_HEADER 1
#endif
#if __has_include("proxy_service.h")
#include "proxy_service.h"
#define MESH_STACK_LINK_PROXY_SERVICE_HEADER 1
#endif
#if __has_include("friendship_fn.h")
#include "friendship_fn.h"
#define MESH_STACK_LINK_FN_HEADER 1
#endif
#if __has_include("friendship_lpn.h")
#include "friendship_lpn.h"
#define MESH_STACK_LINK_LPN_HEADER 1
#endif
#endif

#ifdef __cplusplus
extern "C"
{
#endif

/* Lower transport (declared again with the same signatures as its own header). */
void trans_init(void);
void trans_deinit(void);
void trans_receive(mesh_msg_p pmesh_msg);
void trans_handle_timeout(uint8_t type, plt_timer_t timer);
mesh_msg_send_cause_t trans_send(mesh_msg_p pmesh_msg);

#ifndef MESH_STACK_LINK_BEACON_HEADER
/* A received mesh beacon (pbuffer at the beacon type); the handler of
 * MESH_BEACON_TIMEOUT. */
void beacon_receive(uint8_t *bt_addr, uint8_t bt_addr_type, int8_t rssi, uint8_t *pbuffer,
                    uint8_t len);
void beacon_send(void);
#endif

#ifndef MESH_STACK_LINK_PB_ADV_HEADER
/* A received PB-ADV PDU (pdata at the Link ID); the handler of MESH_PB_ADV_TIMEOUT. */
void pb_adv_receive(uint8_t *pdata, uint8_t len);
void pb_adv_handle_timeout(uint32_t timer_period);
#endif

#ifndef MESH_STACK_LINK_PROV_HEADER
/* The handler of MESH_PROVISIONING_TIMEOUT. */
void prov_handle_timeout(void);
#endif

#ifndef MESH_STACK_LINK_SERVICE_HEADER
/* The handlers of MESH_SERVICE_TIMEOUT and MESH_SERVICE_ID_TIMEOUT. */
void mesh_service_adv_send(void);
void mesh_service_identity_adv_rr(void);
#endif

#ifndef MESH_STACK_LINK_PROV_SERVICE_HEADER
/* The handler of MESH_PROV_SRV_PDU_TX_DONE. */
void prov_service_handle_tx_done(void);
#endif

#ifndef MESH_STACK_LINK_PROXY_SERVICE_HEADER
/* Sends a PDU to the proxy client (a network PDU only through the proxy filter). */
bool proxy_service_send(uint8_t ctx_id, proxy_pdu_type_t type, uint16_t dst, uint8_t *pvalue,
                        uint16_t len);
#endif

#ifndef MESH_STACK_LINK_FN_HEADER
/* The handler of MESH_FN_TIMEOUT. */
void fn_handle_timeout(void *timer);
#endif

#ifndef MESH_STACK_LINK_LPN_HEADER
/* The handler of MESH_LPN_TIMEOUT. */
void lpn_handle_timeout(plt_timer_t lpn_timer);
#endif

#ifdef __cplusplus
}
#endif

#endif /* MESH_STACK_LINKS_H */
