/*
 * The host substitutes the node core relies on: storage that survives a restart (keys
 * in every Key Refresh state, device keys, virtual addresses, IV state, sequence
 * number; in memory and in a per-node file) and the two-generation replay list.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "mesh_rpl.h"
#include "node_fixture.h"

namespace {

const auto kOld = hex("7dd7364cd842ad18c17c2b820c84c3d6");
const auto kNew = hex("f7a2a44f8e8a8029064f173ddc1e2b00");
const auto kAppOld = hex("63964771734fbd76e3b40519d1d94a48");
const auto kAppNew = hex("3216d1509884b533248541792b877f98");

class HostStorageTest : public NodeCoreTest {
protected:
    void store_all()
    {
        for (uint16_t i = 0; i < mesh_node.net_key_num; ++i)
            mesh_flash_store(MESH_FLASH_PARAMS_NET_KEY, &i);
        for (uint16_t i = 0; i < mesh_node.app_key_num; ++i)
            mesh_flash_store(MESH_FLASH_PARAMS_APP_KEY, &i);
        for (uint16_t i = 0; i < mesh_node.dev_key_num; ++i)
            mesh_flash_store(MESH_FLASH_PARAMS_DEV_KEY, &i);
        for (uint16_t i = 0; i < mesh_node.vir_addr_num; ++i)
            mesh_flash_store(MESH_FLASH_PARAMS_VIR_ADDR, &i);
        mesh_flash_store(MESH_FLASH_PARAMS_NODE_INFO, nullptr);
        mesh_flash_store(MESH_FLASH_PARAMS_IV_INDEX, nullptr);
    }

    /* Drives network entry 0 and application entry 0 through the cycle to `steps`
     * transitions after NORMAL1 (0 .. 5: NORMAL1 .. REFRESH2). */
    void drive(int steps)
    {
        ASSERT_EQ(net_key_add(0x003, kOld.data()), 0);
        ASSERT_EQ(app_key_add(0, 0x007, kAppOld.data()), 0);
        const std::vector<uint8_t> *net[2] = {&kNew, &kOld};
        const std::vector<uint8_t> *app[2] = {&kAppNew, &kAppOld};
        for (int s = 0; s < steps; ++s) {
            mesh_key_state_t st = mesh_node.net_key_list[0].key_state;
            if (st == MESH_KEY_STATE_NORMAL1 || st == MESH_KEY_STATE_NORMAL2) {
                int which = st == MESH_KEY_STATE_NORMAL1 ? 0 : 1;
                ASSERT_TRUE(net_key_update(0, 0x003, net[which]->data()));
                ASSERT_TRUE(app_key_update(0, 0, 0x007, app[which]->data()));
            } else {
                ASSERT_TRUE(net_key_refresh(0));
                ASSERT_TRUE(app_key_refresh(0));
            }
        }
    }
};

struct Snapshot {
    mesh_key_state_t state;
    bool present[2];
    net_key_t net[2];
    app_key_t app[2];
};

Snapshot snapshot()
{
    Snapshot s{};
    s.state = mesh_node.net_key_list[0].key_state;
    for (int i = 0; i < 2; ++i) {
        s.present[i] = mesh_node.net_key_list[0].pnet_key[i] != nullptr;
        if (s.present[i]) {
            s.net[i] = *mesh_node.net_key_list[0].pnet_key[i];
            s.app[i] = *mesh_node.app_key_list[0].papp_key[i];
        }
    }
    return s;
}

TEST_F(HostStorageTest, KeysInEveryRefreshStateSurviveARestart)
{
    for (int steps = 0; steps <= 5; ++steps) {
        SCOPED_TRACE(steps);
        drive(steps);
        Snapshot before = snapshot();
        EXPECT_EQ(before.state, MESH_KEY_STATE_NORMAL1 + steps);
        store_all();
        restart();
        Snapshot after = snapshot();
        EXPECT_EQ(after.state, before.state);
        EXPECT_EQ(mesh_node.app_key_list[0].key_state, before.state);
        EXPECT_EQ(mesh_node.net_key_list[0].net_key_index_g, 0x003);
        EXPECT_EQ(mesh_node.app_key_list[0].app_key_index_g, 0x007);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(after.present[i], before.present[i]) << "slot " << i;
            ASSERT_EQ(mesh_node.app_key_list[0].papp_key[i] != nullptr, before.present[i]);
            if (!before.present[i])
                continue;
            EXPECT_EQ(std::memcmp(&after.net[i], &before.net[i], sizeof(net_key_t)), 0);
            EXPECT_EQ(std::memcmp(&after.app[i], &before.app[i], sizeof(app_key_t)), 0);
        }
        net_key_delete(0);
        app_key_delete(0);
        mesh_flash_clear();
    }
}

