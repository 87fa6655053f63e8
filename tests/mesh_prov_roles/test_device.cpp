// Device role: the Mesh Profile's sample exchange answered PDU for PDU over PB-ADV and
// PB-GATT, the switch to a provisioned node (keys, IV index, address, storage, beacons,
// service advertising, node identity), and the provisioned node's power cycle.
#include <algorithm>
#include <cctype>

#include "device_fixture.h"
#include "host_mesh.h"
#include "mesh_beacon.h"
#include "mesh_flash.h"

namespace role_test {
namespace {

std::vector<std::string> hexes(const std::vector<Bytes> &v)
{
    std::vector<std::string> out;
    for (const auto &b : v)
        out.push_back(hex(b));
    return out;
}

// Beacons of one type sent since `from`.
size_t beacons_sent(uint8_t type, host_rtos::Time from = 0)
{
    size_t n = 0;
    for (const auto &p : doubles::sent)
        if (p.type == BEARER_PKT_TYPE_MESH_BEACON && !p.pdu.empty() && p.pdu[0] == type && p.at >= from)
            n++;
    return n;
}

bool contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class DeviceSample : public DeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceSample, AnswersTheSampleProvisionerAndBecomesTheSampleNode)
{
    const bool gatt = GetParam();
    start_sample_device();
    const host_rtos::Time before = host_rtos::now();
    EXPECT_GT(beacons_sent(0), 0u) << "an unprovisioned device sends its beacon";

    scripted::ProvisionerScript p = sample_script();
    std::unique_ptr<scripted::Link> link;
    if (gatt)
        link.reset(new scripted::GattLink());
    else
        link.reset(new scripted::AdvLink(true, s.device_uuid));
    scripted::Provisioner prov(*link, p);
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.complete; }, 60000));
    run_ms(1000);

    /* Every PDU of the device is the sample's, and the provisioner's were too. */
    EXPECT_EQ(hexes(prov.received),
              hexes({s.pdu("capabilities"), s.pdu("device_public_key"), s.pdu("device_confirmation"),
                     s.pdu("device_random"), s.pdu("complete")}));
    EXPECT_EQ(hexes(prov.sent), hexes({s.pdu("invite"), s.pdu("start"), s.pdu("prov_public_key"),
                                       s.pdu("prov_confirmation"), s.pdu("prov_random"),
                                       s.pdu("data")}));
    EXPECT_EQ(hex(prov.dev_key), hex(s.device_key));
    expect_provisioned(p, s.device_key);

    /* The application saw the Start and the completion with the data in host order. */
    EXPECT_EQ(flow(), (std::vector<prov_cb_type_t>{PROV_CB_TYPE_START, PROV_CB_TYPE_COMPLETE}));
    const Cb done = of(PROV_CB_TYPE_COMPLETE).at(0);
    EXPECT_EQ(done.data.unicast_address, 0x0b0c);
    EXPECT_EQ(done.data.iv_index, 0x01020304u);
    EXPECT_EQ(done.data.net_key_index, 0x0567);
    EXPECT_EQ(hex(done.data.net_key, 16), hex(s.net_key));
    EXPECT_EQ(logged("prov_handle_data: been provisioned with unicast addr = 0x0b0c, NetKey index = "
                     "0x000567, iv index = 0x01020304, flags = 0x0"),
              1u);

    /* Stored: device key, network key, IV index, node information. */
    EXPECT_TRUE(host_mesh::flash_has(MESH_FLASH_PARAMS_DEV_KEY, 0));
    EXPECT_TRUE(host_mesh::flash_has(MESH_FLASH_PARAMS_NET_KEY, 0));
    EXPECT_EQ(host_mesh::flash_iv_index(), std::optional<uint32_t>(0x01020304u));
    EXPECT_EQ(host_mesh::flash_iv_update_flag(), std::optional<bool>(false));
    EXPECT_EQ(host_mesh::flash_seq(), std::optional<uint32_t>(0u));
    EXPECT_TRUE(host_mesh::flash_has(MESH_FLASH_PARAMS_NODE_INFO));

    /* Secure network beacons now; proxy advertising; node identity only after GATT. */
    const host_rtos::Time after = host_rtos::now();
    run_ms(25000);
    EXPECT_GE(beacons_sent(1, after), 2u);
    EXPECT_EQ(beacons_sent(0, after), 0u);
    EXPECT_GT(beacons_sent(0, before), 0u);
    EXPECT_EQ(role_env::count("service_start"), 2u) << "unprovisioned at start, then proxy";
    EXPECT_EQ(role_env::count("identity_start"), gatt ? 1u : 0u);
    EXPECT_EQ(mesh_node.net_key_list[0].identity, gatt ? 1 : 0);

    /* The procedure is released; the provisioner closed the PB-ADV link. */
    EXPECT_EQ(prov_ctx.pctx_tmp, nullptr);
    EXPECT_EQ(prov_ctx.timer, nullptr);
    EXPECT_EQ(prov_ctx.fsm, 0);
    EXPECT_EQ(prov_blocks(), 0u);
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(pb_adv_blocks(), 0u);
    EXPECT_TRUE(of(PROV_CB_TYPE_FAIL).empty());
}

INSTANTIATE_TEST_SUITE_P(Bearers, DeviceSample, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("PbGatt") : std::string("PbAdv");
                         });

