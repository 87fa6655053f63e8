// Device role: every authentication method against the scripted provisioner, on both
// bearers, with the device's key in band or read out of band; the application is asked
// for exactly what the method needs, when it needs it.
#include "device_fixture.h"

namespace role_test {
namespace {

struct MethodCase {
    const char *name;
    bool gatt;
    prov_start_t start;
    Bytes value;  // what the device's application gives (output: shows; input: typed)
};

std::string case_name(const ::testing::TestParamInfo<MethodCase> &i)
{
    return i.param.name;
}

const MethodCase kMethods[] = {
    {"NoOobAdv", false, {0, 0, PROV_AUTH_METHOD_NO_OOB, 0, 0}, {}},
    {"NoOobGatt", true, {0, 0, PROV_AUTH_METHOD_NO_OOB, 0, 0}, {}},
    {"StaticOobAdv", false, {0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0},
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
    {"StaticOobShortGatt", true, {0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0}, {0x5a, 0xa5, 0x01}},
    {"OutputBlinkAdv", false,
     {0, 0, PROV_AUTH_METHOD_OUTPUT_OOB, PROV_START_OUTPUT_OOB_ACTION_BLINK, 1}, {0x07}},
    {"OutputNumericGatt", true,
     {0, 0, PROV_AUTH_METHOD_OUTPUT_OOB, PROV_START_OUTPUT_OOB_ACTION_OUTPUT_NUMERIC, 6},
     {0x01, 0xe2, 0x40}},
    {"OutputAlphanumericAdv", false,
     {0, 0, PROV_AUTH_METHOD_OUTPUT_OOB, PROV_START_OUTPUT_OOB_ACTION_OUTPUT_ALPHANUMERIC, 8},
     {'A', 'B', '1', '2', 'C', 'D', '3', '4'}},
    {"InputPushAdv", false, {0, 0, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_PUSH, 1},
     {0x04}},
    {"InputNumericGatt", true,
     {0, 0, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_INPUT_NUMERIC, 4}, {0x30, 0x39}},
    {"InputAlphanumericAdv", false,
     {0, 0, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_INPUT_ALPHANUMERIC, 6},
     {'X', 'Y', 'Z', '7', '8', '9'}},
    {"OobKeyNoOobAdv", false, {0, PROV_START_OOB_PUBLIC_KEY, PROV_AUTH_METHOD_NO_OOB, 0, 0}, {}},
    {"OobKeyStaticGatt", true, {0, PROV_START_OOB_PUBLIC_KEY, PROV_AUTH_METHOD_STATIC_OOB, 0, 0},
     {0xde, 0xad, 0xbe, 0xef}},
    {"OobKeyOutputAdv", false,
     {0, PROV_START_OOB_PUBLIC_KEY, PROV_AUTH_METHOD_OUTPUT_OOB, PROV_START_OUTPUT_OOB_ACTION_BEEP, 2},
     {0x00, 0x09}},
    {"OobKeyInputAdv", false,
     {0, PROV_START_OOB_PUBLIC_KEY, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_TWIST, 3},
     {0x02}},
};

class DeviceMethods : public DeviceTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(DeviceMethods, ProvisioningCompletesWithTheMethodsAuthValue)
{
    const MethodCase &c = GetParam();
    const bool oob_key = c.start.public_key == PROV_START_OOB_PUBLIC_KEY;
    configure(setup);
    if (oob_key) {
        /* The key printed on the device, put in place when the provisioner reads it. */
        scripted::Crypto printed;
        ASSERT_TRUE(printed.generate_key_pair(42));
        oob_private = printed.private_key();
        oob_public = printed.public_key();
    }
    auth_value = c.value;

    scripted::ProvisionerScript p;
    p.start = c.start;
    p.auth_value = scripted::place_auth(prov_auth_value_type_get(const_cast<prov_start_t *>(&c.start)),
                                        c.value);
    p.device_oob_key = oob_public;
    p.address = 0x0042;
    std::unique_ptr<scripted::Link> link;
    if (c.gatt)
        link.reset(new scripted::GattLink());
    else
        link.reset(new scripted::AdvLink(true, setup.uuid));
    scripted::Provisioner prov(*link, p);
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.complete || prov.failed_code.has_value(); }, 60000));
    ASSERT_TRUE(prov.complete) << "device failed with " << int(prov.failed_code.value_or(0));
    run_ms(500);

    expect_provisioned(p, prov.dev_key);
    EXPECT_FALSE(prov.confirmation_mismatch);
    /* The device key never came over the air: both sides derived it. */
    EXPECT_EQ(prov.dev_key.size(), 16u);