TEST_F(HostStorageTest, NodeIdentityDeviceKeysAndVirtualAddresses)
{
    mesh_node.node_state = PROV_NODE;
    mesh_node.unicast_addr = 0x0234;
    mesh_node.dev_uuid[15] = 0x5A;
    ASSERT_EQ(dev_key_add(0x0234, 2, kOld.data()), 0);
    const auto label = hex("0073e7e4d8b9440faf8415df4c56c0e1");
    ASSERT_EQ(vir_addr_add(label.data()), 0);
    vir_addr_add(label.data());
    iv_index_set(99);
    mesh_node.iv_update_flag = 1;
    store_all();

    restart();
    EXPECT_EQ(mesh_node.node_state, PROV_NODE);
    EXPECT_EQ(mesh_node.unicast_addr, 0x0234);
    EXPECT_EQ(mesh_node.dev_uuid[15], 0x5A);
    EXPECT_EQ(dev_key_find(0x0235), 0);
    EXPECT_EQ(vir_addr_get(0), 0xb529);
    EXPECT_EQ(mesh_node.vir_addr_list[0].count, 2);
    EXPECT_EQ(mesh_node.iv_index, 99u);
    EXPECT_EQ(mesh_node.iv_update_flag, 1);
}

TEST_F(HostStorageTest, FriendshipKeysAndUnknownItemsAreNotKept)
{
    ASSERT_EQ(net_key_add(0x000, kOld.data()), 0);
    ASSERT_TRUE(frnd_key_update(1, 0, hex("01120123450000072f").data()));
    uint16_t index = 1;
    EXPECT_FALSE(mesh_flash_store(MESH_FLASH_PARAMS_NET_KEY, &index));
    EXPECT_FALSE(mesh_flash_store(MESH_FLASH_PARAMS_HB_PARAMS, nullptr));
    index = mesh_node.net_key_num;
    EXPECT_FALSE(mesh_flash_store(MESH_FLASH_PARAMS_NET_KEY, &index));
    EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_NET_KEY, 1));
}

TEST_F(HostStorageTest, NothingStoredRestoresNothing)
{
    EXPECT_FALSE(mesh_flash_restore());
    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
    mesh_seq_clear();
    EXPECT_TRUE(mesh_flash_restore());
    mesh_node.node_state = PROV_NODE;
    mesh_flash_store(MESH_FLASH_PARAMS_NODE_INFO, nullptr);
    mesh_flash_clear();
    restart();
    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
}

TEST_F(HostStorageTest, PerNodeFileKeepsItemsAcrossAProcessLevelReset)
{
    std::string path = testing::TempDir() + "mesh_node_core_flash.bin";
    std::remove(path.c_str());
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    ASSERT_EQ(net_key_add(0x00A, kOld.data()), 0);
    ASSERT_TRUE(net_key_update(0, 0x00A, kNew.data()));
    iv_index_set(12);
    mesh_seq_clear();
    for (int i = 0; i < 150; ++i)
        mesh_seq_use();
    store_all();

    /* Everything in memory is forgotten; only the file remains. */
    host_mesh::flash_reset();
    EXPECT_FALSE(host_mesh::flash_seq().has_value());
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    restart();
    EXPECT_EQ(mesh_node.seq, 200u);
    EXPECT_EQ(mesh_node.iv_index, 12u);
    EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_UPDATE1);
    EXPECT_EQ(std::memcmp(mesh_node.net_key_list[0].pnet_key[1]->net_key, kNew.data(), 16), 0);

    /* A file that is not ours is refused. */
    host_mesh::flash_reset();
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << "not a mesh store";
    }
    EXPECT_FALSE(host_mesh::flash_attach_file(path));
    host_mesh::flash_reset();
    std::remove(path.c_str());
}

class HostRplTest : public NodeCoreTest {};

TEST_F(HostRplTest, ReplaysAndIvGenerations)
{
    iv_index_set(10);
    EXPECT_EQ(rpl_check(10, 0x0001, 5, true), 0);
    EXPECT_LT(rpl_check(10, 0x0001, 5, true), 0);  /* replay */
    EXPECT_LT(rpl_check(10, 0x0001, 4, false), 0); /* older */
    EXPECT_EQ(rpl_check(10, 0x0001, 6, false), 0); /* read only */
    EXPECT_EQ(rpl_check(10, 0x0001, 6, true), 0);

    /* One IV step: the old generation keeps its entries for IV index 10. */
    rpl_clear();
    iv_index_set(11);
    EXPECT_LT(rpl_check(10, 0x0001, 6, true), 0);
    EXPECT_EQ(rpl_check(10, 0x0002, 1, true), 0);
    EXPECT_EQ(rpl_check(11, 0x0001, 1, true), 0); /* sequence starts over with the new IV */
    /* Once heard with the new IV index, a source cannot fall back to the old one. */
    EXPECT_LT(rpl_check(10, 0x0001, 100, true), 0);
    EXPECT_LT(rpl_check(9, 0x0003, 1, true), 0);   /* too old */
    EXPECT_LT(rpl_check(12, 0x0003, 1, true), 0);  /* ahead */

    rpl_reset();
    EXPECT_EQ(host_mesh::rpl_used(0) + host_mesh::rpl_used(1), 0u);
}

TEST_F(HostRplTest, FullListRefusesNewSources)
{
    for (uint16_t src = 1; src <= sizes.rpl_num; ++src)
        ASSERT_EQ(rpl_check(0, src, 1, true), 0);
    EXPECT_EQ(rpl_check(0, 0x0100, 1, true), -2);
    EXPECT_EQ(rpl_check(0, 1, 2, true), 0);
}

}  // namespace
