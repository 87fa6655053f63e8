// Provisioner role: refused PDUs and values, a wrong static OOB value, a device that
// disappears or falls silent, the application's rejection, a link that cannot be
// opened; each ends with the defined result on both sides, the link closed and released,
// and the next device is provisioned.
#include "pbadv_packets.h"
#include "provisioner_fixture.h"

namespace role_test {
namespace {

std::unique_ptr<scripted::Link> make_link(bool gatt, const Bytes &uuid)
{
    if (gatt)
        return std::unique_ptr<scripted::Link>(new scripted::GattLink());
    return std::unique_ptr<scripted::Link>(new scripted::AdvLink(false, uuid));
}

class ProvisionerFailures : public ProvisionerTest {
protected:
    // The procedure ended and released its link; the next device can be provisioned.
    void expect_idle_and_next_succeeds(bool gatt)
    {
        EXPECT_EQ(prov_ctx.fsm, 0);
        EXPECT_FALSE(pb_adv_link_check());
        EXPECT_EQ(pb_adv_blocks(), 0u);
        EXPECT_FALSE(role_env::gatt_connected());
        EXPECT_NE(prov_ctx.pctx_tmp, nullptr);
        const size_t completes = count(PROV_CB_TYPE_COMPLETE);
        const size_t fails = count(PROV_CB_TYPE_FAIL);
        auth_value.clear();
        start = prov_start_t{};
        scripted::DeviceScript d;
        d.seed = 555;
        auto link = make_link(gatt, setup.uuid);
        scripted::Device dev(*link, d);
        open(gatt, *link);
        ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_COMPLETE) > completes; }, 60000));
        EXPECT_TRUE(dev.complete);
        EXPECT_EQ(count(PROV_CB_TYPE_FAIL), fails);
        run_ms(200);
    }

    // The one failure the application saw.
    Cb the_failure()
    {
        EXPECT_EQ(count(PROV_CB_TYPE_FAIL), 1u);
        return of(PROV_CB_TYPE_FAIL).at(0);
    }
};

TEST_F(ProvisionerFailures, InviteWhileAProcedureRunsIsRefusedAndSendsNothing)
{
    start_provisioner();
    auto_path = false;
    scripted::DeviceScript d;
    scripted::GattLink link;
    scripted::Device dev(link, d);
    open(true, link);
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_PATH_CHOOSE) == 1; }));
    const size_t sent = role_env::gatt_sent.size();
    EXPECT_FALSE(prov_invite(3));
    EXPECT_EQ(logged("prov_invite: current busy, fsm = 2"), 1u);
    EXPECT_EQ(role_env::gatt_sent.size(), sent);
    EXPECT_EQ(prov_ctx.fsm, PROV_START);
    /* A path outside the device's capabilities is refused too, and changes nothing. */
    prov_start_t bad{0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0};
    EXPECT_FALSE(prov_path_choose(&bad));
    EXPECT_EQ(role_env::gatt_sent.size(), sent);
    prov_start_t good{};
    EXPECT_TRUE(prov_path_choose(&good));
    ASSERT_TRUE(run_until([&] { return dev.complete; }));
}

TEST_F(ProvisionerFailures, ADeviceConfirmationBeforeTheOwnOneEndsTheProcedure)
{
    start_provisioner();
    start = prov_start_t{0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0};
    auth_manual = true;
    scripted::DeviceScript d;
    d.capabilities.static_oob = PROV_CAP_STATIC_OOB;
    scripted::AdvLink link(false, setup.uuid);
    scripted::Device dev(link, d);
    open(false, link);
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_AUTH_DATA) == 1; }));
    EXPECT_EQ(prov_ctx.fsm, PROV_CONFIRMATION);
    EXPECT_TRUE(prov_ctx.fsm_flag);
    /* The device does not wait for the provisioner's Confirmation. */
    Bytes early(17, 0x21);
    early[0] = PROV_CONFIRMATION;
    dev.send(early);
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) == 1; }, 5000));
    const Cb f = the_failure();
    EXPECT_EQ(f.fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL);
    EXPECT_EQ(f.detail, PROV_FAILED_UNEXPECTED_PDU);
    EXPECT_EQ(logged("provisioner_receive: failed, type = 5, reason = 3!"), 1u);
    run_ms(100);
    EXPECT_EQ(link.close_reason_heard(), PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
    /* The provisioner sends no Failed PDU. */
    for (const auto &pdu : dev.received)
        EXPECT_NE(pdu[0], PROV_FAILED);
    EXPECT_FALSE(prov_auth_value_set(auth_value.data(), 0)) << "nothing awaited any more";
    expect_idle_and_next_succeeds(false);
}

