/* Sequences of received beacons on the virtual clock: the IV Update procedure with its
 * 96-hour minimum, IV index recovery after a gap, and the Key Refresh procedure through
 * its phases, with the node's own beacons following each step. */
#include <algorithm>

#include "beacon_fixture.h"
#include "host_mesh.h"

namespace beacon_test {
namespace {

const Bytes kKeyA = hex("7dd7364cd842ad18c17c2b820c84c3d6");
const Bytes kKeyB = hex("f7a2a44f8e8a8029064f173ddc1e2b00");
const Bytes kKeyC = hex("3bbb6f1fbd53e157417f308ce7aec58f");
const Bytes kKeyD = hex("00112233445566778899aabbccddeeff");
const Bytes kAppKey1 = hex("63964771734fbd76e3b40519d1d94a48");
const Bytes kAppKey2 = hex("3216d1509884b533248541792b877f98");

class BeaconProcedureTest : public BeaconTest {
protected:
    /* The node's latest own secure network beacon. */
    Bytes last_sent() { return doubles::sent.empty() ? Bytes() : doubles::sent.back().pdu; }
    void expect_iv(uint32_t iv_index, bool flag)
    {
        EXPECT_EQ(mesh_node.iv_index, iv_index);
        EXPECT_EQ(mesh_node.iv_update_flag, flag ? 1 : 0);
    }
};

TEST_F(BeaconProcedureTest, IvUpdateDrivenByBeaconsKeepsTheNinetySixHourMinimum)
{
    constexpr uint32_t N = 0x00ABCDEF;
    mesh_node.snb_interval = 36000; /* one beacon an hour */
    provision(N);
    add_net_key(0, kKeyA);
    beacon_start();
    mesh_seq_use();
    mesh_seq_use();

    /* 95 hours after provisioning: too early for the next state. */
    run_for(hours(95));
    receive(make_snb(kKeyA, false, true, N + 1));
    EXPECT_EQ(log_count("ret = 1888"), 1u);
    expect_iv(N, false);
    EXPECT_EQ(to_hex(last_sent()), to_hex(make_snb(kKeyA, false, false, N)));

    /* At 96 hours the update is adopted: the new index, PDUs still sent with the old
     * one, the sequence number continues, the friend role told and a beacon on the
     * proxy connection. */
    run_for(hours(1));
    receive(make_snb(kKeyA, false, true, N + 1));
    expect_iv(N + 1, true);
    EXPECT_EQ(iv_index_get_tx_value(), N);
    EXPECT_EQ(mesh_node.seq, 2u);
    EXPECT_EQ(std::count(doubles::journal.begin(), doubles::journal.end(), "fn_iv"), 1);
    ASSERT_EQ(doubles::proxy.size(), 1u);
    EXPECT_EQ(to_hex(doubles::proxy[0].data), to_hex(make_snb(kKeyA, false, true, N + 1)));
    run_for(hours(1));
    EXPECT_EQ(to_hex(last_sent()), to_hex(make_snb(kKeyA, false, true, N + 1)));

    /* Nobody ends the update early, not even a beacon of the next index's normal state. */
    run_for(hours(50));
    receive(make_snb(kKeyA, false, false, N + 1));
    expect_iv(N + 1, true);
    receive(make_snb(kKeyA, false, true, N + 2));
    expect_iv(N + 1, true);

    /* 96 hours in the update: back to normal by the node's own timer; the sequence
     * number starts again. */
    run_for(hours(44));
    expect_iv(N + 1, true);
    run_for(hours(1));
    expect_iv(N + 1, false);
    EXPECT_EQ(mesh_node.seq, 0u);
    EXPECT_EQ(iv_index_get_tx_value(), N + 1);
    run_for(hours(1));
    EXPECT_EQ(to_hex(last_sent()), to_hex(make_snb(kKeyA, false, false, N + 1)));

    /* The next update again only after 96 hours in normal operation. */
    run_for(hours(90));
    receive(make_snb(kKeyA, false, true, N + 2));
    expect_iv(N + 1, false);
    run_for(hours(6));
    receive(make_snb(kKeyA, false, true, N + 2));
    expect_iv(N + 2, true);
    EXPECT_EQ(log_count("beacon_handle_snb: fail, Auth Value Error!"), 0u);
}

TEST_F(BeaconProcedureTest, UpdateInProgressEndsByTheBeaconWhenTheTransportHeldIt)
{
    constexpr uint32_t N = 0x500;
    provision(N);
    add_net_key(0, kKeyA);
    run_for(hours(96));
    receive(make_snb(kKeyA, false, true, N + 1));
    expect_iv(N + 1, true);

    /* Segmented sends keep the node in the update past 96 hours ... */
    doubles::trans_busy = true;
    run_for(hours(100));
    expect_iv(N + 1, true);
    EXPECT_EQ(mesh_node.iv_pend_flag, 1);
    /* ... and a beacon of the normal state is refused while the return is pending. */
    receive(make_snb(kKeyA, false, false, N + 1));
    EXPECT_EQ(log_count("ret = 1906"), 1u);
    expect_iv(N + 1, true);
    /* At 144 hours the node returns anyway. */
    run_for(hours(44));
    expect_iv(N + 1, false);
}

TEST_F(BeaconProcedureTest, IvIndexRecoveryAfterTheNodeWasAway)
{
    constexpr uint32_t N = 0x1000;
    provision(N);
    add_net_key(0, kKeyA);
    for (int i = 0; i < 5; ++i)
        mesh_seq_use();

    /* While the node was off, the network went through ten updates. Restored from its
     * storage, its timer starts with the count that lets a first change of up to 84
     * steps pass at once. */
    iv_index_timer_start();
    const uint64_t rpl_clears = host_mesh::rpl_clear_count();
    const uint64_t nmc_clears = host_mesh::nmc_clear_count();
    receive(make_snb(kKeyA, false, false, N + 10));
    expect_iv(N + 10, false);
    EXPECT_EQ(mesh_node.seq, 0u);
    EXPECT_EQ(host_mesh::rpl_clear_count(), rpl_clears + 2);
    EXPECT_EQ(host_mesh::nmc_clear_count(), nmc_clears + 2);
    ASSERT_EQ(doubles::proxy.size(), 1u);
    EXPECT_EQ(to_hex(doubles::proxy[0].data), to_hex(make_snb(kKeyA, false, false, N + 10)));

    /* No second jump right after, and never more than 42 at once. */
    receive(make_snb(kKeyA, false, false, N + 12));
    expect_iv(N + 10, false);
    iv_index_timer_start();
    receive(make_snb(kKeyA, false, false, N + 10 + 43));
    EXPECT_EQ(log_count("ret = 1876"), 1u);
    expect_iv(N + 10, false);
    /* Into an update in progress. */
    receive(make_snb(kKeyA, false, true, N + 10 + 42));
    expect_iv(N + 52, true);
}

TEST_F(BeaconProcedureTest, IvIndexRecoveryWaitsNinetySixHoursPerStep)
{
    /* A node that missed three updates while running (out of range) catches up once it
     * has spent 96 hours for each of the six steps. */
    constexpr uint32_t N = 0x2000;
    provision(N);
    add_net_key(0, kKeyA);
    run_for(hours(6 * 96 - 1));
    receive(make_snb(kKeyA, false, false, N + 3));
    expect_iv(N, false);
    run_for(hours(1));
    receive(make_snb(kKeyA, false, false, N + 3));
    expect_iv(N + 3, false);
    EXPECT_EQ(mesh_node.iv_timer_count, 0u);
}

TEST_F(BeaconProcedureTest, KeyRefreshDrivenByBeaconsThroughItsPhases)
{
    constexpr uint32_t N = 0x77;
    mesh_node.snb_interval = 10;
    provision(N);
    ASSERT_EQ(add_net_key(0, kKeyA), 0u);
    ASSERT_EQ(app_key_add(0, 0, kAppKey1.data()), 0u);
    beacon_start();
    net_key_list_t &entry = mesh_node.net_key_list[0];

    /* Phase 1: the new keys are distributed. */
    ASSERT_TRUE(net_key_update(0, 0, kKeyB.data()));
    ASSERT_TRUE(app_key_update(0, 0, 0, kAppKey2.data()));
    run_for(ms(1000));
    EXPECT_EQ(to_hex(last_sent()), to_hex(make_snb(kKeyA, false, false, N)));

    /* The old key's beacon asking for phase 2 counts for nothing. */
    receive(make_snb(kKeyA, true, false, N));
    EXPECT_EQ(entry.key_state, MESH_KEY_STATE_UPDATE1);

    /* The new key's beacon with the flag set: phase 2, the bound application key too. */
    receive(make_snb(kKeyB, true, false, N));
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 0-1, iv update = 0, key refresh = 1"), 1u);
    EXPECT_EQ(log_count("mesh_key_refresh: NetKey index = 0, Key Refreshing phase 1 -> 2!"), 1u);
    EXPECT_EQ(entry.key_state, MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(doubles::journal, (std::vector<std::string>{"fn_kr:0", "lpn_kr:0"}));
    run_for(ms(1000));
    EXPECT_EQ(to_hex(last_sent()), to_hex(make_snb(kKeyB, true, false, N)));

    /* The same beacon again: nothing more. */
    receive(make_snb(kKeyB, true, false, N));
    EXPECT_EQ(entry.key_state, MESH_KEY_STATE_REFRESH1);

    /* The flag cleared: normal operation on the new key; the old one is gone. */
    host_log::clear();
    receive(make_snb(kKeyB, false, false, N));
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 0-1, iv update = 0, key refresh = 1"), 1u);
    EXPECT_EQ(log_count("mesh_key_refresh: NetKey index = 0, Key Refreshing phase"), 1u);
    EXPECT_EQ(entry.key_state, MESH_KEY_STATE_NORMAL2);
    EXPECT_EQ(entry.pnet_key[0], nullptr);
    EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_NORMAL2);
    EXPECT_EQ(mesh_node.app_key_list[0].papp_key[0], nullptr);
    run_for(ms(1000));
    EXPECT_EQ(to_hex(last_sent()), to_hex(make_snb(kKeyB, false, false, N)));

    /* A second refresh, taken straight from phase 1 to normal by a beacon with the flag
     * clear: two steps at once, the key back in slot 0. */
    ASSERT_TRUE(net_key_update(0, 0, kKeyC.data()));
    EXPECT_EQ(entry.key_state, MESH_KEY_STATE_UPDATE2);
    doubles::journal.clear();
    host_log::clear();
    receive(make_snb(kKeyC, false, false, N));
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 0-0, iv update = 0, key refresh = 2"), 1u);
    EXPECT_EQ(log_count("Key Refreshing phase 1 -> 2!"), 1u);
    EXPECT_EQ(log_count("Key Refreshing phase 2 -> 0!"), 1u);
    EXPECT_EQ(entry.key_state, MESH_KEY_STATE_NORMAL1);
    EXPECT_EQ(entry.pnet_key[1], nullptr);
    EXPECT_EQ(doubles::journal,
              (std::vector<std::string>{"fn_kr:0", "lpn_kr:0", "fn_kr:0", "lpn_kr:0"}));
    run_for(ms(1000));
    EXPECT_EQ(to_hex(last_sent()), to_hex(make_snb(kKeyC, false, false, N)));
}

TEST_F(BeaconProcedureTest, BeaconActsOnTheSlotThatHoldsTheKey)
{
    /* After a refresh the key lives in slot 1 (NORMAL2): its beacons still move the IV
     * index. */
    constexpr uint32_t N = 0x88;
    provision(N);
    add_net_key(0, kKeyA);
    ASSERT_TRUE(net_key_update(0, 0, kKeyB.data()));
    ASSERT_TRUE(net_key_refresh(0));
    ASSERT_TRUE(net_key_refresh(0));
    ASSERT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_NORMAL2);
    run_for(hours(96));
    receive(make_snb(kKeyA, false, true, N + 1)); /* the old key: gone */
    expect_iv(N, false);
    receive(make_snb(kKeyB, false, true, N + 1));
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 0-1, iv update = 1, key refresh = 0"), 1u);
    expect_iv(N + 1, true);

