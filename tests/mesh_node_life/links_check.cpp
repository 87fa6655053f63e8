/* Compiled (not linked) by the checks of the lifecycle's link settings: the objects the
 * lifecycle takes headers from are chosen by the build, not by which headers exist. Each
 * header's include guard tells whether it was taken. */
#include "mesh_node_life_links.h"

#if MESH_NODE_LINK_BEACON != defined(MESH_BEACON_H)
#error "mesh_beacon.h taken against the build setting"
#endif
#if MESH_NODE_LINK_SERVICE != defined(MESH_SERVICE_H)
#error "mesh_service.h taken against the build setting"
#endif
#if MESH_NODE_LINK_PROV != defined(MESH_PROVISION_H)
#error "mesh_provision.h taken against the build setting"
#endif