TEST_F(ProvisionerFailures, AFailedPduWithCodeZeroChangesNothing)
{
    start_provisioner();
    app_delay_ms = 200;
    scripted::DeviceScript d;
    scripted::GattLink link;
    scripted::Device dev(link, d);
    open(true, link);
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_PATH_CHOOSE) == 1; }));
    dev.send(Bytes{PROV_FAILED, 0});
    run_ms(20);
    EXPECT_EQ(prov_ctx.fsm, PROV_START);
    EXPECT_EQ(count(PROV_CB_TYPE_FAIL), 0u);
    ASSERT_TRUE(run_until([&] { return dev.complete; }));
    EXPECT_EQ(count(PROV_CB_TYPE_FAIL), 0u);
}

/* The device's answers the provisioner refuses. */
struct RefusedCase {
    const char *name;
    bool gatt;
    int index;  // the device PDU to alter
    std::function<void(Bytes &)> alter;
    uint8_t code;
    uint8_t type;  // logged type
};

const RefusedCase kRefused[] = {
    {"FailedWithConfirmationFailed", false, 2, [](Bytes &p) { p = Bytes{PROV_FAILED, 4}; }, 4, 9},
    {"FailedWithAReservedCode", true, 0, [](Bytes &p) { p = Bytes{PROV_FAILED, 0x42}; }, 0x42, 9},
    {"CapabilitiesOfTheWrongLength", true, 0, [](Bytes &p) { p.pop_back(); }, 2, 1},
    {"PublicKeyOffTheCurve", false, 1, [](Bytes &p) { p[40] ^= 0x10; }, 2, 3},
    {"InviteFromTheDevice", true, 0, [](Bytes &p) { p = Bytes{PROV_INVITE, 0}; }, 3, 0},
    {"CompleteTooEarly", true, 1, [](Bytes &p) { p = Bytes{PROV_COMPLETE}; }, 3, 8},
    {"UndefinedType", false, 2, [](Bytes &p) { p[0] = 0x3F; }, 1, 0x3F},
    {"RandomThatDoesNotMatchTheConfirmation", false, 3, [](Bytes &p) { p[9] ^= 0x01; }, 4, 6},
    {"ConfirmationOfTheWrongLength", true, 2, [](Bytes &p) { p.resize(16); }, 2, 5},
};

class ProvisionerRefuses : public ProvisionerFailures, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ProvisionerRefuses, EndsTheProcedureAndClosesTheLink)
{
    const RefusedCase &c = GetParam();
    start_provisioner();
    scripted::DeviceScript d;
    d.tamper = [&c](int index, Bytes &pdu) {
        if (index == c.index)
            c.alter(pdu);
        return true;
    };
    {
        auto link = make_link(c.gatt, setup.uuid);
        scripted::Device dev(*link, d);
        open(c.gatt, *link);
        ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) > 0; }, 10000));
        run_ms(100);
        const Cb f = the_failure();
        EXPECT_EQ(f.fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL);
        EXPECT_EQ(f.detail, c.code);
        EXPECT_EQ(logged("provisioner_receive: failed, type = " + std::to_string(c.type) +
                         ", reason = " + std::to_string(c.code) + "!"),
                  1u);
        EXPECT_FALSE(dev.data.has_value()) << "no Data after a refused answer";
        if (!c.gatt) {
            EXPECT_EQ(static_cast<scripted::AdvLink &>(*link).close_reason_heard(),
                      PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
        } else {
            EXPECT_EQ(role_env::count("le_disconnect:" + std::to_string(role_env::kGattLink)), 1u);
        }
    }
    EXPECT_EQ(count(PROV_CB_TYPE_COMPLETE), 0u);
    expect_idle_and_next_succeeds(c.gatt);
}

INSTANTIATE_TEST_SUITE_P(Refused, ProvisionerRefuses, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

TEST_F(ProvisionerFailures, AWrongStaticOobValueOnTheDeviceFailsTheConfirmation)
{
    start_provisioner();
    start = prov_start_t{0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0};
    auth_value = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    scripted::DeviceScript d;
    d.capabilities.static_oob = PROV_CAP_STATIC_OOB;
    d.auth_value = scripted::place_auth(PROV_AUTH_VALUE_TYPE_BINARY, Bytes{1, 2, 3, 4, 5, 6, 7, 9});
    {
        scripted::AdvLink link(false, setup.uuid);
        scripted::Device dev(link, d);
        open(false, link);
        ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) > 0; }));
        run_ms(100);
        EXPECT_EQ(dev.failed_sent, std::optional<uint8_t>(PROV_FAILED_CONFIRMATION_FAILED));
        EXPECT_EQ(link.close_reason_heard(), PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
    }
    const Cb f = the_failure();
    EXPECT_EQ(f.fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_ABNORMAL);
    EXPECT_EQ(f.detail, PROV_FAILED_CONFIRMATION_FAILED);
    /* The slot taken for the device holds no device. */
    EXPECT_EQ(mesh_node.dev_key_list[1].element_num, 0);
    EXPECT_EQ(dev_key_find(0x0002), -1);
    expect_idle_and_next_succeeds(false);
}

