// Device role: refused input answered with the right Failed PDU, a wrong static OOB
// value, a provisioner that stops answering, a second provisioner while one runs; each
// ends with the defined result on both sides, releases the link, leaves the device
// unprovisioned with a new key pair, and a next attempt succeeds.
#include "device_fixture.h"
#include "host_mesh.h"
#include "mesh_flash.h"
#include "pbadv_packets.h"

namespace role_test {
namespace {

class DeviceFailures : public DeviceTest {
protected:
    // Nothing of a provisioned node was set or stored.
    void expect_unprovisioned()
    {
        EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
        EXPECT_EQ(mesh_node.unicast_addr, 0);
        EXPECT_EQ(mesh_node.dev_key_list[0].used, 0);
        EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_INVALID);
        EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_NODE_INFO));
        EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_DEV_KEY, 0));
        EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_NET_KEY, 0));
        EXPECT_EQ(prov_ctx.fsm, 0);
        EXPECT_NE(prov_ctx.pctx_tmp, nullptr) << "ready for the next attempt";
    }

    // A new provisioner with a correct script succeeds.
    void expect_next_attempt_succeeds(bool gatt)
    {
        auth_value.clear();
        accept_start = true;
        scripted::ProvisionerScript p;
        p.address = 0x0777;
        p.seed = 99;
        std::unique_ptr<scripted::Link> link;
        if (gatt)
            link.reset(new scripted::GattLink());
        else
            link.reset(new scripted::AdvLink(true, setup.uuid, 0x0BADCAFE));
        scripted::Provisioner prov(*link, p);
        prov.start();
        ASSERT_TRUE(run_until([&] { return prov.complete || prov.failed_code.has_value(); }, 60000));
        EXPECT_TRUE(prov.complete);
        run_ms(100);
        expect_provisioned(p, prov.dev_key);
    }
};

struct RefusedCase {
    const char *name;
    bool gatt;
    int index;                            // the provisioner PDU to alter (-1: none)
    std::function<void(Bytes &)> alter;   // how
    uint8_t code;                         // the device's answer
    uint16_t address = 0x0100;
    uint16_t key_index = 0;
    uint8_t elements = 1;
    bool reject_start = false;
};

const RefusedCase kRefused[] = {
    {"RandomWhileAConfirmationIsAwaited", true, 3,
     [](Bytes &p) { p = Bytes(17, 0x5c); p[0] = PROV_RANDOM; }, PROV_FAILED_UNEXPECTED_PDU},
    {"StartWithAFourOctetParameter", false, 1, [](Bytes &p) { p.pop_back(); },
     PROV_FAILED_INVALID_FORMAT},
    {"StartWithAnUnknownMethod", true, 1, [](Bytes &p) { p[3] = 4; }, PROV_FAILED_INVALID_FORMAT},
    {"StartWithAReservedPublicKeyValue", true, 1, [](Bytes &p) { p[2] = 2; },
     PROV_FAILED_INVALID_FORMAT},
    {"StartWithAnOutputLongerThanSupported", false, 1,
     [](Bytes &p) { p[3] = PROV_AUTH_METHOD_OUTPUT_OOB; p[4] = 3; p[5] = 9; },
     PROV_FAILED_INVALID_FORMAT},
    {"CapabilitiesSentToADevice", true, 1, [](Bytes &p) { p.assign(12, 0); p[0] = PROV_CAPABILITIES; },
     PROV_FAILED_UNEXPECTED_PDU},
    {"UndefinedPduType", true, 3, [](Bytes &p) { p[0] = 0x0A; }, PROV_FAILED_INVALID_PDU},
    {"PublicKeyOffTheCurve", false, 2, [](Bytes &p) { p[64] ^= 0x01; }, PROV_FAILED_INVALID_FORMAT},
    {"PublicKeyOfTheWrongLength", true, 2, [](Bytes &p) { p.pop_back(); }, PROV_FAILED_INVALID_FORMAT},
    {"DataWithAWrongMic", false, 5, [](Bytes &p) { p.back() ^= 0x80; },
     PROV_FAILED_DECRYPTION_FAILED},
    {"DataWithAWrongCiphertext", true, 5, [](Bytes &p) { p[3] ^= 0x01; },
     PROV_FAILED_DECRYPTION_FAILED},
    {"DataOfTheWrongLength", true, 5, [](Bytes &p) { p.push_back(0); }, PROV_FAILED_INVALID_FORMAT},
    {"AddressZero", true, -1, nullptr, PROV_FAILED_INVALID_DATA, 0x0000},
    {"GroupAddress", false, -1, nullptr, PROV_FAILED_INVALID_DATA, 0xC001},
    {"VirtualAddress", true, -1, nullptr, PROV_FAILED_INVALID_DATA, 0x8123},
    {"ElementsPastTheUnicastRange", true, -1, nullptr, PROV_FAILED_INVALID_DATA, 0x7FFE, 0, 3},
    {"KeyIndexBeyondTwelveBits", true, -1, nullptr, PROV_FAILED_INVALID_DATA, 0x0100, 0x8001},
    {"StartRejectedByTheApplication", true, -1, nullptr, PROV_FAILED_UNEXPECTED_ERROR, 0x0100, 0, 1, true},
};

