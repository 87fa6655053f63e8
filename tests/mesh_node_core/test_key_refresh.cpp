/*
 * Two full Key Refresh cycles of one network key with two bound application keys and a
 * friendship key derived from it: state, slots, transmit slot and Key Refresh flag at
 * every step. The new key of the first cycle is the Mesh Profile's sample NetKey, so the
 * derived material in its slot is checked against the published values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "node_fixture.h"

namespace {

const auto kSampleNetKey = hex("7dd7364cd842ad18c17c2b820c84c3d6");
const auto kSampleAppKey = hex("63964771734fbd76e3b40519d1d94a48");
/* Friendship credentials of the sample: LPN 0x1201, friend 0x2345, counters 0, 0x072f. */
const auto kSampleFrndP = hex("01120123450000072f");

const auto kNetKeyA = hex("000102030405060708090a0b0c0d0e0f");
const auto kNetKeyC = hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
const auto kAppKey0 = hex("11111111111111111111111111111111");
const auto kAppKey1 = hex("22222222222222222222222222222222");
const auto kAppKey1New = hex("33333333333333333333333333333333");
const auto kAppKey0Third = hex("44444444444444444444444444444444");
const auto kAppKey1Third = hex("55555555555555555555555555555555");
const auto kOtherNetKey = hex("66666666666666666666666666666666");
const auto kOtherAppKey = hex("77777777777777777777777777777777");

constexpr uint16_t kNet = 0;      /* the refreshed network key, global index 0 */
constexpr uint16_t kOtherNet = 1; /* another subnet, global index 5 */
constexpr uint16_t kFrnd = 2;     /* friendship key on kNet */

bool same_key(const uint8_t *a, const std::vector<uint8_t> &b)
{
    return std::memcmp(a, b.data(), 16) == 0;
}

/* Slot contents of a network-key entry: the key in each slot, or empty. */
void expect_net(uint16_t index, mesh_key_state_t state, const std::vector<uint8_t> *slot0,
                const std::vector<uint8_t> *slot1)
{
    const net_key_list_t &e = mesh_node.net_key_list[index];
    EXPECT_EQ(e.key_state, state);
    const std::vector<uint8_t> *want[2] = {slot0, slot1};
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(testing::Message() << "net slot " << s);
        if (want[s] == nullptr) {
            EXPECT_EQ(e.pnet_key[s], nullptr);
        } else {
            ASSERT_NE(e.pnet_key[s], nullptr);
            EXPECT_TRUE(same_key(e.pnet_key[s]->net_key, *want[s]));
        }
    }
}

void expect_app(uint16_t index, mesh_key_state_t state, const std::vector<uint8_t> *slot0,
                const std::vector<uint8_t> *slot1)
{
    const app_key_list_t &e = mesh_node.app_key_list[index];
    EXPECT_EQ(e.key_state, state);
    const std::vector<uint8_t> *want[2] = {slot0, slot1};
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(testing::Message() << "app " << index << " slot " << s);
        if (want[s] == nullptr) {
            EXPECT_EQ(e.papp_key[s], nullptr);
        } else {
            ASSERT_NE(e.papp_key[s], nullptr);
            EXPECT_TRUE(same_key(e.papp_key[s]->app_key, *want[s]));
        }
    }
}

/* Which slots of the friendship entry are filled. */
void expect_frnd(mesh_key_state_t state, bool slot0, bool slot1)
{
    const net_key_list_t &e = mesh_node.net_key_list[kFrnd];
    EXPECT_EQ(e.key_state, state);
    EXPECT_EQ(e.pnet_key[0] != nullptr, slot0);
    EXPECT_EQ(e.pnet_key[1] != nullptr, slot1);
    EXPECT_EQ(e.net_key_index_g, 0x8000u | kNet);
}

void expect_tx(uint16_t index, uint8_t tx_loop, bool refresh_flag)
{
    mesh_key_state_t s = mesh_node.net_key_list[index].key_state;
    EXPECT_EQ(key_state_to_tx_loop(s), tx_loop);
    EXPECT_EQ(key_state_to_key_refresh_flag(s), refresh_flag);
}

