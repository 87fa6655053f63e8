/*
 * What the PB-ADV bearer reads of the provisioning GATT service: the proxy context of
 * the Mesh Provisioning Service, whose link tells whether a PB-GATT provisioning link
 * exists. The service defines it; while its header is not part of the library yet, the
 * variable is declared here with the same type.
 */
#ifndef PROVISION_ADV_LINKS_H
#define PROVISION_ADV_LINKS_H

#include <stdint.h>

#include "mesh_proxy_ctx.h"

#if defined(__has_include)
#if __has_include("provision_service.h")
#include "provision_service.h"
#define PROVISION_ADV_LINK_SERVICE_HEADER 1
#endif
#endif

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef PROVISION_ADV_LINK_SERVICE_HEADER
/* Proxy context of the Mesh Provisioning Service, 0xFF until allocated. */
extern uint8_t prov_proxy_ctx_id;
#endif

#ifdef __cplusplus
}
#endif

#endif /* PROVISION_ADV_LINKS_H */