class DeviceRefuses : public DeviceFailures, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(DeviceRefuses, AnswersFailedAndIsReadyForTheNextAttempt)
{
    const RefusedCase &c = GetParam();
    setup.elements = c.elements;
    configure(setup);
    accept_start = !c.reject_start;
    const Bytes key_before = own_public_key();

    scripted::ProvisionerScript p;
    p.address = c.address;
    p.key_index = c.key_index;
    p.tamper = [&c](int index, Bytes &pdu) {
        if (index == c.index)
            c.alter(pdu);
        return true;
    };
    {
        std::unique_ptr<scripted::Link> link;
        if (c.gatt)
            link.reset(new scripted::GattLink());
        else
            link.reset(new scripted::AdvLink(true, setup.uuid));
        scripted::Provisioner prov(*link, p);
        prov.start();
        ASSERT_TRUE(run_until([&] { return prov.failed_code.has_value() || prov.complete; }, 60000));
        ASSERT_FALSE(prov.complete);
        EXPECT_EQ(prov.failed_code.value(), c.code);
        EXPECT_GE(logged("device_receive: prov failed reason = " + std::to_string(c.code) + "!"), 1u);
        /* The provisioner closed the link; the device reported the end once. */
        run_ms(200);
        EXPECT_FALSE(link->is_open());
    }
    /* The first failure is the refusal. A provisioner that sent on before it heard the
     * Failed PDU (its next PDU follows the acknowledgment of the refused one) gets each
     * further PDU refused as unexpected until it closes the link. */
    const std::vector<Cb> fails = of(PROV_CB_TYPE_FAIL);
    ASSERT_GE(fails.size(), 1u);
    EXPECT_EQ(fails[0].fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL);
    EXPECT_EQ(fails[0].detail, c.code);
    for (size_t i = 1; i < fails.size(); ++i) {
        EXPECT_EQ(fails[i].fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL);
        EXPECT_EQ(fails[i].detail, PROV_FAILED_UNEXPECTED_PDU);
    }
    EXPECT_EQ(count(PROV_CB_TYPE_COMPLETE), 0u);
    expect_unprovisioned();
    EXPECT_NE(hex(own_public_key()), hex(key_before)) << "a new key pair for the next attempt";
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(pb_adv_blocks(), 0u);

    expect_next_attempt_succeeds(c.gatt);
}

INSTANTIATE_TEST_SUITE_P(Refused, DeviceRefuses, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

TEST_F(DeviceFailures, InviteOnAProvisionedNodeIsAnsweredWithUnexpectedPdu)
{
    configure(setup);
    scripted::GattLink link;
    scripted::Provisioner prov(link, scripted::ProvisionerScript());
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.complete; }));
    run_ms(100);
    role_env::gatt_connect();
    role_env::gatt_deliver(Bytes{PROV_INVITE, 0});
    run_ms(10);
    EXPECT_EQ(role_env::gatt_sent.back(), (Bytes{PROV_FAILED, PROV_FAILED_UNEXPECTED_PDU}));
    EXPECT_EQ(mesh_node.node_state, PROV_NODE);
    EXPECT_EQ(prov_ctx.pctx_tmp, nullptr);
}

TEST_F(DeviceFailures, TheDeviceKeysOwnPublicKeySentBackIsRefused)
{
    configure(setup);
    scripted::ProvisionerScript p;
    p.tamper = [](int index, Bytes &pdu) {
        if (index == 2) {
            Bytes own(64);
            prov_params_get(PROV_PARAMS_PUBLIC_KEY, own.data(), 64);
            std::copy(own.begin(), own.end(), pdu.begin() + 1);
        }
        return true;
    };
    scripted::GattLink link;
    scripted::Provisioner prov(link, p);
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.failed_code.has_value(); }));
    EXPECT_EQ(prov.failed_code.value(), PROV_FAILED_INVALID_FORMAT);
    /* The device did not send its key in answer. */
    for (const auto &pdu : prov.received)
        EXPECT_NE(pdu[0], PROV_PUBLIC_KEY);
    expect_unprovisioned();
}

