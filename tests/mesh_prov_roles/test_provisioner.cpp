// Provisioner role: the Mesh Profile's sample exchange driven PDU for PDU over PB-ADV and
// PB-GATT, every authentication method against the scripted device, the device key slot
// and unicast address, the flags and key handed over, a fresh key pair per procedure.
#include "host_mesh.h"
#include "mesh_flash.h"
#include "pbadv_packets.h"
#include "provisioner_fixture.h"

namespace role_test {
namespace {

std::vector<std::string> hexes(const std::vector<Bytes> &v)
{
    std::vector<std::string> out;
    for (const auto &b : v)
        out.push_back(hex(b));
    return out;
}

std::unique_ptr<scripted::Link> make_link(bool gatt, const Bytes &uuid)
{
    if (gatt)
        return std::unique_ptr<scripted::Link>(new scripted::GattLink());
    return std::unique_ptr<scripted::Link>(new scripted::AdvLink(false, uuid));
}

class ProvisionerSample : public ProvisionerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProvisionerSample, DrivesTheSampleDeviceAndRecordsItsKey)
{
    const bool gatt = GetParam();
    start_provisioner(s.net_key, be16p(s.net_key_index), be32p(s.iv_index));
    attention = s.invite_value[0];
    std::memcpy(&start, s.start_value.data(), PROV_START_PARAM_SIZE);
    assign_address = be16p(s.unicast_address);
    /* The sample's key pair for this procedure and its random for the confirmation. */
    doubles::script_rand(prov_samples::reversed(s.prov_private_key));
    doubles::script_rand(s.prov_random);

    scripted::DeviceScript d;
    prov_capabilities_parse(&d.capabilities, s.capabilities_value.data());
    d.private_key = s.device_private_key;
    d.public_key = s.device_public_key;
    d.random = s.device_random;
    auto link = make_link(gatt, setup.uuid);
    scripted::Device dev(*link, d);
    open(gatt, *link);
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_COMPLETE) == 1; }, 60000));
    run_ms(500);

    EXPECT_EQ(hexes(dev.received), hexes({s.pdu("invite"), s.pdu("start"), s.pdu("prov_public_key"),
                                          s.pdu("prov_confirmation"), s.pdu("prov_random"),
                                          s.pdu("data")}));
    EXPECT_EQ(hex(dev.dev_key), hex(s.device_key));
    expect_device_got_network(dev, 0x0b0c);

    /* The new device's key is in the first free slot, after the provisioner's own. */
    EXPECT_EQ(assign_idx, 1);
    const dev_key_t &slot = mesh_node.dev_key_list[1];
    EXPECT_EQ(slot.used, 1);
    EXPECT_EQ(slot.unicast_addr, 0x0b0c);
    EXPECT_EQ(slot.element_num, 1);
    EXPECT_EQ(hex(slot.dev_key, 16), hex(s.device_key));
    EXPECT_TRUE(host_mesh::flash_has(MESH_FLASH_PARAMS_DEV_KEY, 1));

    EXPECT_EQ(flow(), (std::vector<prov_cb_type_t>{PROV_CB_TYPE_PATH_CHOOSE, PROV_CB_TYPE_COMPLETE}));
    const Cb caps = of(PROV_CB_TYPE_PATH_CHOOSE)[0];
    EXPECT_EQ(caps.caps.element_num, 1);
    EXPECT_EQ(caps.caps.algorithm, PROV_CAP_ALGO_FIPS_P256_ELLIPTIC_CURVE);
    const Cb done = of(PROV_CB_TYPE_COMPLETE)[0];
    EXPECT_EQ(done.data.unicast_address, 0x0b0c);
    EXPECT_EQ(done.data.net_key_index, 0x0567);
    EXPECT_EQ(logged("prov_handle_complete: Success to provision a new device with unicast address = "
                     "0x0b0c !!!"),
              1u);
    EXPECT_EQ(prov_ctx.fsm, 0);
    EXPECT_FALSE(pb_adv_link_check()) << "the application closed the link";
    EXPECT_EQ(pb_adv_blocks(), 0u);
    if (!gatt) {
        EXPECT_EQ(static_cast<scripted::AdvLink &>(*link).close_reason_heard(),
                  PB_ADV_LINK_CLOSE_SUCCESS);
    }
    EXPECT_EQ(doubles::scripted_left(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bearers, ProvisionerSample, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("PbGatt") : std::string("PbAdv");
                         });

struct MethodCase {
    const char *name;
    bool gatt;
    prov_start_t start;
    Bytes value;
};