    /* In phase 1 the old key still authenticates an IV update, but not a refresh step. */
    ASSERT_TRUE(net_key_update(0, 0, kKeyC.data()));
    run_for(hours(192));
    receive(make_snb(kKeyB, true, true, N + 2));
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 0-1, iv update = 1, key refresh = 0"), 2u);
    expect_iv(N + 2, true);
    EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_UPDATE2);
}

TEST_F(BeaconProcedureTest, SecondarySubnetAdvancesItsRefreshButNotTheIvIndex)
{
    constexpr uint32_t N = 0x99;
    provision(N);
    ASSERT_EQ(add_net_key(0, kKeyA), 0u);
    ASSERT_EQ(add_net_key(1, kKeyC), 1u);
    ASSERT_TRUE(net_key_update(1, 1, kKeyD.data()));
    run_for(hours(200));

    receive(make_snb(kKeyD, true, true, N + 1));
    EXPECT_EQ(log_count("beacon_handle_snb: NetKey 1-1, iv update = 0, key refresh = 1"), 1u);
    expect_iv(N, false);
    EXPECT_EQ(mesh_node.net_key_list[1].key_state, MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_NORMAL1);

    /* The primary subnet's beacon does move it. */
    receive(make_snb(kKeyA, false, true, N + 1));
    expect_iv(N + 1, true);
}

}  // namespace
}  // namespace beacon_test