TEST_F(DeviceFailures, AWrongStaticOobValueFailsTheConfirmationThenTheRightOneProvisions)
{
    configure(setup);
    const Bytes right{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    auth_value = right;
    scripted::ProvisionerScript p;
    p.start = prov_start_t{0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0};
    Bytes wrong = right;
    wrong[7] ^= 0x01;
    p.auth_value = scripted::place_auth(PROV_AUTH_VALUE_TYPE_BINARY, wrong);
    const Bytes key_before = own_public_key();
    {
        scripted::AdvLink link(true, setup.uuid);
        scripted::Provisioner prov(link, p);
        prov.start();
        ASSERT_TRUE(run_until([&] { return prov.failed_code.has_value(); }));
        EXPECT_EQ(prov.failed_code.value(), PROV_FAILED_CONFIRMATION_FAILED);
        /* The device checked the provisioner's Random and sent no Random of its own. */
        for (const auto &pdu : prov.received)
            EXPECT_NE(pdu[0], PROV_RANDOM);
        run_ms(200);
        EXPECT_FALSE(link.closed_by_role()) << "the provisioner closes, not the device";
    }
    ASSERT_EQ(count(PROV_CB_TYPE_FAIL), 1u);
    EXPECT_EQ(of(PROV_CB_TYPE_FAIL)[0].detail, PROV_FAILED_CONFIRMATION_FAILED);
    expect_unprovisioned();
    EXPECT_NE(hex(own_public_key()), hex(key_before));
    EXPECT_FALSE(pb_adv_link_check());

    /* The same device, the right value. */
    p.auth_value = scripted::place_auth(PROV_AUTH_VALUE_TYPE_BINARY, right);
    scripted::AdvLink link(true, setup.uuid, 0x01020304);
    scripted::Provisioner prov(link, p);
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.complete; }));
    expect_provisioned(p, prov.dev_key);
}

/* The provisioner falls silent when the device's n-th PDU comes: it neither
 * acknowledges it nor sends anything more. Over PB-ADV the device's unanswered
 * transaction closes the link after 30 s; over PB-GATT the procedure timer ends the
 * procedure after 60 s and the connection is closed. */
struct SilentCase {
    bool gatt;
    int at;
};

class DeviceSilentProvisioner : public DeviceFailures, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(DeviceSilentProvisioner, TheProcedureEndsAndTheDeviceCanBeProvisionedAgain)
{
    const SilentCase c = GetParam();
    configure(setup);
    scripted::ProvisionerScript p;
    p.silent_at_received = c.at;
    const Bytes key_before = own_public_key();
    host_rtos::Time silent_at = 0;
    {
        std::unique_ptr<scripted::Link> link;
        if (c.gatt)
            link.reset(new scripted::GattLink());
        else
            link.reset(new scripted::AdvLink(true, setup.uuid));
        scripted::Provisioner prov(*link, p);
        prov.start();
        ASSERT_TRUE(run_until([&] { return link->silent; }, 5000));
        silent_at = host_rtos::now();
        ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) > 0; }, 70000));
        run_ms(100);
    }
    ASSERT_EQ(count(PROV_CB_TYPE_FAIL), 1u);
    const Cb f = of(PROV_CB_TYPE_FAIL)[0];
    const double waited_s = (double(f.at) - double(silent_at)) / 1e9;
    if (c.gatt) {
        EXPECT_EQ(f.fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_TIMEOUT);
        EXPECT_NEAR(waited_s, 60.0, 1.0);
        EXPECT_EQ(role_env::count("le_disconnect:" + std::to_string(role_env::kGattLink)), 1u);
        EXPECT_FALSE(role_env::gatt_connected());
    } else {
        EXPECT_EQ(f.fail_type, PROV_CB_FAIL_TYPE_BEARER_TIMEOUT);
        EXPECT_EQ(f.detail, BEARER_TYPE_ADV);
        EXPECT_NEAR(waited_s, 30.0, 1.5);
        EXPECT_EQ(logged("pb_adv_handle_timeout: Tx tran timeout!"), 1u);
        /* The link's closing told the application once. */
        size_t closed = 0;
        for (const auto &cb : of(PROV_CB_TYPE_PB_ADV_LINK_STATE))
            closed += cb.link == PB_GENERIC_CB_LINK_CLOSED;
        EXPECT_EQ(closed, 1u);
    }
    expect_unprovisioned();
    EXPECT_NE(hex(own_public_key()), hex(key_before));
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(pb_adv_blocks(), 0u);
    /* The procedure timer no longer runs: nothing more happens. */
    run_ms(120000);
    EXPECT_EQ(count(PROV_CB_TYPE_FAIL), 1u);
    expect_next_attempt_succeeds(c.gatt);
}