class KeyRefreshTest : public NodeCoreTest {
protected:
    void SetUp() override
    {
        NodeCoreTest::SetUp();
        ASSERT_EQ(net_key_add(0x000, kNetKeyA.data()), kNet);
        ASSERT_EQ(net_key_add(0x005, kOtherNetKey.data()), kOtherNet);
        ASSERT_EQ(app_key_add(kNet, 0x010, kAppKey0.data()), 0);
        ASSERT_EQ(app_key_add(kNet, 0x011, kAppKey1.data()), 1);
        ASSERT_EQ(app_key_add(kOtherNet, 0x020, kOtherAppKey.data()), 2);
        ASSERT_TRUE(frnd_key_update(kFrnd, kNet, kSampleFrndP.data()));
        /* The friend role refreshes its friendship keys when told. */
        doubles::on_fn_key_refresh = [](uint16_t master) {
            if (master == kNet)
                net_key_refresh(kFrnd);
        };
    }

    /* What the configuration server and the friend role do on Key Update. */
    void key_update(const std::vector<uint8_t> &net, const std::vector<uint8_t> &app0,
                    const std::vector<uint8_t> &app1)
    {
        ASSERT_TRUE(net_key_update(kNet, 0x000, net.data()));
        ASSERT_TRUE(app_key_update(0, kNet, 0x010, app0.data()));
        ASSERT_TRUE(app_key_update(1, kNet, 0x011, app1.data()));
        ASSERT_TRUE(frnd_key_update(kFrnd, kNet, kSampleFrndP.data()));
    }

    void expect_other_subnet_untouched()
    {
        expect_net(kOtherNet, MESH_KEY_STATE_NORMAL1, &kOtherNetKey, nullptr);
        expect_app(2, MESH_KEY_STATE_NORMAL1, &kOtherAppKey, nullptr);
    }
};

