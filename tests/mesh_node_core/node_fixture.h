/*
 * Fixture of the node core tests: a fresh host RTOS (virtual clock, heaps), log capture,
 * the host mesh services with the mesh task running, and a node record configured with
 * small key tables the way node configuration sets it up. TearDown deletes every key,
 * frees the tables and the mesh task and requires the heaps to be empty.
 */
#ifndef MESH_NODE_CORE_FIXTURE_H
#define MESH_NODE_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "doubles.h"
#include "host_log.h"
#include "host_mesh.h"
#include "host_rtos.h"
#include "mesh_node.h"

struct TableSizes {
    uint16_t dev_key_num = 3;
    uint16_t net_key_num = 4;
    uint16_t app_key_num = 3;
    uint16_t vir_addr_num = 3;
    uint16_t rpl_num = 8;
};

std::vector<uint8_t> hex(const std::string &text);

class NodeCoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Zero record, defaults of node configuration, tables allocated zero-filled. */
    void configure_node();
    /* Deletes every key, frees the tables, stops the IV timer, zeroes the record. */
    void release_node();
    /* Power cycle: the record and heap contents are lost, the storage is kept; the node
     * is configured again and restored from storage. */
    void restart();
    /* The end of provisioning: provisioned at iv_index, sequence cleared, IV timer
     * started with its tick count back at 0. */
    void provision(uint32_t iv_index);

    /* Advances the virtual clock, running timers and the mesh task. */
    void run_for(host_rtos::Time t) { host_rtos::run_for(t); }

    size_t log_count(const std::string &text) { return host_log::count(text); }

    TableSizes sizes;
    mesh_node_features_t features{};
};

#endif