    /* The application was asked for the value only when the method has one, once,
     * with the Start; for the OOB key once, with nothing. */
    const bool has_value = c.start.auth_method != PROV_AUTH_METHOD_NO_OOB;
    ASSERT_EQ(count(PROV_CB_TYPE_AUTH_DATA), has_value ? 1u : 0u);
    if (has_value) {
        const Cb a = of(PROV_CB_TYPE_AUTH_DATA)[0];
        EXPECT_EQ(a.start.auth_method, c.start.auth_method);
        EXPECT_EQ(a.start.auth_action, c.start.auth_action);
        EXPECT_EQ(a.start.auth_size, c.start.auth_size);
        EXPECT_EQ(auth_results, std::vector<bool>{true});
    }
    EXPECT_EQ(count(PROV_CB_TYPE_PUBLIC_KEY), oob_key ? 1u : 0u);
    EXPECT_EQ(count(PROV_CB_TYPE_START), 1u);
    EXPECT_EQ(count(PROV_CB_TYPE_COMPLETE), 1u);
    EXPECT_TRUE(of(PROV_CB_TYPE_FAIL).empty());

    /* What the device sent: its key only in band, Input Complete only for input. */
    std::vector<uint8_t> types;
    for (const auto &pdu : prov.received)
        types.push_back(pdu[0]);
    std::vector<uint8_t> expected{PROV_CAPABILITIES};
    if (!oob_key)
        expected.push_back(PROV_PUBLIC_KEY);
    if (c.start.auth_method == PROV_AUTH_METHOD_INPUT_OOB)
        expected.push_back(PROV_INPUT_COMPLETE);
    expected.insert(expected.end(), {PROV_CONFIRMATION, PROV_RANDOM, PROV_COMPLETE});
    EXPECT_EQ(types, expected);
    EXPECT_EQ(prov_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Methods, DeviceMethods, ::testing::ValuesIn(kMethods), case_name);

TEST_F(DeviceTest, OutputOobValueGivenAfterTheProvisionersConfirmationSendsTheDevicesAtOnce)
{
    configure(setup);
    auth_manual = true;
    const prov_start_t start{0, 0, PROV_AUTH_METHOD_OUTPUT_OOB,
                             PROV_START_OUTPUT_OOB_ACTION_OUTPUT_NUMERIC, 6};
    const Bytes shown{0x01, 0xe2, 0x40};
    scripted::ProvisionerScript p;
    p.start = start;
    p.auth_value = scripted::place_auth(PROV_AUTH_VALUE_TYPE_NUMERIC, shown);
    scripted::GattLink link;
    scripted::Provisioner prov(link, p);
    prov.start();
    ASSERT_TRUE(run_until([&] {
        return logged("prov_handle_confirmation: confirmation is received before the auth value is set!") > 0;
    }));
    ASSERT_EQ(count(PROV_CB_TYPE_AUTH_DATA), 1u);
    const size_t sent_before = role_env::gatt_sent.size();
    ASSERT_EQ(role_env::gatt_sent.back()[0], PROV_PUBLIC_KEY) << "no Confirmation without the value";
    /* 123456 as three octets, placed at the end of AuthValue. */
    Bytes v = shown;
    ASSERT_TRUE(prov_auth_value_set(v.data(), static_cast<uint8_t>(v.size())));
    ASSERT_EQ(role_env::gatt_sent.size(), sent_before + 1);
    EXPECT_EQ(role_env::gatt_sent.back()[0], PROV_CONFIRMATION);
    EXPECT_EQ(prov_ctx.fsm, PROV_RANDOM);
    ASSERT_TRUE(run_until([&] { return prov.complete; }));
    EXPECT_EQ(mesh_node.node_state, PROV_NODE);
}

TEST_F(DeviceTest, InputOobAsksTheUserOnlyOnceTheDevicesKeyIsAcknowledged)
{
    configure(setup);
    auth_manual = true;
    const prov_start_t start{0, 0, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_INPUT_NUMERIC, 2};
    const Bytes typed{0x00, 0x2a};
    scripted::ProvisionerScript p;
    p.start = start;
    p.auth_value = scripted::place_auth(PROV_AUTH_VALUE_TYPE_NUMERIC, typed);
    scripted::AdvLink link(true, setup.uuid);
    scripted::Provisioner prov(link, p);
    /* The provisioner hears the device's Public Key but does not acknowledge it yet. */
    link.withhold_acks = true;
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.received.size() == 2; }));
    ASSERT_EQ(prov.received.back()[0], PROV_PUBLIC_KEY);
    /* Before the acknowledgment: the device waits and the user is not asked. */
    run_ms(1000);
    EXPECT_EQ(prov_ctx.fsm, PROV_INPUT_COMPLETE);
    EXPECT_TRUE(prov_ctx.fsm_flag);
    EXPECT_EQ(count(PROV_CB_TYPE_AUTH_DATA), 0u);
    EXPECT_NE(pb_adv_ctx[0].tx_buffer, nullptr) << "the Public Key is still outstanding";

    /* The provisioner acknowledges the repeated key. */
    link.withhold_acks = false;
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_AUTH_DATA) == 1; }, 5000));
    EXPECT_EQ(pb_adv_ctx[0].tx_buffer, nullptr);
    const Cb asked = of(PROV_CB_TYPE_AUTH_DATA)[0];
    EXPECT_EQ(asked.start.auth_method, PROV_AUTH_METHOD_INPUT_OOB);
    EXPECT_EQ(asked.start.auth_size, 2);

    /* The user types the value: Input Complete goes out and provisioning ends. */
    Bytes v = typed;
    ASSERT_TRUE(prov_auth_value_set(v.data(), 2));
    EXPECT_EQ(prov_ctx.fsm, PROV_CONFIRMATION);
    ASSERT_TRUE(run_until([&] { return prov.complete; }, 10000));
    EXPECT_EQ(prov.received.at(2), Bytes{PROV_INPUT_COMPLETE});
    EXPECT_EQ(mesh_node.node_state, PROV_NODE);
}

