/*
 * Functions of other mesh objects that the foundation models call: the friend role
 * (friendships end when the feature is switched off; a low power node's PollTimeout)
 * and node identity advertising. Each is defined by its own object; while an object's
 * header is not part of the build yet, its functions are declared here with the same
 * signatures. Beacons and service advertising come from the node core's links.
 */
#ifndef CFG_LINKS_H
#define CFG_LINKS_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_node_life_links.h"

#if defined(__has_include)
#if __has_include("friendship_fn.h")
#include "friendship_fn.h"
#define CFG_LINK_FN_HEADER 1
#endif
#if __has_include("mesh_service.h")
#include "mesh_service.h"
#define CFG_LINK_SERVICE_HEADER 1
#endif
#endif

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef CFG_LINK_FN_HEADER
/* Ends every friendship of the friend role. */
void fn_clear(void);
/* PollTimeout (units of 100 ms) of the established friendship with the low power node
 * lpn_addr on master key entry master_key_index; 0 when there is none. */
uint32_t fn_get_poll_to(uint16_t lpn_addr, uint16_t master_key_index);
#endif

#ifndef CFG_LINK_SERVICE_HEADER
/* Starts node identity advertising for the subnets whose identity is 1. */
void mesh_service_identity_adv_start(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* CFG_LINKS_H */