TEST_F(DeviceTest, NoSecretOfTheProcedureIsLogged)
{
    start_sample_device();
    scripted::AdvLink link(true, s.device_uuid);
    scripted::Provisioner prov(link, sample_script());
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.complete; }, 60000));
    const std::vector<Bytes> secrets = {s.device_private_key, s.ecdh_secret, s.confirmation_key,
                                        s.session_key,        s.session_nonce, s.device_key,
                                        s.net_key,            s.provisioning_salt};
    const auto &records = host_log::records();
    ASSERT_FALSE(records.empty());
    for (const auto &r : records) {
        std::string text = r.message;
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        for (const auto &secret : secrets) {
            for (size_t i = 0; i + 4 <= secret.size(); ++i) {
                const Bytes w(secret.begin() + static_cast<long>(i), secret.begin() + static_cast<long>(i + 4));
                EXPECT_EQ(text.find(hex(w)), std::string::npos) << r.message;
                EXPECT_FALSE(contains(r.dump, w)) << r.message;
                const uint32_t be = be32(w);
                const uint32_t le = (uint32_t(w[3]) << 24) | (uint32_t(w[2]) << 16) | (uint32_t(w[1]) << 8) | w[0];
                for (uint32_t a : r.args)
                    EXPECT_TRUE(a != be && a != le) << r.message;
            }
        }
    }
}

/* The Key Refresh and IV Update flags of the data, and what a power cycle keeps. */
struct FlagsCase {
    uint8_t flags;
    mesh_key_state_t state;
};

class DeviceFlags : public DeviceTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(DeviceFlags, TheNodeKeepsItsProvisionedStateAcrossAPowerCycle)
{
    const FlagsCase c = GetParam();
    configure(setup);
    scripted::ProvisionerScript p;
    p.net_key = Bytes{0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                      0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
    p.key_index = 0x0123;
    p.flags = c.flags;
    p.iv_index = 0x12345678;
    p.address = 0x1201;
    scripted::AdvLink link(true, setup.uuid);
    scripted::Provisioner prov(link, p);
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.complete; }, 60000));
    run_ms(500);
    expect_provisioned(p, prov.dev_key);
    EXPECT_EQ(mesh_node.net_key_list[0].key_state, c.state);
    if (c.flags & PROV_DATA_FLAG_KR) {
        /* Phase 2: the received key is the new one; the old slot holds no usable key. */
        EXPECT_EQ(key_state_to_key_refresh_phase(mesh_node.net_key_list[0].key_state), 2);
    }
    EXPECT_EQ(mesh_node.seq, 0u);

    /* Power cycle: nothing but the stored image is kept. */
    power_cycle(setup);
    EXPECT_EQ(mesh_node.node_state, PROV_NODE);
    expect_provisioned(p, prov.dev_key);
    EXPECT_EQ(mesh_node.net_key_list[0].key_state, c.state);
    /* A provisioned node starts no procedure and sends secure network beacons. */
    EXPECT_EQ(prov_ctx.pctx_tmp, nullptr);
    const host_rtos::Time t0 = host_rtos::now();
    run_ms(21000);
    EXPECT_GE(beacons_sent(1, t0), 2u);
    EXPECT_EQ(beacons_sent(0, t0), 0u);
    EXPECT_TRUE(of(PROV_CB_TYPE_FAIL).empty());
}

INSTANTIATE_TEST_SUITE_P(Flags, DeviceFlags,
                         ::testing::Values(FlagsCase{0, MESH_KEY_STATE_NORMAL1},
                                           FlagsCase{PROV_DATA_FLAG_IV_UPDATE, MESH_KEY_STATE_NORMAL1},
                                           FlagsCase{PROV_DATA_FLAG_KR, MESH_KEY_STATE_REFRESH1},
                                           FlagsCase{PROV_DATA_FLAG_KR | PROV_DATA_FLAG_IV_UPDATE,
                                                     MESH_KEY_STATE_REFRESH1}));

TEST_F(DeviceTest, ProvisioningOverGattStartsNodeIdentityUnlessProxyIsUnsupported)
{
    setup.features.proxy = MESH_FEATURE_UNSUPPORTED;
    configure(setup);
    scripted::GattLink link;
    scripted::Provisioner prov(link, scripted::ProvisionerScript());
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.complete; }, 60000));
    EXPECT_EQ(mesh_node.node_state, PROV_NODE);
    EXPECT_EQ(role_env::count("identity_start"), 0u);
    EXPECT_EQ(mesh_node.net_key_list[0].identity, 0);
    /* prov 1 and proxy not enabled: provisioning service advertising stops. */
    EXPECT_EQ(role_env::count("service_stop"), 1u);
}

TEST_F(DeviceTest, ProvInitDoesNothingOnAProvisionedNode)
{
    configure(setup);
    scripted::GattLink link;
    scripted::Provisioner prov(link, scripted::ProvisionerScript());
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.complete; }, 60000));
    ASSERT_EQ(prov_ctx.pctx_tmp, nullptr);
    const size_t blocks = host_rtos::heap_live_count();
    prov_init();
    EXPECT_EQ(prov_ctx.pctx_tmp, nullptr);
    EXPECT_EQ(host_rtos::heap_live_count(), blocks);

    /* Reset to unprovisioned: the role starts again with a fresh key pair. */
    mesh_node_reset();
    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
    EXPECT_NE(prov_ctx.pctx_tmp, nullptr);
    EXPECT_EQ(count(PROV_CB_TYPE_UNPROV), 1u);
    EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_NODE_INFO));
}

}  // namespace
}  // namespace role_test
