/*
 * Functions and state of other mesh objects that the provisioning roles use: the
 * provisioning GATT service (PB-GATT: its send, its proxy context, the roles' callback
 * it calls) and service advertising (switched to a provisioned node's after
 * provisioning, node identity after provisioning over GATT). Each is defined by its own
 * object. While the service objects are not part of the library yet, their functions
 * and variables are declared here with the same signatures; once an object's header
 * exists it is used instead.
 */
#ifndef PROVISION_ROLE_LINKS_H
#define PROVISION_ROLE_LINKS_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_provision.h"
#include "mesh_proxy_ctx.h"
#include "provision_adv_links.h"

#if defined(__has_include)
#if __has_include("provision_service.h")
#include "provision_service.h"
#define PROVISION_ROLE_LINK_SERVICE_HEADER 1
#endif
#if __has_include("mesh_service.h")
#include "mesh_service.h"
#define PROVISION_ROLE_LINK_ADV_HEADER 1
#endif
#endif

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef PROVISION_ROLE_LINK_SERVICE_HEADER
/* Callback of the PB-GATT user (the provisioning role); NULL when none is registered. */
extern prov_bearer_cb_pf pf_pb_gatt_cb;
/* Sends one Provisioning PDU on the provisioning service's proxy context; the PDU
 * counts as acknowledged (PB_GENERIC_CB_MSG_ACKED) once the mesh task has handed it
 * to the bearer. */
bool prov_service_send(uint8_t *pvalue, uint16_t len);
#endif

#ifndef PROVISION_ROLE_LINK_ADV_HEADER
/* Provisioning or proxy service advertising on and off, by node state. */
void mesh_service_adv_start(void);
void mesh_service_adv_stop(void);
/* Node identity advertising for the subnets whose identity is on, for 60 seconds. */
void mesh_service_identity_adv_start(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* PROVISION_ROLE_LINKS_H */