TEST_F(ProvisionerFailures, TheDevicesReflectedKeyOrConfirmationIsRefused)
{
    start_provisioner();
    struct Case {
        int index;
        uint8_t code;
    };
    for (const Case c : {Case{1, PROV_FAILED_INVALID_FORMAT}, Case{2, PROV_FAILED_CONFIRMATION_FAILED}}) {
        SCOPED_TRACE(c.index);
        cbs.clear();
        scripted::DeviceScript d;
        scripted::GattLink link;
        scripted::Device *devp = nullptr;
        d.tamper = [&](int index, Bytes &pdu) {
            /* The device sends back what the provisioner sent it: its key, or its
             * Confirmation and then its Random (which would check against each other). */
            if (c.index == 1 && index == 1)
                pdu = devp->received.at(2);
            if (c.index == 2 && (index == 2 || index == 3))
                pdu = devp->received.at(static_cast<size_t>(index + 1));
            return true;
        };
        scripted::Device dev(link, d);
        devp = &dev;
        open(true, link);
        ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) > 0; }));
        EXPECT_EQ(the_failure().detail, c.code);
        run_ms(100);
        for (const Bytes &pdu : dev.received)
            EXPECT_NE(pdu[0], PROV_DATA) << "no Data for a reflecting device";
    }
}

TEST_F(ProvisionerFailures, AnOutOfBandDeviceKeyThatIsInvalidEndsTheProcedure)
{
    start_provisioner();
    start = prov_start_t{0, PROV_START_OOB_PUBLIC_KEY, PROV_AUTH_METHOD_NO_OOB, 0, 0};
    scripted::DeviceScript d;
    d.capabilities.public_key = PROV_CAP_PUBLIC_KEY_OOB;
    scripted::GattLink link;
    scripted::Device dev(link, d);
    device_key = dev.crypto.public_key();
    device_key[63] ^= 0x01;
    open(true, link);
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) > 0; }));
    EXPECT_EQ(key_results, std::vector<bool>{true});
    EXPECT_EQ(the_failure().detail, PROV_FAILED_INVALID_FORMAT);
    Bytes k(64, 0);
    EXPECT_FALSE(prov_device_public_key_set(k.data())) << "no procedure any more";
    EXPECT_FALSE(prov_device_public_key_set(nullptr));
    run_ms(100);
    expect_idle_and_next_succeeds(true);
}

/* The device disappears or falls silent when the provisioner's n-th PDU reaches it. */
struct GoneCase {
    const char *name;
    bool gatt;
    int at;           // silent when this PDU of the provisioner comes (0: connection lost)
    uint8_t fail;     // what the application hears
    double after_s;   // how long after the device went away
};

const GoneCase kGone[] = {
    {"PbAdvSilentAtStart", false, 2, PROV_CB_FAIL_TYPE_BEARER_TIMEOUT, 30},
    {"PbAdvSilentAtConfirmation", false, 4, PROV_CB_FAIL_TYPE_BEARER_TIMEOUT, 30},
    {"PbAdvSilentAtData", false, 6, PROV_CB_FAIL_TYPE_BEARER_TIMEOUT, 30},
    {"PbGattSilentAtPublicKey", true, 3, PROV_CB_FAIL_TYPE_PROCEDURE_TIMEOUT, 60},
    {"PbGattConnectionLost", true, 0, PROV_CB_FAIL_TYPE_BEARER_LOSS, 0},
};

class ProvisionerDeviceGone : public ProvisionerFailures, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ProvisionerDeviceGone, TheProcedureEndsAndTheNextDeviceIsProvisioned)
{
    const GoneCase &c = GetParam();
    start_provisioner();
    scripted::DeviceScript d;
    d.silent_at_received = c.at > 0 ? c.at : -1;
    host_rtos::Time gone_at = 0;
    {
        auto link = make_link(c.gatt, setup.uuid);
        scripted::Link *l = link.get();
        bool lost = false;
        if (c.at == 0) {
            /* The connection drops instead of the device's Public Key. */
            d.tamper = [l, &lost](int index, Bytes &) {
                if (index != 1)
                    return true;
                l->close(0);
                lost = true;
                return false;
            };
        }
        scripted::Device dev(*link, d);
        open(c.gatt, *link);
        ASSERT_TRUE(run_until([&] { return c.at == 0 ? lost : link->silent; }, 10000));
        gone_at = host_rtos::now();
        ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) > 0; }, 70000));
        run_ms(100);
    }
    const Cb f = the_failure();
    EXPECT_EQ(f.fail_type, c.fail);
    EXPECT_EQ(f.detail, c.gatt ? (c.fail == PROV_CB_FAIL_TYPE_PROCEDURE_TIMEOUT ? 0 : BEARER_TYPE_GATT)
                               : BEARER_TYPE_ADV);
    EXPECT_NEAR((double(f.at) - double(gone_at)) / 1e9, c.after_s, 1.5);
    if (c.gatt && c.at != 0) {
        EXPECT_EQ(role_env::count("le_disconnect:" + std::to_string(role_env::kGattLink)), 1u);
    }
    expect_idle_and_next_succeeds(c.gatt);
}

