/*
 * Functions of other mesh objects that the node lifecycle calls: the GAP scheduler
 * (configuration and background scan), the beacons, service advertising and the
 * provisioning role. Each is defined by its own object. While the beacon, service and
 * provisioning objects are not part of the library yet, their functions are declared
 * here with the same signatures; once an object's header exists it is used instead.
 */
#ifndef MESH_NODE_LIFE_LINKS_H
#define MESH_NODE_LIFE_LINKS_H

#include <stdbool.h>
#include <stdint.h>

#include "gap_scheduler.h"

#if defined(__has_include)
#if __has_include("mesh_beacon.h")
#include "mesh_beacon.h"
#define MESH_NODE_LINK_BEACON_HEADER 1
#endif
#if __has_include("mesh_service.h")
#include "mesh_service.h"
#define MESH_NODE_LINK_SERVICE_HEADER 1
#endif
#if __has_include("mesh_provision.h")
#include "mesh_provision.h"
#define MESH_NODE_LINK_PROV_HEADER 1
#endif
#endif

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef MESH_NODE_LINK_BEACON_HEADER
/* Beacons on (unprovisioned device beacons or secure network beacons by node state)
 * and off. */
void beacon_start(void);
void beacon_stop(void);
#endif

#ifndef MESH_NODE_LINK_SERVICE_HEADER
/* Provisioning or proxy service advertising on and off. */
void mesh_service_adv_start(void);
void mesh_service_adv_stop(void);
#endif

#ifndef MESH_NODE_LINK_PROV_HEADER
/* The provisioning role's start: registers its bearer callbacks and allocates the
 * procedure's context. */
void prov_init(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* MESH_NODE_LIFE_LINKS_H */
