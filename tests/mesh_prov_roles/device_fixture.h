// The device role under test with a small application: it accepts the Start (unless told
// otherwise), puts its out-of-band key pair in place when the provisioner reads the key
// out of band, and gives its AuthValue when asked (at once, after a delay, or left to
// the test). The node supports every method: OOB public key, static OOB, output and
// input OOB of up to 8 characters with every action.
#pragma once

#include <cstring>

#include "provision_device.h"
#include "role_fixture.h"

namespace role_test {

inline uint16_t be16(const Bytes &b)
{
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

inline uint32_t be32(const Bytes &b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

class DeviceTest : public RoleTest {
protected:
    void SetUp() override
    {
        RoleTest::SetUp();
        setup.caps = prov_capabilities_t{1, PROV_CAP_ALGO_FIPS_P256_ELLIPTIC_CURVE,
                                         PROV_CAP_PUBLIC_KEY_OOB, PROV_CAP_STATIC_OOB, 8, 0x1F, 8,
                                         0x0F};
        app = [this](prov_cb_type_t type, prov_cb_data_t data) { return device_app(type, data); };
    }

    bool device_app(prov_cb_type_t type, prov_cb_data_t data)
    {
        (void)data;
        switch (type) {
        case PROV_CB_TYPE_START:
            return accept_start;
        case PROV_CB_TYPE_PUBLIC_KEY:
            if (!oob_private.empty()) {
                prov_params_set(PROV_PARAMS_PRIVATE_KEY, oob_private.data(), 32);
                prov_params_set(PROV_PARAMS_PUBLIC_KEY, oob_public.data(), 64);
            }
            return true;
        case PROV_CB_TYPE_AUTH_DATA:
            if (!auth_manual) {
                const Bytes v = auth_value;
                host_rtos::schedule_after(host_rtos::ms(auth_delay_ms), [this, v] {
                    auth_results.push_back(
                        prov_auth_value_set(const_cast<uint8_t *>(v.data()), static_cast<uint8_t>(v.size())));
                });
            }
            return true;
        default:
            return true;
        }
    }

    // The device's own key pair (big-endian), read from the context.
    Bytes own_public_key() const
    {
        Bytes k(64);
        if (!prov_params_get(PROV_PARAMS_PUBLIC_KEY, k.data(), 64))
            return Bytes();
        return k;
    }

    // The device started with the sample's key pair and capabilities; the sample's
    // device random is scripted for its confirmation.
    void start_sample_device()
    {
        prov_capabilities_parse(&setup.caps, s.capabilities_value.data());
        setup.elements = setup.caps.element_num;
        configure(setup);
        Bytes priv = s.device_private_key, pub = s.device_public_key;
        ASSERT_TRUE(prov_params_set(PROV_PARAMS_PRIVATE_KEY, priv.data(), 32));
        ASSERT_TRUE(prov_params_set(PROV_PARAMS_PUBLIC_KEY, pub.data(), 64));
        doubles::script_rand(s.device_random);
    }

    // A provisioner playing the sample's values.
    scripted::ProvisionerScript sample_script() const
    {
        scripted::ProvisionerScript p;
        p.attention = s.invite_value[0];
        std::memcpy(&p.start, s.start_value.data(), PROV_START_PARAM_SIZE);
        p.private_key = s.prov_private_key;
        p.public_key = s.prov_public_key;
        p.random = s.prov_random;
        p.net_key = s.net_key;
        p.key_index = be16(s.net_key_index);
        p.flags = s.flags[0];
        p.iv_index = be32(s.iv_index);
        p.address = be16(s.unicast_address);
        return p;
    }

    // The state a provisioned node must hold after the data of script p.
    void expect_provisioned(const scripted::ProvisionerScript &p, const Bytes &dev_key)
    {
        EXPECT_EQ(mesh_node.node_state, PROV_NODE);
        EXPECT_EQ(mesh_node.unicast_addr, p.address);
        EXPECT_EQ(mesh_node.iv_index, p.iv_index);
        EXPECT_EQ(mesh_node.iv_update_flag, (p.flags & PROV_DATA_FLAG_IV_UPDATE) ? 1 : 0);
        ASSERT_NE(mesh_node.dev_key_list, nullptr);
        EXPECT_EQ(mesh_node.dev_key_list[0].used, 1);
        EXPECT_EQ(mesh_node.dev_key_list[0].unicast_addr, p.address);
        EXPECT_EQ(mesh_node.dev_key_list[0].element_num, setup.elements);
        EXPECT_EQ(hex(mesh_node.dev_key_list[0].dev_key, 16), hex(dev_key));
        const net_key_list_t &nk = mesh_node.net_key_list[0];
        EXPECT_EQ(nk.net_key_index_g, p.key_index);
        const uint8_t loop = key_state_to_tx_loop(nk.key_state);
        ASSERT_LT(loop, 2);
        ASSERT_NE(nk.pnet_key[loop], nullptr);
        EXPECT_EQ(hex(nk.pnet_key[loop]->net_key, 16), hex(p.net_key));
        EXPECT_EQ(key_state_to_key_refresh_flag(nk.key_state), (p.flags & PROV_DATA_FLAG_KR) != 0);
    }

    NodeSetup setup;
    bool accept_start = true;
    Bytes oob_private, oob_public;
    Bytes auth_value;
    bool auth_manual = false;
    uint64_t auth_delay_ms = 0;
    std::vector<bool> auth_results;
};

}  // namespace role_test