INSTANTIATE_TEST_SUITE_P(Silent, DeviceSilentProvisioner,
                         ::testing::Values(SilentCase{false, 1}, SilentCase{false, 2},
                                           SilentCase{false, 4}, SilentCase{true, 2},
                                           SilentCase{true, 4}),
                         [](const ::testing::TestParamInfo<SilentCase> &i) {
                             return std::string(i.param.gatt ? "PbGatt" : "PbAdv") + "AtDevicePdu" +
                                    std::to_string(i.param.at);
                         });

TEST_F(DeviceFailures, ASecondProvisionerCannotOpenALinkWhileOneRuns)
{
    configure(setup);
    scripted::AdvLink link(true, setup.uuid, 0x11111111);
    scripted::ProvisionerScript p;
    p.tamper = [&link, this](int index, Bytes &) {
        /* While the procedure runs another provisioner opens a link to the same device,
         * repeatedly, and sends its own Invite on it. */
        if (index == 1) {
            for (int i = 0; i < 5; ++i) {
                link.inject(pbadv::link_open(0x22222222, setup.uuid));
                link.inject(pbadv::segments(0x22222222, 0, Bytes{PROV_INVITE, 5})[0]);
            }
        }
        return true;
    };
    scripted::Provisioner prov(link, p);
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.complete; }));
    EXPECT_GE(logged("pb_adv_receive: Link Busy!"), 5u);
    EXPECT_EQ(count(PROV_CB_TYPE_FAIL), 0u);
    /* Every Link Ack the device sent was for the first provisioner. */
    size_t acks = 0;
    for (const auto &pkt : doubles::pb_adv_packets())
        if (pkt.size() == 6 && pkt[5] == 0x07) {
            ++acks;
            EXPECT_EQ(be32(Bytes(pkt.begin(), pkt.begin() + 4)), 0x11111111u);
        }
    EXPECT_GE(acks, 1u);
    expect_provisioned(p, prov.dev_key);
    /* Once provisioned, the device takes part in no new link. */
    run_ms(500);
    link.inject(pbadv::link_open(0x33333333, setup.uuid));
    run_ms(50);
    EXPECT_FALSE(pb_adv_link_check());
}

TEST_F(DeviceFailures, APbAdvLinkIsRefusedWhileProvisioningRunsOverGatt)
{
    configure(setup);
    scripted::GattLink gatt;
    scripted::ProvisionerScript p;
    scripted::Provisioner prov(gatt, p);
    scripted::AdvLink other(true, setup.uuid, 0x44444444);
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.received.size() >= 2; }));
    other.start();
    run_ms(1000);
    EXPECT_FALSE(other.is_open());
    EXPECT_GE(logged("pb_adv_receive: fail, ret = 2"), 1u);
    ASSERT_TRUE(run_until([&] { return prov.complete; }));
    expect_provisioned(p, prov.dev_key);
}

TEST_F(DeviceFailures, WithoutItsProcedureScratchTheDeviceAnswersOutOfResource)
{
    configure(setup);
    prov_free();
    host_rtos::heap_fail_nth(1);
    prov_init();
    ASSERT_EQ(prov_ctx.pctx_tmp, nullptr);
    EXPECT_EQ(logged("prov_allocate: failed to allocate memory!"), 1u);
    scripted::GattLink link;
    scripted::Provisioner prov(link, scripted::ProvisionerScript());
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.failed_code.has_value(); }));
    EXPECT_EQ(prov.failed_code.value(), PROV_FAILED_OUT_OF_RESOURCE);
    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
}

TEST_F(DeviceFailures, APbAdvLinkClosedMidProcedureReportsTheReason)
{
    struct Case {
        uint8_t reason;
        prov_cb_fail_type_t fail;
    };
    const Case cases[] = {{PB_ADV_LINK_CLOSE_SUCCESS, PROV_CB_FAIL_TYPE_BEARER_IDLE},
                          {PB_ADV_LINK_CLOSE_TRANSACTION_TIMEOUT, PROV_CB_FAIL_TYPE_BEARER_TIMEOUT},
                          {PB_ADV_LINK_CLOSE_PROVISIONING_FAIL, PROV_CB_FAIL_TYPE_BEARER_LOSS}};
    configure(setup);
    uint32_t id = 0x100;
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.reason));
        cbs.clear();
        scripted::AdvLink link(true, setup.uuid, ++id);
        scripted::ProvisionerScript p;
        p.tamper = [&](int index, Bytes &) {
            /* Instead of its Confirmation the provisioner closes the link. */
            if (index == 3) {
                link.close(c.reason);
                return false;
            }
            return true;
        };
        scripted::Provisioner prov(link, p);
        prov.start();
        ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) > 0; }, 5000));
        const Cb f = of(PROV_CB_TYPE_FAIL)[0];
        EXPECT_EQ(f.fail_type, c.fail);
        EXPECT_EQ(f.detail, BEARER_TYPE_ADV);
        EXPECT_EQ(prov_ctx.fsm, 0);
        EXPECT_FALSE(pb_adv_link_check());
        EXPECT_EQ(pb_adv_blocks(), 0u);
        run_ms(100);
    }
    expect_next_attempt_succeeds(false);
}

