// Both provisioning roles against each other: a device image and a provisioner image
// (lattice with one role each, built from the same sources) loaded side by side, over
// PB-ADV through their GAP schedulers, controllers and a direct radio. Every method;
// a wrong static OOB value, a device that goes out of range, a provisioner that stops
// answering, a second provisioner: each ends with the defined result on both sides, the
// link released, the device unprovisioned and provisioned at the next attempt. A
// provisioned device keeps its state across a power cycle. Every node gives back its
// whole heap when powered off.
#include <gtest/gtest.h>

#include <cstring>

#include "pair_fixture.h"

namespace pair_test {
namespace {

struct MethodCase {
    const char *name;
    uint8_t start[5];
    std::vector<uint8_t> value;
    bool oob_key;
};

class PairMethods : public PairTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(PairMethods, TheProvisionerProvisionsTheDevice)
{
    const MethodCase &c = GetParam();
    method(c.start, c.value);
    if (c.oob_key) {
        const auto &s = prov_samples::sample();
        world.api(dev).set_oob_key(s.device_private_key.data(), s.device_public_key.data());
        world.api(prov).set_oob_key(nullptr, s.device_public_key.data());
    }
    ASSERT_TRUE(provision());
    world.run_ms(2000);
    const auto pe = world.events(prov);
    const auto de = world.events(dev);
    ASSERT_EQ(count(pe, kComplete), 1u);
    ASSERT_EQ(count(de, kComplete), 1u);
    EXPECT_EQ(count(pe, kFail), 0u);
    EXPECT_EQ(count(de, kFail), 0u);
    EXPECT_EQ(first(pe, kComplete)->addr, 0x0002);
    EXPECT_EQ(first(de, kComplete)->addr, 0x0002);
    EXPECT_EQ(count(pe, kPathChoose), 1u);
    EXPECT_EQ(count(de, kStart), 1u);
    const size_t asked = c.start[2] != 0 ? 1u : 0u;
    EXPECT_EQ(count(pe, kAuthData), asked);
    EXPECT_EQ(count(de, kAuthData), asked);
    EXPECT_EQ(count(pe, kPublicKey), c.oob_key ? 1u : 0u);
    EXPECT_EQ(count(de, kPublicKey), c.oob_key ? 1u : 0u);
    expect_device_provisioned(0x0002);
    expect_both_idle();
    EXPECT_EQ(count(de, kLinkState, kLinkClosed), 1u) << "the provisioner closed the link";