TEST_F(KeyRefreshTest, TwoFullCycles)
{
    /* Phase 0. */
    expect_net(kNet, MESH_KEY_STATE_NORMAL1, &kNetKeyA, nullptr);
    expect_tx(kNet, 0, false);
    expect_frnd(MESH_KEY_STATE_NORMAL1, true, false);

    /* Cycle 1, phase 1: new keys go to slot 1, the old ones still transmit. */
    key_update(kSampleNetKey, kSampleAppKey, kAppKey1New);
    expect_net(kNet, MESH_KEY_STATE_UPDATE1, &kNetKeyA, &kSampleNetKey);
    expect_tx(kNet, 0, false);
    expect_app(0, MESH_KEY_STATE_UPDATE1, &kAppKey0, &kSampleAppKey);
    expect_app(1, MESH_KEY_STATE_UPDATE1, &kAppKey1, &kAppKey1New);
    expect_frnd(MESH_KEY_STATE_UPDATE1, true, true);
    /* The new friendship credentials come from the master's new key (slot 1): the
     * published friendship sample. */
    const net_key_t *frnd_new = mesh_node.net_key_list[kFrnd].pnet_key[1];
    EXPECT_EQ(frnd_new->nid, 0x5e);
    EXPECT_TRUE(same_key(frnd_new->encrypt_key, hex("be635105434859f484fc798e043ce40e")));
    EXPECT_TRUE(same_key(frnd_new->privacy_key, hex("5d396d4b54d3cbafe943e051fe9a4eb8")));
    EXPECT_EQ(mesh_node.app_key_list[0].papp_key[1]->aid, 0x26);

    /* Cycle 1, phase 2 (a set flag from the new key): everything moves to slot 1. */
    ASSERT_EQ(net_key_refresh_check(kNet, 1, true), 1);
    mesh_key_refresh(1, kNet);
    expect_net(kNet, MESH_KEY_STATE_REFRESH1, &kNetKeyA, &kSampleNetKey);
    expect_tx(kNet, 1, true);
    expect_app(0, MESH_KEY_STATE_REFRESH1, &kAppKey0, &kSampleAppKey);
    expect_app(1, MESH_KEY_STATE_REFRESH1, &kAppKey1, &kAppKey1New);
    EXPECT_EQ(key_state_to_tx_loop(mesh_node.app_key_list[0].key_state), 1);
    expect_frnd(MESH_KEY_STATE_REFRESH1, true, true);
    EXPECT_EQ(doubles::journal, (std::vector<std::string>{"fn_kr:0", "lpn_kr:0"}));

    /* Cycle 1, back to phase 0: the old keys are released. */
    ASSERT_EQ(net_key_refresh_check(kNet, 1, false), 1);
    mesh_key_refresh(1, kNet);
    expect_net(kNet, MESH_KEY_STATE_NORMAL2, nullptr, &kSampleNetKey);
    expect_tx(kNet, 1, false);
    expect_app(0, MESH_KEY_STATE_NORMAL2, nullptr, &kSampleAppKey);
    expect_app(1, MESH_KEY_STATE_NORMAL2, nullptr, &kAppKey1New);
    expect_frnd(MESH_KEY_STATE_NORMAL2, false, true);
    /* The surviving slot holds the sample's whole derived material. */
    const net_key_t *k = mesh_node.net_key_list[kNet].pnet_key[1];
    EXPECT_EQ(k->nid, 0x68);
    EXPECT_TRUE(same_key(k->encrypt_key, hex("0953fa93e7caac9638f58820220a398e")));
    EXPECT_TRUE(same_key(k->privacy_key, hex("8b84eedec100067d670971dd2aa700cf")));
    EXPECT_EQ(std::memcmp(k->net_id, hex("3ecaff672f673370").data(), 8), 0);
    EXPECT_TRUE(same_key(k->identity_key, hex("84396c435ac48560b5965385253e210c")));
    EXPECT_TRUE(same_key(k->beacon_key, hex("5423d967da639a99cb02231a83f7d254")));
    expect_other_subnet_untouched();

    /* Cycle 2, phase 1: the slots swap roles; new keys go to slot 0. */
    key_update(kNetKeyC, kAppKey0Third, kAppKey1Third);
    expect_net(kNet, MESH_KEY_STATE_UPDATE2, &kNetKeyC, &kSampleNetKey);
    expect_tx(kNet, 1, false);
    expect_app(0, MESH_KEY_STATE_UPDATE2, &kAppKey0Third, &kSampleAppKey);
    expect_app(1, MESH_KEY_STATE_UPDATE2, &kAppKey1Third, &kAppKey1New);
    expect_frnd(MESH_KEY_STATE_UPDATE2, true, true);
    /* Derived from the master's new key in slot 0, so no longer the sample's. */
    EXPECT_FALSE(same_key(mesh_node.net_key_list[kFrnd].pnet_key[0]->encrypt_key,
                          hex("be635105434859f484fc798e043ce40e")));

    /* A flag authenticated with the old key (slot 1) does not count. */
    EXPECT_EQ(net_key_refresh_check(kNet, 1, true), 0);
    ASSERT_EQ(net_key_refresh_check(kNet, 0, true), 1);
    mesh_key_refresh(1, kNet);
    expect_net(kNet, MESH_KEY_STATE_REFRESH2, &kNetKeyC, &kSampleNetKey);
    expect_tx(kNet, 0, true);
    expect_frnd(MESH_KEY_STATE_REFRESH2, true, true);

    ASSERT_EQ(net_key_refresh_check(kNet, 0, false), 1);
    mesh_key_refresh(1, kNet);
    expect_net(kNet, MESH_KEY_STATE_NORMAL1, &kNetKeyC, nullptr);
    expect_tx(kNet, 0, false);
    expect_app(0, MESH_KEY_STATE_NORMAL1, &kAppKey0Third, nullptr);
    expect_app(1, MESH_KEY_STATE_NORMAL1, &kAppKey1Third, nullptr);
    expect_frnd(MESH_KEY_STATE_NORMAL1, true, false);
    expect_other_subnet_untouched();

    /* Four steps in all, each telling both friendship roles about network key 0. */
    EXPECT_EQ(doubles::count("fn_kr:0"), 4u);
    EXPECT_EQ(doubles::count("lpn_kr:0"), 4u);
    EXPECT_EQ(doubles::journal.size(), 8u);
}

