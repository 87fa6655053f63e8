/*
 * Functions of other mesh objects that the node lifecycle calls: the GAP scheduler
 * (configuration and background scan), the beacons, service advertising and the
 * provisioning role. Each is defined by its own object.
 *
 * Whether the beacon, service and provisioning objects are part of the library is a
 * build setting (mesh/lib/CMakeLists.txt), never the mere presence of a header:
 * MESH_NODE_LINK_BEACON, MESH_NODE_LINK_SERVICE and MESH_NODE_LINK_PROV, each 0 or 1.
 * At 1 the object's own header is used (a missing header is a build error) and the
 * lifecycle uses what it offers beyond these functions (the provisioning role's
 * callback at the end of mesh_node_clean); at 0 the functions are declared here with
 * the same signatures and are defined by whoever links the library.
 */
#ifndef MESH_NODE_LIFE_LINKS_H
#define MESH_NODE_LIFE_LINKS_H

#include <stdbool.h>
#include <stdint.h>

#include "gap_scheduler.h"

#if !defined(MESH_NODE_LINK_BEACON) || !defined(MESH_NODE_LINK_SERVICE)
#error "MESH_NODE_LINK_BEACON and MESH_NODE_LINK_SERVICE must be set by the build"
#endif
#if !defined(MESH_NODE_LINK_PROV)
#error "MESH_NODE_LINK_PROV must be set by the build"
#endif

#if MESH_NODE_LINK_BEACON
#include "mesh_beacon.h"
#endif
#if MESH_NODE_LINK_SERVICE
#include "mesh_service.h"
#endif
#if MESH_NODE_LINK_PROV
#include "mesh_provision.h"
#endif

#ifdef __cplusplus
extern "C"
{
#endif

#if !MESH_NODE_LINK_BEACON
/* Beacons on (unprovisioned device beacons or secure network beacons by node state)
 * and off. */
void beacon_start(void);
void beacon_stop(void);
#endif

#if !MESH_NODE_LINK_SERVICE
/* Provisioning or proxy service advertising on and off. */
void mesh_service_adv_start(void);
void mesh_service_adv_stop(void);
#endif

#if !MESH_NODE_LINK_PROV
/* The provisioning role's start: registers its bearer callbacks and allocates the
 * procedure's context. */
void prov_init(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* MESH_NODE_LIFE_LINKS_H */