const MethodCase kMethods[] = {
    {"NoOobAdv", false, {0, 0, PROV_AUTH_METHOD_NO_OOB, 0, 0}, {}},
    {"NoOobGatt", true, {0, 0, PROV_AUTH_METHOD_NO_OOB, 0, 0}, {}},
    {"StaticOobGatt", true, {0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0},
     {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f}},
    {"StaticOobShortAdv", false, {0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0}, {0x42}},
    {"OutputVibrateAdv", false,
     {0, 0, PROV_AUTH_METHOD_OUTPUT_OOB, PROV_START_OUTPUT_OOB_ACTION_VIBRATE, 1}, {0x03}},
    {"OutputNumericAdv", false,
     {0, 0, PROV_AUTH_METHOD_OUTPUT_OOB, PROV_START_OUTPUT_OOB_ACTION_OUTPUT_NUMERIC, 8},
     {0x05, 0xf5, 0xe0, 0xff}},
    {"OutputAlphanumericGatt", true,
     {0, 0, PROV_AUTH_METHOD_OUTPUT_OOB, PROV_START_OUTPUT_OOB_ACTION_OUTPUT_ALPHANUMERIC, 5},
     {'Q', 'W', 'E', '1', '2'}},
    {"InputTwistAdv", false, {0, 0, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_TWIST, 1},
     {0x06}},
    {"InputNumericAdv", false,
     {0, 0, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_INPUT_NUMERIC, 3}, {0x03, 0xe7}},
    {"InputAlphanumericGatt", true,
     {0, 0, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_INPUT_ALPHANUMERIC, 8},
     {'m', 'e', 's', 'h', '2', '0', '2', '4'}},
    {"OobKeyNoOobGatt", true, {0, PROV_START_OOB_PUBLIC_KEY, PROV_AUTH_METHOD_NO_OOB, 0, 0}, {}},
    {"OobKeyStaticAdv", false, {0, PROV_START_OOB_PUBLIC_KEY, PROV_AUTH_METHOD_STATIC_OOB, 0, 0},
     {0x01, 0x02, 0x03, 0x04, 0x05}},
    {"OobKeyOutputGatt", true,
     {0, PROV_START_OOB_PUBLIC_KEY, PROV_AUTH_METHOD_OUTPUT_OOB, PROV_START_OUTPUT_OOB_ACTION_BLINK, 2},
     {0x00, 0x12}},
    {"OobKeyInputAdv", false,
     {0, PROV_START_OOB_PUBLIC_KEY, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_PUSH, 2},
     {0x00, 0x07}},
};

class ProvisionerMethods : public ProvisionerTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(ProvisionerMethods, ProvisioningCompletesWithTheMethodsAuthValue)
{
    const MethodCase &c = GetParam();
    const bool oob_key = c.start.public_key == PROV_START_OOB_PUBLIC_KEY;
    start_provisioner();
    start = c.start;
    auth_value = c.value;

    scripted::DeviceScript d;
    d.capabilities = prov_capabilities_t{2, PROV_CAP_ALGO_FIPS_P256_ELLIPTIC_CURVE,
                                         PROV_CAP_PUBLIC_KEY_OOB, PROV_CAP_STATIC_OOB, 8, 0x1F, 8, 0x0F};
    d.auth_value = scripted::place_auth(prov_auth_value_type_get(const_cast<prov_start_t *>(&c.start)),
                                        c.value);
    auto link = make_link(c.gatt, setup.uuid);
    scripted::Device dev(*link, d);
    if (oob_key)
        device_key = dev.crypto.public_key();  // read off the device's box
    open(c.gatt, *link);
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_COMPLETE) == 1 || count(PROV_CB_TYPE_FAIL) > 0; },
                          60000));
    ASSERT_EQ(count(PROV_CB_TYPE_COMPLETE), 1u) << "failed with " << int(of(PROV_CB_TYPE_FAIL).at(0).detail);
    run_ms(500);

    ASSERT_TRUE(dev.complete);
    EXPECT_FALSE(dev.failed_sent.has_value());
    /* Two elements from 0x0002, the first address after the provisioner. */
    expect_device_got_network(dev, 0x0002);
    EXPECT_EQ(hex(mesh_node.dev_key_list[1].dev_key, 16), hex(dev.dev_key));
    EXPECT_EQ(mesh_node.dev_key_list[1].element_num, 2);
    ASSERT_TRUE(dev.start_received.has_value());
    EXPECT_EQ(dev.start_received->auth_method, c.start.auth_method);
    EXPECT_EQ(dev.start_received->public_key, c.start.public_key);

    const bool has_value = c.start.auth_method != PROV_AUTH_METHOD_NO_OOB;
    ASSERT_EQ(count(PROV_CB_TYPE_AUTH_DATA), has_value ? 1u : 0u);
    if (has_value) {
        EXPECT_EQ(of(PROV_CB_TYPE_AUTH_DATA)[0].start.auth_size, c.start.auth_size);
        EXPECT_EQ(auth_results, std::vector<bool>{true});
    }
    EXPECT_EQ(count(PROV_CB_TYPE_PUBLIC_KEY), oob_key ? 1u : 0u);
    EXPECT_EQ(key_results, oob_key ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_TRUE(of(PROV_CB_TYPE_FAIL).empty());

    /* What the provisioner sent: its key always in band. */
    std::vector<uint8_t> types;
    for (const auto &pdu : dev.received)
        types.push_back(pdu[0]);
    EXPECT_EQ(types, (std::vector<uint8_t>{PROV_INVITE, PROV_START, PROV_PUBLIC_KEY, PROV_CONFIRMATION,
                                           PROV_RANDOM, PROV_DATA}));
}

