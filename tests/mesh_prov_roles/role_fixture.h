// Fixture of the provisioning role tests: one node brought up the way the simulator
// brings up each node (fresh virtual clock, host stack and controller, mesh task, GAP
// scheduler), then configured the way a firmware starts (mesh_node_cfg with the
// features, elements, device UUID, capabilities and application callback, prov_init),
// with the mesh task's provisioning handlers, the log captured and the doubles reset.
// Every application callback is recorded; the test's application hook then answers it.
// TearDown releases the procedure, the link, the beacons and the node and requires every
// heap block back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "doubles.h"
#include "host_log.h"
#include "host_rtos.h"
#include "mesh_bearer.h"
#include "mesh_node.h"
#include "mesh_provision.h"
#include "provision_adv.h"
#include "provision_role_links.h"
#include "role_env.h"
#include "samples.h"
#include "scripted_peer.h"

namespace role_test {

using Bytes = std::vector<uint8_t>;

// One application callback as the role raised it (the data the pointers lead to is
// copied).
struct Cb {
    prov_cb_type_t type;
    uint8_t link = 0;       // PROV_CB_TYPE_PB_ADV_LINK_STATE
    uint8_t fail_type = 0;  // PROV_CB_TYPE_FAIL
    uint8_t detail = 0;     // bearer type or prov_result_t
    prov_start_t start{};   // START, AUTH_DATA
    prov_capabilities_t caps{};  // PATH_CHOOSE
    prov_data_t data{};     // COMPLETE
    host_rtos::Time at = 0;
};

struct NodeSetup {
    mesh_node_features_t features{};
    mesh_node_cfg_t cfg{};
    uint8_t elements = 1;
    Bytes uuid;
    prov_capabilities_t caps{1, PROV_CAP_ALGO_FIPS_P256_ELLIPTIC_CURVE, 0, 0, 0, 0, 0, 0};
    NodeSetup();
};

class RoleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // mesh_node_cfg, elements, UUID, capabilities, callback, then prov_init.
    void configure(const NodeSetup &setup = NodeSetup());
    void run_ms(uint64_t n) { host_rtos::run_for(host_rtos::ms(n)); }
    // Runs until cond holds or limit_ms pass (in steps of 10 ms); true when it holds.
    bool run_until(const std::function<bool()> &cond, uint64_t limit_ms = 120000);

    std::vector<Cb> of(prov_cb_type_t type) const;
    size_t count(prov_cb_type_t type) const { return of(type).size(); }
    // Callback types in order, without the link-state ones.
    std::vector<prov_cb_type_t> flow() const;
    // Heap blocks of the provisioning modules still live (scratch, timers of the
    // procedure and the link, the link's buffers).
    static size_t prov_blocks();
    static size_t pb_adv_blocks();
    static size_t logged(const std::string &text) { return host_log::count(text); }

    // A power cycle: the node is torn down and the host restarted with nothing kept
    // but the stored image; then the firmware starts again (configure) and restores.
    void power_cycle(const NodeSetup &setup);

    // The test's application: called with every callback after it is recorded; its
    // result answers PROV_CB_TYPE_START.
    std::function<bool(prov_cb_type_t, prov_cb_data_t)> app;
    std::vector<Cb> cbs;
    const prov_samples::Sample &s = prov_samples::sample();

private:
    static bool app_cb(prov_cb_type_t type, prov_cb_data_t data);
    void boot();
    void release();
};

std::string hex(const Bytes &b);
std::string hex(const uint8_t *p, size_t n);

}  // namespace role_test