TEST_F(KeyRefreshTest, ClearFlagInPhaseOneTakesBothStepsAndLogsThem)
{
    key_update(kSampleNetKey, kSampleAppKey, kAppKey1New);
    uint8_t steps = net_key_refresh_check(kNet, 1, false);
    ASSERT_EQ(steps, 2);
    mesh_key_refresh(steps, kNet);
    expect_net(kNet, MESH_KEY_STATE_NORMAL2, nullptr, &kSampleNetKey);
    expect_app(0, MESH_KEY_STATE_NORMAL2, nullptr, &kSampleAppKey);
    expect_frnd(MESH_KEY_STATE_NORMAL2, false, true);
    EXPECT_EQ(log_count("mesh_key_refresh: NetKey index = 0, Key Refreshing phase 1 -> 2!"), 1u);
    EXPECT_EQ(log_count("mesh_key_refresh: NetKey index = 0, Key Refreshing phase 2 -> 0!"), 1u);
    EXPECT_EQ(doubles::journal,
              (std::vector<std::string>{"fn_kr:0", "lpn_kr:0", "fn_kr:0", "lpn_kr:0"}));
}

TEST_F(KeyRefreshTest, StepsTouchOnlyKeysBoundToThatNetworkKey)
{
    /* Both subnets in phase 1. */
    key_update(kSampleNetKey, kSampleAppKey, kAppKey1New);
    ASSERT_TRUE(net_key_update(kOtherNet, 0x005, kNetKeyC.data()));
    ASSERT_TRUE(app_key_update(2, kOtherNet, 0x020, kAppKey0.data()));

    mesh_key_refresh(1, kNet);
    EXPECT_EQ(mesh_node.net_key_list[kNet].key_state, MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(mesh_node.app_key_list[1].key_state, MESH_KEY_STATE_REFRESH1);
    expect_net(kOtherNet, MESH_KEY_STATE_UPDATE1, &kOtherNetKey, &kNetKeyC);
    expect_app(2, MESH_KEY_STATE_UPDATE1, &kOtherAppKey, &kAppKey0);
    EXPECT_EQ(doubles::journal, (std::vector<std::string>{"fn_kr:0", "lpn_kr:0"}));

    mesh_key_refresh(2, kOtherNet);
    expect_net(kOtherNet, MESH_KEY_STATE_NORMAL2, nullptr, &kNetKeyC);
    expect_app(2, MESH_KEY_STATE_NORMAL2, nullptr, &kAppKey0);
    EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_REFRESH1);
}

TEST_F(KeyRefreshTest, ZeroStepsDoesNothing)
{
    key_update(kSampleNetKey, kSampleAppKey, kAppKey1New);
    mesh_key_refresh(0, kNet);
    expect_net(kNet, MESH_KEY_STATE_UPDATE1, &kNetKeyA, &kSampleNetKey);
    EXPECT_TRUE(doubles::journal.empty());
    EXPECT_EQ(log_count("mesh_key_refresh"), 0u);
}

