/*
 * The provisioning part of a node image (sim_node_prov.cpp): built once with the device
 * role and once with the provisioner role, each image linking one role library. The
 * node's entry (sim_node_module.cpp) finds it through sim_node_prov_hooks, which a node
 * image without a role does not have.
 */
#ifndef SIM_NODE_PROV_H
#define SIM_NODE_PROV_H

#include "sim_node_api.h"
#include "sim_node_app.h"

struct SimProvHooks {
    /* Before the node boots: the image's node configuration. */
    void (*configure)(sim_app::Config &cfg);
    /* After the node booted and its models are registered: the firmware's start (what
     * was stored restored, the role started). */
    void (*firmware_start)();
    /* Before the node stops: the procedure and the bearer let go. */
    void (*shutdown)();
    /* The role's entries of the node's table. */
    void (*bind)(sim_node_api_t *api);
};

/* Weak: NULL in an image without a provisioning role. */
__attribute__((weak)) const SimProvHooks *sim_node_prov_hooks();

#endif /* SIM_NODE_PROV_H */