TEST_F(DeviceFailures, TheDevicesOwnConfirmationSentBackIsRefused)
{
    configure(setup);
    const Bytes device_random(16, 0x3e);
    doubles::script_rand(device_random);
    scripted::ProvisionerScript p;
    scripted::Provisioner *provp = nullptr;
    p.tamper = [&](int index, Bytes &pdu) {
        /* The "provisioner" sends as its Confirmation the one the device is about to
         * make (it knows the device's random here), hoping to get it echoed. */
        if (index == 3) {
            Bytes c = provp->crypto.confirmation(device_random);
            std::copy(c.begin(), c.end(), pdu.begin() + 1);
        }
        /* ...and the device's random as its own, which would check against it. */
        if (index == 4)
            std::copy(device_random.begin(), device_random.end(), pdu.begin() + 1);
        return true;
    };
    scripted::GattLink link;
    scripted::Provisioner prov(link, p);
    provp = &prov;
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.failed_code.has_value(); }));
    EXPECT_EQ(prov.failed_code.value(), PROV_FAILED_CONFIRMATION_FAILED);
    /* The device sent its Confirmation (the same value) but never its Random. */
    ASSERT_GE(prov.received.size(), 3u);
    EXPECT_EQ(prov.received[2], prov.sent[3]);
    for (const auto &pdu : prov.received)
        EXPECT_NE(pdu[0], PROV_RANDOM);
    expect_unprovisioned();
}

TEST_F(DeviceFailures, ALinkLeftOpenAfterAFailureIsClosedByTheProcedureTimer)
{
    configure(setup);
    scripted::ProvisionerScript p;
    p.close_on_failed = false;
    p.tamper = [](int index, Bytes &pdu) {
        if (index == 1)
            pdu.pop_back();
        return true;
    };
    scripted::AdvLink link(true, setup.uuid);
    scripted::Provisioner prov(link, p);
    prov.start();
    ASSERT_TRUE(run_until([&] { return prov.failed_code.has_value(); }));
    const host_rtos::Time failed_at = host_rtos::now();
    run_ms(1000);
    ASSERT_TRUE(pb_adv_link_check()) << "the provisioner keeps the link";
    /* The Failed PDU restarted the procedure timer; when it expires the device closes
     * the link itself, with reason 2, and nothing of it is left. */
    ASSERT_TRUE(run_until([&] { return !pb_adv_link_check(); }, 65000));
    EXPECT_NEAR((double(host_rtos::now()) - double(failed_at)) / 1e9, 60.0, 1.0);
    EXPECT_EQ(link.close_reason_heard(), PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
    EXPECT_EQ(pb_adv_blocks(), 0u);
    EXPECT_GE(count(PROV_CB_TYPE_FAIL), 1u);
    for (const Cb &f : of(PROV_CB_TYPE_FAIL))
        EXPECT_EQ(f.fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL) << "no timeout reported: idle";
    expect_unprovisioned();
    expect_next_attempt_succeeds(false);
}

TEST_F(DeviceFailures, DisconnectWithoutABearerFails)
{
    configure(setup);
    EXPECT_FALSE(prov_disconnect(PB_ADV_LINK_CLOSE_SUCCESS));
    EXPECT_EQ(logged("prov_disconnect: fail, no bearer is exist!"), 1u);
    role_env::gatt_connect();
    EXPECT_TRUE(prov_disconnect(PB_ADV_LINK_CLOSE_SUCCESS));
    EXPECT_EQ(role_env::count("le_disconnect:" + std::to_string(role_env::kGattLink)), 1u);
    run_ms(20);
    EXPECT_FALSE(role_env::gatt_connected());
    /* Sending with no bearer at all is refused too. */
    EXPECT_FALSE(prov_auth_value_set(nullptr, 0));
}

}  // namespace
}  // namespace role_test