    /* The provisioned device sends secure network beacons, no more unprovisioned ones. */
    const pair_state_t before = world.state(dev);
    world.run_ms(25000);
    const pair_state_t after = world.state(dev);
    EXPECT_GE(after.snb_sent - before.snb_sent, 2u);
    EXPECT_EQ(after.udb_sent, before.udb_sent);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PairMethods,
    ::testing::Values(MethodCase{"NoOob", {0, 0, 0, 0, 0}, {}, false},
                      MethodCase{"StaticOob", {0, 0, 1, 0, 0}, {0x6b, 0xa2, 0x77, 0x01, 0xde, 0x44}, false},
                      MethodCase{"OutputNumeric", {0, 0, 2, 3, 6}, {0x0f, 0x42, 0x3f}, false},
                      MethodCase{"OutputAlphanumeric", {0, 0, 2, 4, 8}, {'H', 'E', 'L', 'L', 'O', '4', '2', '!'}, false},
                      MethodCase{"InputPush", {0, 0, 3, 0, 1}, {0x05}, false},
                      MethodCase{"InputAlphanumeric", {0, 0, 3, 3, 4}, {'A', 'B', 'C', 'D'}, false},
                      MethodCase{"OobKeyNoOob", {0, 1, 0, 0, 0}, {}, true},
                      MethodCase{"OobKeyStatic", {0, 1, 1, 0, 0}, {0x11, 0x22}, true},
                      MethodCase{"OobKeyInputNumeric", {0, 1, 3, 2, 3}, {0x01, 0x00}, true}),
    [](const ::testing::TestParamInfo<MethodCase> &i) { return std::string(i.param.name); });

TEST_F(PairTest, TheProvisionedDeviceKeepsItsStateAcrossAPowerCycle)
{
    const uint8_t start[5] = {0, 0, 1, 0, 0};
    method(start, {0x42, 0x42});
    ASSERT_TRUE(provision());
    world.run_ms(1000);
    const pair_state_t before = world.state(dev);
    ASSERT_EQ(before.node_state, 1);

    ASSERT_EQ(world.api(dev).power_cycle(world.now(), &dev_setup), 0);
    const pair_state_t after = world.state(dev);
    EXPECT_EQ(after.node_state, 1);
    EXPECT_EQ(after.unicast_addr, before.unicast_addr);
    EXPECT_EQ(after.iv_index, before.iv_index);
    EXPECT_EQ(after.net_key_index, before.net_key_index);
    EXPECT_EQ(hex(after.net_key, 16), hex(before.net_key, 16));
    EXPECT_EQ(hex(after.dev_key0, 16), hex(before.dev_key0, 16));
    EXPECT_EQ(after.dev_key0_elements, 2);
    EXPECT_EQ(after.scratch, 0) << "a provisioned node starts no procedure";
    world.run_ms(21000);
    EXPECT_GE(world.state(dev).snb_sent - after.snb_sent, 2u);
    EXPECT_EQ(world.state(dev).udb_sent, before.udb_sent) << "no unprovisioned device beacon";
    /* A provisioner cannot open a link to it any more. */
    world.api(prov).open_link(dev_setup.uuid);
    world.run_ms(31000);
    EXPECT_EQ(count(world.events(prov), kLinkState, kLinkOpenFailed), 1u);
    EXPECT_EQ(world.state(dev).node_state, 1);
}

TEST_F(PairTest, AWrongStaticOobValueFailsOnBothSidesThenTheRightValueProvisions)
{
    const uint8_t start[5] = {0, 0, 1, 0, 0};
    const std::vector<uint8_t> right{1, 2, 3, 4, 5, 6, 7, 8}, wrong{1, 2, 3, 4, 5, 6, 7, 7};
    world.api(prov).set_start(start);
    world.api(prov).set_auth(wrong.data(), static_cast<uint8_t>(wrong.size()), 1);
    world.api(dev).set_auth(right.data(), static_cast<uint8_t>(right.size()), 1);
    const pair_state_t key_before = world.state(dev);
    ASSERT_TRUE(provision());
    world.run_ms(2000);
    const auto pe = world.events(prov);
    const auto de = world.events(dev);
    ASSERT_EQ(count(pe, kFail), 1u);
    EXPECT_EQ(first(pe, kFail)->a, kFailAbnormal);
    EXPECT_EQ(first(pe, kFail)->b, 4) << "Confirmation Failed, from the device";
    ASSERT_EQ(count(de, kFail), 1u);
    EXPECT_EQ(first(de, kFail)->a, kFailAbnormal);
    EXPECT_EQ(first(de, kFail)->b, 4);
    EXPECT_EQ(count(pe, kComplete) + count(de, kComplete), 0u);
    expect_both_idle();
    const pair_state_t d = world.state(dev);
    EXPECT_EQ(d.node_state, 0);
    EXPECT_EQ(d.scratch, 1);
    EXPECT_NE(hex(d.public_key, 64), hex(key_before.public_key, 64)) << "a new key pair";
    EXPECT_EQ(world.api(dev).log_count("device_receive: prov failed reason = 4!"), 1u);

    prov_fails = 1;
    world.api(prov).set_auth(right.data(), static_cast<uint8_t>(right.size()), 1);
    ASSERT_TRUE(provision());
    world.run_ms(1000);
    EXPECT_EQ(count(world.events(prov), kComplete), 1u);
    expect_device_provisioned(0x0002);
}

/* The device goes out of range in the middle of the procedure. */
TEST_F(PairTest, ADeviceThatDisappearsEndsTheProcedureOnBothSides)
{
    const uint8_t start[5] = {0, 0, 0, 0, 0};
    method(start, {});
    ASSERT_EQ(world.api(prov).open_link(dev_setup.uuid), 0);
    ASSERT_TRUE(world.run_until([&] { return world.state(prov).fsm >= 5; }, 20000));
    world.node(dev).away = true;
    const uint64_t gone = world.now();
    ASSERT_TRUE(world.run_until([&] { return count(world.events(prov), kFail) > 0; }, 40000));
    const pair_event_t pf = *first(world.events(prov), kFail);
    EXPECT_EQ(pf.a, kFailBearerTimeout);
    EXPECT_NEAR(double(pf.at_ns - gone) / 1e9, 30.0, 1.5);
    /* The device, alone, ends its side too. */
    ASSERT_TRUE(world.run_until([&] { return count(world.events(dev), kFail) > 0; }, 90000));
    const pair_event_t df = *first(world.events(dev), kFail);
    EXPECT_TRUE(df.a == kFailBearerTimeout || df.a == kFailProcedureTimeout || df.a == 2) << int(df.a);
    expect_both_idle();
    EXPECT_EQ(world.state(dev).node_state, 0);
    EXPECT_EQ(count(world.events(dev), kComplete) + count(world.events(prov), kComplete), 0u);

    /* Back in range: provisioned at the next attempt. */
    world.node(dev).away = false;
    prov_fails = 1;
    ASSERT_TRUE(provision());
    world.run_ms(1000);
    EXPECT_EQ(count(world.events(prov), kComplete), 1u);
    expect_device_provisioned(0x0002);
}

/* The provisioner is switched off in the middle of the procedure. */
TEST_F(PairTest, AProvisionerThatStopsAnsweringEndsTheDevicesProcedure)
{
    const uint8_t start[5] = {0, 0, 2, 0, 2};
    method(start, {0x00, 0x03});
    ASSERT_EQ(world.api(prov).open_link(dev_setup.uuid), 0);
    ASSERT_TRUE(world.run_until([&] { return world.state(dev).fsm >= 5; }, 20000));
    EXPECT_EQ(world.halt(prov), 0u) << "switched off mid-procedure, nothing left behind";
    ASSERT_TRUE(world.run_until([&] { return count(world.events(dev), kFail) > 0; }, 90000));
    const pair_event_t df = *first(world.events(dev), kFail);
    EXPECT_TRUE(df.a == kFailBearerTimeout || df.a == kFailProcedureTimeout) << int(df.a);
    const pair_state_t d = world.state(dev);
    EXPECT_EQ(d.node_state, 0);
    EXPECT_EQ(d.fsm, 0);
    EXPECT_EQ(d.link_check, 0);
    EXPECT_EQ(d.pb_adv_blocks, 0u);

    /* The provisioner starts again and provisions the device. */
    ASSERT_TRUE(world.boot(prov));
    ASSERT_EQ(world.api(prov).configure(&prov_setup), 0);
    method(start, {0x00, 0x03});
    completes = count(world.events(prov), kComplete);
    prov_fails = count(world.events(prov), kFail);
    ASSERT_TRUE(provision());
    world.run_ms(1000);
    expect_device_provisioned(0x0002);
}

TEST_F(PairTest, ASecondProvisionerCannotOpenALinkWhileOneRuns)
{
    extra = world.add(PROV_PAIR_PROVISIONER_MODULE);
    ASSERT_GE(extra, 0) << world.error();
    ASSERT_TRUE(world.boot(extra));
    pair_setup_t other = prov_setup;
    std::memset(other.net_key, 0x99, 16);
    other.own_addr = 0x0100;
    ASSERT_EQ(world.api(extra).configure(&other), 0);
    const uint8_t start[5] = {0, 0, 3, 0, 1};
    method(start, {0x04});
    world.api(extra).set_start(start);

    ASSERT_EQ(world.api(prov).open_link(dev_setup.uuid), 0);
    ASSERT_TRUE(world.run_until([&] { return count(world.events(prov), kLinkState, kLinkOpened) == 1; }, 5000));
    ASSERT_EQ(world.api(extra).open_link(dev_setup.uuid), 0);
    ASSERT_TRUE(world.run_until([&] { return count(world.events(prov), kComplete) == 1; }, 60000));
    ASSERT_TRUE(world.run_until([&] { return count(world.events(extra), kLinkState, kLinkOpenFailed) == 1; },
                                40000));
    world.run_ms(1000);
    /* The device took part only in the first provisioner's link. */
    EXPECT_GE(world.api(dev).log_count("pb_adv_receive: Link Busy!"), 1u);
    EXPECT_EQ(count(world.events(extra), kLinkState, kLinkOpened), 0u);
    EXPECT_EQ(count(world.events(extra), kFail), 0u);
    EXPECT_EQ(count(world.events(dev), kFail), 0u);
    EXPECT_EQ(count(world.events(dev), kComplete), 1u);
    expect_device_provisioned(0x0002);
    const pair_state_t x = world.state(extra);
    EXPECT_EQ(x.fsm, 0);
    EXPECT_EQ(x.link_check, 0);
    EXPECT_EQ(x.pb_adv_blocks, 0u);
}

}  // namespace
}  // namespace pair_test
