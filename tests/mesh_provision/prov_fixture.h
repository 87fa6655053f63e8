// Fixture of the provisioning tests: one node brought up the way the simulator brings up
// each node (fresh virtual clock, host stack and controller, mesh task, GAP scheduler
// started), the mesh task's handlers of the two provisioning timeouts installed, the log
// captured, the test doubles reset. The node is an unprovisioned device with the sample's
// Device UUID. TearDown releases the link and the procedure and requires every heap block
// back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device_role.h"
#include "doubles.h"
#include "host_log.h"
#include "host_rtos.h"
#include "mesh_provision.h"
#include "provision_adv.h"
#include "samples.h"

namespace prov_test {

using Bytes = std::vector<uint8_t>;
using host_rtos::ms;

class ProvTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void run_ms(uint64_t n) { host_rtos::run_for(ms(n)); }
    // Hands one received PB-ADV PDU to the bearer (from a copy of exactly its size).
    static void deliver(const Bytes &pdu);
    // The device role started with the sample's device key pair and capabilities (one
    // element, P-256, no OOB); the sample's device random is scripted for its
    // confirmation.
    void start_sample_device();
    // PB-ADV packets sent since the last call.
    std::vector<Bytes> take_sent();
    // Heap blocks taken by the provisioning modules and still live.
    static size_t prov_blocks();
    // Log records whose message contains text.
    static size_t logged(const std::string &text) { return host_log::count(text); }

    const prov_samples::Sample &s = prov_samples::sample();

private:
    size_t taken_ = 0;
};

// "pb_adv_receive: fail, ret = N"
std::string rx_fail(int ret);

}  // namespace prov_test