TEST_F(KeyRefreshTest, UpdateDuringRefreshIsRefusedAndChangesNothing)
{
    key_update(kSampleNetKey, kSampleAppKey, kAppKey1New);
    /* UPDATE1, REFRESH1, then (second cycle) UPDATE2, REFRESH2. */
    for (int stage = 0; stage < 4; ++stage) {
        mesh_key_state_t state = mesh_node.net_key_list[kNet].key_state;
        SCOPED_TRACE(int(state));
        net_key_list_t before = mesh_node.net_key_list[kNet];
        app_key_list_t app_before = mesh_node.app_key_list[0];
        size_t blocks = host_rtos::heap_live_count();
        host_log::clear();

        EXPECT_FALSE(net_key_update(kNet, 0x000, kNetKeyC.data()));
        EXPECT_FALSE(app_key_update(0, kNet, 0x010, kAppKey0.data()));
        EXPECT_FALSE(frnd_key_update(kFrnd, kNet, kSampleFrndP.data()));

        const net_key_list_t &after = mesh_node.net_key_list[kNet];
        EXPECT_EQ(after.key_state, before.key_state);
        EXPECT_EQ(after.net_key_index_g, before.net_key_index_g);
        EXPECT_EQ(after.pnet_key[0], before.pnet_key[0]);
        EXPECT_EQ(after.pnet_key[1], before.pnet_key[1]);
        const app_key_list_t &app_after = mesh_node.app_key_list[0];
        EXPECT_EQ(app_after.key_state, app_before.key_state);
        EXPECT_EQ(app_after.papp_key[0], app_before.papp_key[0]);
        EXPECT_EQ(app_after.papp_key[1], app_before.papp_key[1]);
        EXPECT_EQ(host_rtos::heap_live_count(), blocks);
        std::string n = std::to_string(int(state));
        EXPECT_EQ(log_count("net_key_update: fail, invalid key state " + n + " for NetKey 0 update"), 1u);
        EXPECT_EQ(log_count("app_key_update: fail, invalid key state " + n + " for AppKey 0 update"), 1u);
        EXPECT_EQ(log_count("frnd_key_update: fail, invalid key state " + n + " for frnd NetKey 2 update"), 1u);

        mesh_key_refresh(1, kNet);
        if (mesh_node.net_key_list[kNet].key_state == MESH_KEY_STATE_NORMAL2)
            key_update(kNetKeyC, kAppKey0Third, kAppKey1Third);
    }
    EXPECT_EQ(mesh_node.net_key_list[kNet].key_state, MESH_KEY_STATE_NORMAL1);
}

TEST_F(KeyRefreshTest, FriendshipKeyFollowsTheMastersNewKeyAndRefusesPhaseTwo)
{
    net_key_delete(kFrnd);
    host_log::clear();
    ASSERT_TRUE(net_key_update(kNet, 0x000, kSampleNetKey.data()));
    /* Master in UPDATE1: the friendship key comes from slot 1, the new key. */
    ASSERT_TRUE(frnd_key_update(kFrnd, kNet, kSampleFrndP.data()));
    EXPECT_EQ(mesh_node.net_key_list[kFrnd].pnet_key[0]->nid, 0x5e);
    EXPECT_EQ(log_count("frnd_key_update: update FrndKey[2] from NetKey[0]"), 1u);
    /* Only NID, encryption and privacy keys are friendship material. */
    const net_key_t *f = mesh_node.net_key_list[kFrnd].pnet_key[0];
    EXPECT_TRUE(same_key(f->net_key, std::vector<uint8_t>(16, 0)));

    /* Master in REFRESH1: no friendship key can be derived. */
    net_key_delete(kFrnd);
    ASSERT_TRUE(net_key_refresh(kNet));
    host_log::clear();
    size_t blocks = host_rtos::heap_live_count();
    EXPECT_FALSE(frnd_key_update(kFrnd, kNet, kSampleFrndP.data()));
    EXPECT_EQ(mesh_node.net_key_list[kFrnd].key_state, MESH_KEY_STATE_INVALID);
    EXPECT_EQ(mesh_node.net_key_list[kFrnd].pnet_key[0], nullptr);
    EXPECT_EQ(host_rtos::heap_live_count(), blocks);
    EXPECT_EQ(log_count("frnd_key_update: fail, invalid key state 3 for master NetKey 0 update"), 1u);

    /* An INVALID master is refused the same way. */
    EXPECT_FALSE(frnd_key_update(kFrnd, 3, kSampleFrndP.data()));
    EXPECT_EQ(log_count("frnd_key_update: fail, invalid key state 0 for master NetKey 3 update"), 1u);
}

TEST_F(KeyRefreshTest, RefreshOutsideARefreshDoesNothing)
{
    EXPECT_FALSE(net_key_refresh(kNet)); /* NORMAL1 */
    EXPECT_FALSE(app_key_refresh(0));
    EXPECT_FALSE(net_key_refresh(3));    /* INVALID */
    expect_net(kNet, MESH_KEY_STATE_NORMAL1, &kNetKeyA, nullptr);
    expect_app(0, MESH_KEY_STATE_NORMAL1, &kAppKey0, nullptr);
    EXPECT_EQ(mesh_node.net_key_list[3].key_state, MESH_KEY_STATE_INVALID);
}

}  // namespace