/* What prov_auth_value_set takes: never with No OOB; at most 16 octets of a static
 * value, at most auth_size of an output or input value; only while the value is
 * awaited. */
TEST_F(DeviceTest, AuthValueSetTakesOnlyWhatTheMethodAllows)
{
    configure(setup);
    Bytes v(17, 0x33);
    EXPECT_FALSE(prov_auth_value_set(v.data(), 1)) << "no procedure";

    struct Case {
        prov_start_t start;
        uint8_t too_long;
        uint8_t ok;
    };
    const Case cases[] = {
        {{0, 0, PROV_AUTH_METHOD_NO_OOB, 0, 0}, 1, 0},
        {{0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0}, 17, 16},
        {{0, 0, PROV_AUTH_METHOD_OUTPUT_OOB, PROV_START_OUTPUT_OOB_ACTION_OUTPUT_NUMERIC, 4}, 5, 4},
        {{0, 0, PROV_AUTH_METHOD_INPUT_OOB, PROV_START_INPUT_OOB_ACTION_INPUT_ALPHANUMERIC, 7}, 8, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.start.auth_method));
        auth_manual = true;
        scripted::ProvisionerScript p;
        p.start = c.start;
        scripted::GattLink link;
        scripted::Provisioner prov(link, p);
        link.on_pdu = [&](const Bytes &pdu) { prov.received.push_back(pdu); };
        prov.start();
        /* Invite, Start and the provisioner's key by hand: the device then waits. */
        ASSERT_TRUE(run_until([&] { return prov_ctx.fsm == PROV_START; }, 1000));
        EXPECT_FALSE(prov_auth_value_set(v.data(), 1)) << "not awaited yet";
        Bytes start{PROV_START};
        const uint8_t *sp = reinterpret_cast<const uint8_t *>(&c.start);
        start.insert(start.end(), sp, sp + 5);
        role_env::gatt_deliver(start);
        Bytes pk{PROV_PUBLIC_KEY};
        Bytes k = prov.crypto.public_key();
        pk.insert(pk.end(), k.begin(), k.end());
        role_env::gatt_deliver(pk);
        run_ms(20);
        if (c.start.auth_method == PROV_AUTH_METHOD_NO_OOB) {
            EXPECT_FALSE(prov_auth_value_set(v.data(), 0));
            EXPECT_EQ(prov_ctx.fsm, PROV_CONFIRMATION);
        } else {
            ASSERT_TRUE(prov_ctx.fsm == PROV_CONFIRMATION || prov_ctx.fsm == PROV_INPUT_COMPLETE);
            EXPECT_FALSE(prov_auth_value_set(v.data(), c.too_long));
            EXPECT_FALSE(prov_ctx.pctx_tmp->auth_value_flag);
            EXPECT_TRUE(prov_auth_value_set(v.data(), c.ok));
            EXPECT_TRUE(prov_ctx.pctx_tmp->auth_value_flag);
        }
        /* The provisioner goes away; the device is ready again. */
        link.close(0);
        run_ms(20);
        EXPECT_EQ(prov_ctx.fsm, 0);
    }
}

}  // namespace
}  // namespace role_test