INSTANTIATE_TEST_SUITE_P(Gone, ProvisionerDeviceGone, ::testing::ValuesIn(kGone),
                         [](const ::testing::TestParamInfo<GoneCase> &i) { return std::string(i.param.name); });

TEST_F(ProvisionerFailures, TheApplicationRejectsTheDevice)
{
    start_provisioner();
    auto_path = false;
    EXPECT_FALSE(prov_reject()) << "nothing to reject";
    {
        scripted::DeviceScript d;
        scripted::AdvLink link(false, setup.uuid);
        scripted::Device dev(link, d);
        open(false, link);
        ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_PATH_CHOOSE) == 1; }));
        EXPECT_TRUE(prov_reject());
        EXPECT_EQ(logged("prov_reject: stop prov by app due to some reason, fsm = 2!"), 1u);
        run_ms(100);
        EXPECT_EQ(link.close_reason_heard(), PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
    }
    EXPECT_EQ(count(PROV_CB_TYPE_FAIL), 0u) << "the application knows";
    EXPECT_FALSE(prov_unprovisioning());
    auto_path = true;
    expect_idle_and_next_succeeds(false);
}

TEST_F(ProvisionerFailures, ALinkNobodyAnswersFailsToOpen)
{
    start_provisioner();
    Bytes uuid(16, 0xEE);
    ASSERT_TRUE(pb_adv_link_open(0, uuid.data()));
    EXPECT_FALSE(prov_invite(0)) << "no bearer yet";
    EXPECT_EQ(logged("prov_invite: fail due to no bearer"), 1u);
    EXPECT_EQ(prov_ctx.fsm, 0);
    run_ms(31000);
    size_t failed = 0;
    for (const auto &cb : of(PROV_CB_TYPE_PB_ADV_LINK_STATE))
        failed += cb.link == PB_GENERIC_CB_LINK_OPEN_FAILED;
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(count(PROV_CB_TYPE_FAIL), 0u);
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(pb_adv_blocks(), 0u);
    expect_idle_and_next_succeeds(false);
}

TEST_F(ProvisionerFailures, WithoutTheNetworkKeyNoDataIsSent)
{
    start_provisioner();
    net_key_delete(0);
    scripted::DeviceScript d;
    scripted::GattLink link;
    scripted::Device dev(link, d);
    open(true, link);
    ASSERT_TRUE(run_until([&] { return count(PROV_CB_TYPE_FAIL) > 0; }));
    EXPECT_EQ(the_failure().detail, PROV_FAILED_UNEXPECTED_ERROR);
    EXPECT_FALSE(dev.data.has_value());
}

TEST_F(ProvisionerFailures, AValueGivenAfterTheOwnConfirmationIsRefused)
{
    start_provisioner();
    start = prov_start_t{0, 0, PROV_AUTH_METHOD_STATIC_OOB, 0, 0};
    auth_value = Bytes{9, 8, 7};
    scripted::DeviceScript d;
    d.capabilities.static_oob = PROV_CAP_STATIC_OOB;
    d.auth_value = scripted::place_auth(PROV_AUTH_VALUE_TYPE_BINARY, auth_value);
    scripted::GattLink link;
    scripted::Device dev(link, d);
    /* The moment the own Confirmation is out, the application gives another value. */
    std::vector<bool> late;
    const auto forward = role_env::on_gatt_pdu;
    role_env::on_gatt_pdu = [&](const Bytes &pdu) {
        if (pdu[0] == PROV_CONFIRMATION && late.empty()) {
            host_rtos::schedule_after(0, [&late] {
                Bytes other{1, 1, 1};
                late.push_back(prov_auth_value_set(other.data(), 3));
            });
        }
        forward(pdu);
    };
    open(true, link);
    ASSERT_TRUE(run_until([&] { return dev.complete || count(PROV_CB_TYPE_FAIL) > 0; }));
    EXPECT_TRUE(dev.complete);
    EXPECT_EQ(late, std::vector<bool>{false});
    size_t confirmations = 0;
    for (const Bytes &pdu : role_env::gatt_sent)
        confirmations += pdu[0] == PROV_CONFIRMATION;
    EXPECT_EQ(confirmations, 1u);
    EXPECT_EQ(count(PROV_CB_TYPE_COMPLETE), 1u);
}

}  // namespace
}  // namespace role_test
