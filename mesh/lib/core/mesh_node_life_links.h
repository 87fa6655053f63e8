/*
 * Functions of other mesh objects that the node lifecycle calls: the GAP scheduler
 * (configuration and background scan), the beacons, service advertising and the
 * provisioning role. Each is defined by its own object. While an object's header is not
 * part of the library yet, its functions are declared here with the same signatures;
 * once the header exists it is used instead.
 */
#ifndef MESH_NODE_LIFE_LINKS_H
#define MESH_NODE_LIFE_LINKS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__has_include)
#if __has_include("gap_scheduler.h")
#include "gap_scheduler.h"
#define MESH_NODE_LINK_GAP_SCHED_HEADER 1
#endif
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

#ifndef MESH_NODE_LINK_GAP_SCHED_HEADER
/* GAP scheduler parameters. */
typedef enum
{
    GAP_SCHED_PARAMS_DEVICE_NAME = 0,
    GAP_SCHED_PARAMS_APPEARANCE = 1,
    GAP_SCHED_PARAMS_TX_POWER = 2,
    GAP_SCHED_PARAMS_BG_SCAN = 3,
    GAP_SCHED_PARAMS_SCAN_INTERVAL = 4,
    GAP_SCHED_PARAMS_SCAN_WINDOW = 5,
    GAP_SCHED_PARAMS_INTERWAVE_SCAN_INTERVAL = 6,
    GAP_SCHED_PARAMS_INTERWAVE_SCAN_WINDOW = 7,
    GAP_SCHED_PARAMS_TASK_NUM = 8
} gap_sched_params_type_t;

bool gap_sched_params_set(gap_sched_params_type_t param_type, void *pvalue, uint16_t len);
/* Loads the scheduler's GAP parameters at node configuration. */
void gap_sched_cfg(void);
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
