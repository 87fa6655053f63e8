/*
 * Environment of the element/model and lifecycle tests: a fresh host RTOS (virtual
 * clock, heaps with fault injection and leak report), log capture, the host mesh
 * services with the mesh task running, and test doubles of the mesh objects the node
 * core calls but does not contain (GAP scheduler, beacons, service advertising,
 * provisioning, lower transport, friendship). Every call of a double is recorded in one
 * ordered journal.
 *
 * TearDown tears the node down with mesh_node_deinit and requires both heaps to be
 * empty and no timer to be left.
 */
#ifndef MESH_NODE_ENV_H
#define MESH_NODE_ENV_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_log.h"
#include "host_mesh.h"
#include "host_rtos.h"
#include "mesh_node.h"

namespace env {

/* Calls in order: "gap_params:<type>:<first octet>:<len>", "gap_cfg", "beacon_start",
 * "beacon_stop", "service_start", "service_stop", "prov_init", "trans_send_check",
 * "fn_iv", "snb_proxy", "fn_kr:<index>", "lpn_kr:<index>". */
extern std::vector<std::string> journal;
void reset();
size_t count(const std::string &entry);
/* The journal entries that name one of the lifecycle's outside calls (everything but
 * the transport and friendship queries of the key store and IV index). */
std::vector<std::string> lifecycle_calls();

std::vector<uint8_t> hex(const std::string &text);

}  // namespace env

class NodeEnvTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* mesh_node_cfg with features and cfg below. */
    bool configure();
    /* configure(), then elements at the given locations. */
    void configure_with_elements(const std::vector<uint16_t> &locs);

    void run_for(host_rtos::Time t) { host_rtos::run_for(t); }
    /* Heap blocks and their count, without those the environment holds (the mesh
     * task's queue). */
    std::vector<host_rtos::Block> node_blocks() const;
    size_t node_block_count() const { return node_blocks().size(); }
    size_t log_count(const std::string &text) { return host_log::count(text); }

    mesh_node_features_t features{};
    mesh_node_cfg_t cfg{};
    uint64_t env_serial = 0; /* last allocation made by the environment */
};

#endif