INSTANTIATE_TEST_SUITE_P(Methods, ProvisionerMethods, ::testing::ValuesIn(kMethods),
                         [](const ::testing::TestParamInfo<MethodCase> &i) { return std::string(i.param.name); });

TEST_F(ProvisionerTest, WithNoOobTheConfirmationFollowsTheDevicesKeyWithoutTheApplication)
{
    start_provisioner();
    scripted::DeviceScript d;
    scripted::GattLink link;
    scripted::Device dev(link, d);
    open(true, link);
    ASSERT_TRUE(run_until([&] { return dev.received.size() >= 4; }));
    /* Invite, Start, Public Key, Confirmation: the Confirmation came with the answer to
     * the device's key, with no callback in between. */
    EXPECT_EQ(dev.received[3][0], PROV_CONFIRMATION);
    EXPECT_EQ(flow(), std::vector<prov_cb_type_t>{PROV_CB_TYPE_PATH_CHOOSE});
    ASSERT_GE(role_env::gatt_sent.size(), 4u);
    EXPECT_EQ(role_env::gatt_sent[3][0], PROV_CONFIRMATION);
    ASSERT_TRUE(run_until([&] { return dev.complete; }));
}

TEST_F(ProvisionerTest, EveryProcedureHasItsOwnKeyPair)
{
    start_provisioner();
    std::vector<Bytes> keys;
    for (uint16_t n = 0; n < 3; ++n) {
        scripted::DeviceScript d;
        d.seed = 100 + n;
        scripted::GattLink link;
        scripted::Device dev(link, d);
        open(true, link);
        ASSERT_TRUE(run_until([&] { return dev.complete; }));
        run_ms(100);
        keys.push_back(dev.received.at(2));
        /* Each device got the next free addresses and slot. */
        EXPECT_EQ(dev.data->unicast_address, 0x0002 + n);
        EXPECT_EQ(assign_idx, 1 + n);
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_NE(keys[0], keys[2]);
}

/* The flags and key the provisioner hands over follow its network key's refresh phase
 * and its IV Update state. */
struct HandoverCase {
    const char *name;
    int refresh_steps;  // updates and refreshes applied to the network key
    bool iv_update;
};

class ProvisionerHandover : public ProvisionerTest, public ::testing::WithParamInterface<HandoverCase> {};

TEST_P(ProvisionerHandover, TheDeviceGetsTheTransmitKeyAndTheFlags)
{
    const HandoverCase &c = GetParam();
    start_provisioner(Bytes(16, 0x01), 0x0002, 0x00000100);
    const Bytes new_key(16, 0x02);
    if (c.refresh_steps >= 1) {
        ASSERT_TRUE(net_key_update(0, 0x0002, new_key.data()));  // phase 1
    }
    for (int i = 1; i < c.refresh_steps; ++i)
        ASSERT_TRUE(net_key_refresh(0));
    mesh_node.iv_update_flag = c.iv_update ? 1 : 0;
    scripted::DeviceScript d;
    scripted::GattLink link;
    scripted::Device dev(link, d);
    open(true, link);
    ASSERT_TRUE(run_until([&] { return dev.complete; }));
    expect_device_got_network(dev, 0x0002);
    const bool kr = key_state_to_key_refresh_flag(mesh_node.net_key_list[0].key_state);
    EXPECT_EQ(dev.data->flags, (kr ? 1 : 0) | (c.iv_update ? 2 : 0));
    EXPECT_EQ(hex(dev.data->net_key, 16), hex(c.refresh_steps >= 2 ? new_key : Bytes(16, 0x01)));
}

INSTANTIATE_TEST_SUITE_P(States, ProvisionerHandover,
                         ::testing::Values(HandoverCase{"Normal", 0, false},
                                           HandoverCase{"IvUpdate", 0, true},
                                           HandoverCase{"Phase1", 1, false},
                                           HandoverCase{"Phase2", 2, false},
                                           HandoverCase{"Phase2IvUpdate", 2, true},
                                           HandoverCase{"RefreshedNormal", 3, false}),
                         [](const ::testing::TestParamInfo<HandoverCase> &i) { return std::string(i.param.name); });

TEST_F(ProvisionerTest, AnUnprovisionedProvisionerAlsoProvisionsOverPbAdv)
{
    start_provisioner(Bytes(16, 0x44), 0x0000, 0, false);
    scripted::DeviceScript d;
    scripted::AdvLink link(false, setup.uuid);
    scripted::Device dev(link, d);
    open(false, link);
    ASSERT_TRUE(run_until([&] { return dev.complete; }));
    /* No device is known: the first address after the initial one. */
    expect_device_got_network(dev, 0x0001);
    EXPECT_EQ(assign_idx, 0);
}

TEST_F(ProvisionerTest, AProvisionedProvisionerTakesPartOnlyInTheLinkItOpened)
{
    start_provisioner();
    /* A link opened elsewhere (to this node's UUID) is not answered. */
    scripted::AdvLink stranger(true, setup.uuid, 0x77777777);
    stranger.start();
    run_ms(1000);
    EXPECT_FALSE(stranger.is_open());
    EXPECT_FALSE(pb_adv_link_check());
}

/* Slot and address choice. */
TEST_F(ProvisionerTest, AssignChoosesTheSlotAndTheFirstAddressAfterTheKnownDevices)
{
    start_provisioner();
    const Bytes k(16, 0x66);
    /* Devices at 0x0002 (two elements) and 0x0005 (one element). */
    mesh_node.dev_key_list[0].used = 0;
    dev_key_set(1, 0x0002, 2, k.data());
    dev_key_set(2, 0x0005, 1, k.data());
    assign_addr = 0x0001;
    EXPECT_EQ(prov_assign(-1, 0), 0u) << "the first free slot";
    EXPECT_EQ(assign_addr, 0x0006);
    EXPECT_EQ(assign_idx, 0);
    EXPECT_EQ(mesh_node.dev_key_list[0].used, 1);
    EXPECT_EQ(mesh_node.dev_key_list[0].unicast_addr, 0x0006);
    EXPECT_EQ(mesh_node.dev_key_list[0].element_num, 0) << "filled at completion";

    /* A slot that is taken but has no elements yet is free again. */
    EXPECT_EQ(prov_assign(-1, 0), 0u);
    EXPECT_EQ(assign_addr, 0x0006);

    /* An explicit address and slot are taken as they are. */
    EXPECT_EQ(prov_assign(3, 0x0100), 3u);
    EXPECT_EQ(assign_addr, 0x0100);
    EXPECT_EQ(mesh_node.dev_key_list[3].unicast_addr, 0x0100);
    /* A slot beyond the list is chosen automatically. */
    EXPECT_EQ(prov_assign(9, 0x0200), 0u);

    /* Every slot used by a device: the one with the lowest address gives way. */
    dev_key_set(0, 0x0030, 1, k.data());
    dev_key_set(3, 0x0010, 3, k.data());
    EXPECT_EQ(prov_assign(-1, 0), 1u);
    EXPECT_EQ(assign_addr, 0x0200) << "the highest known end was below the current value";
    EXPECT_EQ(mesh_node.dev_key_list[1].unicast_addr, 0x0200);
}

TEST_F(ProvisionerTest, AssignWithoutADeviceKeyListFindsNoSlotAndTheProcedureFails)
{
    setup.cfg.dev_key_num = 0;
    start_provisioner(Bytes(16, 0x3c), 0x0001, 0x10, false);
    EXPECT_EQ(prov_assign(-1, 0), PROV_ASSIGN_IDX_NONE);
    EXPECT_EQ(logged("prov_assign: fail, no device key entry"), 1u);
    scripted::DeviceScript d;
    scripted::GattLink link;
    scripted::Device dev(link, d);
    open(true, link);
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) > 0; }));
    const Cb f = of(PROV_CB_TYPE_FAIL)[0];
    EXPECT_EQ(f.fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL);
    EXPECT_EQ(f.detail, PROV_FAILED_OUT_OF_RESOURCE);
    EXPECT_FALSE(dev.data.has_value()) << "no Data was sent";
}

}  // namespace
}  // namespace role_test
