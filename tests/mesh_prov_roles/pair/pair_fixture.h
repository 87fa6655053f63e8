// What the two-role tests share: a device image and a provisioner image booted and
// configured in a world, the applications' answers, and the checks of a provisioned
// device and of two released links.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pair_world.h"
#include "samples.h"

namespace pair_test {

constexpr uint8_t kStart = 2, kPathChoose = 3, kPublicKey = 4, kAuthData = 5;
constexpr uint8_t kComplete = 6, kFail = 7, kLinkState = 0;
constexpr uint8_t kLinkOpened = 0, kLinkOpenFailed = 1, kLinkClosed = 2;
constexpr uint8_t kFailBearerTimeout = 1, kFailProcedureTimeout = 3, kFailAbnormal = 4;

inline std::string hex(const uint8_t *p, size_t n)
{
    return prov_samples::to_hex(p, n);
}

inline size_t count(const std::vector<pair_event_t> &ev, uint8_t type, int a = -1)
{
    size_t n = 0;
    for (const auto &e : ev)
        if (e.type == type && (a < 0 || e.a == a))
            n++;
    return n;
}

inline const pair_event_t *first(const std::vector<pair_event_t> &ev, uint8_t type)
{
    for (const auto &e : ev)
        if (e.type == type)
            return &e;
    return nullptr;
}

// Loads, boots and configures the device image and the provisioner image; the device
// carries the sample's UUID and two elements, the provisioner its own network.
inline void start_pair(World &w, int &dev, int &prov, pair_setup_t &ds, pair_setup_t &ps)
{
    const auto &s = prov_samples::sample();
    dev = w.add(PROV_PAIR_DEVICE_MODULE);
    prov = w.add(PROV_PAIR_PROVISIONER_MODULE);
    ASSERT_GE(dev, 0) << w.error();
    ASSERT_GE(prov, 0) << w.error();
    std::memcpy(ds.uuid, s.device_uuid.data(), 16);
    ds.elements = 2;
    const uint8_t caps[11] = {2, 0x00, 0x01, 0x01, 0x01, 0x08, 0x00, 0x1F, 0x08, 0x00, 0x0F};
    std::memcpy(ds.caps, caps, sizeof(caps));
    std::memset(ps.uuid, 0xA0, 16);
    ps.elements = 1;
    const uint8_t pcaps[11] = {1, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(ps.caps, pcaps, sizeof(pcaps));
    std::memcpy(ps.net_key, s.net_key.data(), 16);
    ps.key_index = 0x0567;
    ps.iv_index = 0x01020304;
    ps.own_addr = 0x0001;
    ASSERT_TRUE(w.boot(dev));
    ASSERT_EQ(w.api(dev).configure(&ds), 0);
    ASSERT_TRUE(w.boot(prov));
    ASSERT_EQ(w.api(prov).configure(&ps), 0);
    w.run_ms(100);
}

class PairTest : public ::testing::Test {
protected:
    void SetUp() override { start_pair(world, dev, prov, dev_setup, prov_setup); }

    void TearDown() override
    {
        for (int i : {dev, prov, extra}) {
            if (i >= 0 && world.node(i).on) {
                EXPECT_EQ(world.halt(i), 0u) << "node " << i << " left heap blocks behind";
            }
        }
    }

    // The method and the values both applications give.
    void method(const uint8_t start[5], const std::vector<uint8_t> &value)
    {
        world.api(prov).set_start(start);
        world.api(prov).set_auth(value.data(), static_cast<uint8_t>(value.size()), 1);
        world.api(dev).set_auth(value.data(), static_cast<uint8_t>(value.size()), 1);
    }

    bool provision(uint64_t limit_ms = 60000)
    {
        if (world.api(prov).open_link(dev_setup.uuid) != 0)
            return false;
        return world.run_until(
            [&] {
                return count(world.events(prov), kComplete) > completes ||
                       count(world.events(prov), kFail) > prov_fails ||
                       count(world.events(prov), kLinkState, kLinkOpenFailed) > 0;
            },
            limit_ms);
    }

    // The device holds the provisioner's network, its address and the device key the
    // provisioner keeps for it.
    void expect_device_provisioned(uint16_t addr)
    {
        const pair_state_t d = world.state(dev);
        const pair_state_t p = world.state(prov);
        EXPECT_EQ(d.node_state, 1);
        EXPECT_EQ(d.unicast_addr, addr);
        EXPECT_EQ(d.iv_index, p.iv_index);
        EXPECT_EQ(d.net_key_index, p.net_key_index);
        EXPECT_EQ(hex(d.net_key, 16), hex(p.net_key, 16));
        EXPECT_EQ(d.dev_key0_used, 1);
        EXPECT_EQ(d.dev_key0_addr, addr);
        EXPECT_EQ(d.dev_key0_elements, 2);
        uint8_t key[16];
        ASSERT_EQ(world.api(prov).dev_key_of(addr, key), 0);
        EXPECT_EQ(hex(d.dev_key0, 16), hex(key, 16));
        EXPECT_EQ(world.api(prov).dev_key_of(static_cast<uint16_t>(addr + 1), key), 0)
            << "the provisioner knows both elements";
        EXPECT_EQ(d.scratch, 0);
        EXPECT_EQ(d.prov_blocks, 0u);
    }

    // Both procedures ended, both links released.
    void expect_both_idle()
    {
        for (int i : {dev, prov}) {
            const pair_state_t st = world.state(i);
            EXPECT_EQ(st.fsm, 0) << i;
            EXPECT_EQ(st.link_check, 0) << i;
            EXPECT_EQ(st.pb_adv_blocks, 0u) << i;
        }
    }

    World world;
    int dev = -1, prov = -1, extra = -1;
    pair_setup_t dev_setup{}, prov_setup{};
    size_t completes = 0, prov_fails = 0;
};

}  // namespace pair_test
