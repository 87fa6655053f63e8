/*
 * The node lifecycle: start, restore, clean, reset, tear-down and the message record
 * defaults; and the whole round: configure, provision by hand, store, tear down,
 * restore a fresh node from the stored file and compare every stored field.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "life_fixture.h"
#include "mesh_rpl.h"

namespace {

using host_rtos::ms;

TEST_F(LifeTest, ConfigureProvisionStoreTearDownRestoreFromTheFile)
{
    std::string path = temp_path("roundtrip.bin");
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    start_node();
    provision_by_hand();
    ASSERT_FALSE(HasFailure());
    /* What the storage must give back: the state left by the last step. */
    StoredView before = stored_view();
    EXPECT_EQ(before["node_state"], "1");
    EXPECT_EQ(before["net_key[0]"], "3/0/0"); /* REFRESH1 */
    EXPECT_EQ(before["model[2].sub"], std::to_string(0xC002) + "," + std::to_string(0x8000) + ",");
    std::vector<uint8_t> file_before;
    ASSERT_TRUE(host_mesh::storage::file_read(path, file_before));
    EXPECT_EQ(file_before, host_mesh::flash_image());

    /* Tear down: nothing is left in the heaps or the timer pool, and the stored file is
     * untouched. */
    mesh_model_pub_start(model(2));
    attn_timer_start(1, 3);
    mesh_node_deinit();
    EXPECT_EQ(node_block_count(), 0u) << host_rtos::heap_leak_report();
    EXPECT_EQ(host_rtos::timer_count(), 0u);
    std::vector<uint8_t> file_after;
    ASSERT_TRUE(host_mesh::storage::file_read(path, file_after));
    EXPECT_EQ(file_after, file_before);

    /* A fresh node: the storage forgets everything it held in memory and reads the
     * file; the application configures the node and registers its models again. */
    host_mesh::flash_reset();
    host_mesh::stack_free();
    env::reset();
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    start_node();
    EXPECT_EQ(stored_view()["node_state"], "0");
    mesh_node_restore();
    StoredView after = stored_view();
    EXPECT_EQ(after, before) << stored_view_diff(before, after);

    /* A restored provisioned node runs as one. */
    EXPECT_EQ(env::lifecycle_calls(),
              (std::vector<std::string>{"gap_params:3:0:1", "gap_cfg", "beacon_start", "service_start"}));
    ASSERT_NE(mesh_node.iv_timer, nullptr);
    EXPECT_EQ(mesh_node.iv_timer_count, MESH_IV_INDEX_48W);
    /* The restored keys work: the refreshed subnet answers both its slots. */
    EXPECT_EQ(net_key_index_from_global(0x123), 1);
    EXPECT_EQ(app_key_index_from_global(0x456), 1);
    EXPECT_EQ(mesh_model_get_available_key(&infos[2]), 0);
    EXPECT_TRUE(mesh_node_sub_check(0xB529)); /* the virtual subscription */
    EXPECT_EQ(dev_key_find(0x0101), 0);
    EXPECT_LT(rpl_check(0x12345678, 0x0201, 11, false), 0); /* replay protection kept */
    std::remove(path.c_str());
}

TEST_F(LifeTest, RestoreSwitchesBeaconsAndServiceAdvertisingByFeatures)
{
    struct Case {
        uint8_t snb, udb, proxy, prov;
        std::vector<std::string> calls;
    } cases[] = {
        {1, 1, 1, 1, {"beacon_start", "service_start"}},
        {1, 0, 0, 0, {"beacon_start"}},
        {0, 1, 2, 1, {"beacon_stop", "service_stop"}},
        {0, 0, 0, 1, {"service_stop"}},
        {0, 0, 2, 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.snb) * 1000 + c.udb * 100 + c.proxy * 10 + c.prov);
        features.snb = c.snb;
        features.udb = c.udb;
        features.proxy = c.proxy;
        features.prov = c.prov;
        start_node();
        mesh_node.node_state = PROV_NODE;
        mesh_node.unicast_addr = 0x0100;
        mesh_flash_store(MESH_FLASH_PARAMS_NODE_INFO, nullptr);
        mesh_node_deinit();
        start_node();
        env::reset();
        mesh_node_restore();
        EXPECT_EQ(mesh_node.node_state, PROV_NODE);
        EXPECT_EQ(env::lifecycle_calls(), c.calls);
        EXPECT_NE(mesh_node.iv_timer, nullptr);
        mesh_node_deinit();
        mesh_flash_clear();
    }
}

TEST_F(LifeTest, RestoreOnAProvisionedNodeCallsNothing)
{
    start_node();
    mesh_node.node_state = PROV_NODE;
    mesh_node.unicast_addr = 0x0200;
    mesh_flash_store(MESH_FLASH_PARAMS_NODE_INFO, nullptr);
    mesh_node.unicast_addr = 0x0100;
    env::reset();
    mesh_node_restore();
    EXPECT_EQ(mesh_node.unicast_addr, 0x0100); /* nothing was loaded */
    EXPECT_TRUE(env::journal.empty());
    EXPECT_EQ(mesh_node.iv_timer, nullptr);
}

TEST_F(LifeTest, RestoreWithNothingStoredLeavesAnUnprovisionedDevice)
{
    start_node();
    env::reset();
    mesh_node_restore();
    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
    EXPECT_TRUE(env::journal.empty());
    EXPECT_EQ(mesh_node.iv_timer, nullptr);
    /* Stored items of an unprovisioned node are loaded, but nothing is switched. */
    mesh_node.ttl = 9;
    mesh_flash_store(MESH_FLASH_PARAMS_TTL, nullptr);
    mesh_node.ttl = 7;
    mesh_node_restore();
    EXPECT_EQ(mesh_node.ttl, 9);
    EXPECT_TRUE(env::journal.empty());
}

TEST_F(LifeTest, InitStartsTheIvTimerOfAProvisionedNode)
{
    start_node();
    host_mesh::nmc_seen(0x0001, 1);
    mesh_node_init();
    EXPECT_EQ(host_mesh::nmc_entries(), 0u);
    EXPECT_EQ(mesh_node.iv_timer, nullptr);
    mesh_node.node_state = PROV_NODE;
    host_mesh::nmc_seen(0x0001, 1);
    mesh_node_init();
    EXPECT_EQ(host_mesh::nmc_entries(), 0u);
    ASSERT_NE(mesh_node.iv_timer, nullptr);
    EXPECT_EQ(mesh_node.iv_timer_count, MESH_IV_INDEX_48W);
}

TEST_F(LifeTest, DeviceUuid)
{
    start_node();
    const auto uuid = env::hex("00112233445566778899aabbccddeeff");
    device_uuid_set(uuid.data());
    EXPECT_EQ(std::memcmp(mesh_node.dev_uuid, uuid.data(), 16), 0);
}

TEST_F(LifeTest, CleanKeepsModelsAndForgetsTheNetwork)
{
    start_node();
    provision_by_hand();
    iv_index_timer_start();
    mesh_model_pub_start(model(2));
    host_mesh::nmc_seen(0x0001, 1);
    const uint16_t vir_count = mesh_node.vir_addr_list[0].count;
    const uint8_t model_num = mesh_node.model_num;
    env::reset();

    mesh_node_clean();

    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
    EXPECT_EQ(mesh_node.unicast_addr, 0);
    EXPECT_EQ(mesh_node.seq, 0u);
    EXPECT_EQ(mesh_node.ttl, 7);
    EXPECT_EQ(mesh_node.iv_index, 0u);
    EXPECT_EQ(mesh_node.iv_update_flag, 0);
    EXPECT_EQ(mesh_node.iv_pend_flag, 0);
    EXPECT_EQ(mesh_node.iv_timer, nullptr);
    for (uint16_t i = 0; i < mesh_node.dev_key_num; ++i)
        EXPECT_EQ(mesh_node.dev_key_list[i].used, 0);
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i) {
        EXPECT_EQ(mesh_node.net_key_list[i].key_state, MESH_KEY_STATE_INVALID);
        EXPECT_EQ(mesh_node.net_key_list[i].pnet_key[0], nullptr);
        EXPECT_EQ(mesh_node.net_key_list[i].pnet_key[1], nullptr);
    }
    for (uint16_t i = 0; i < mesh_node.app_key_num; ++i)
        EXPECT_EQ(mesh_node.app_key_list[i].key_state, MESH_KEY_STATE_INVALID);

    /* Every model keeps its registration, publishes nowhere, subscribes to nothing and
     * has no bound key. */
    EXPECT_EQ(mesh_node.model_num, model_num);
    EXPECT_EQ(mesh_node.element_queue.count, 2u);
    for (uint8_t n = 0; n < model_num; ++n) {
        SCOPED_TRACE(int(n));
        mesh_model_t *m = mesh_model_get_by_index(n);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->pmodel_info->pmodel, m);
        EXPECT_EQ(m->pub_params.pub_addr, 0);
        EXPECT_EQ(m->pub_timer, nullptr);
        EXPECT_EQ(m->sub_queue.count, 0u);
        EXPECT_EQ(m->app_key_binding[0], 0);
    }
    /* The virtual subscription gave up its use of the label. */
    EXPECT_EQ(mesh_node.vir_addr_list[0].count, vir_count - 1);
    EXPECT_EQ(host_mesh::nmc_entries(), 0u);
    EXPECT_EQ(host_mesh::rpl_used(0) + host_mesh::rpl_used(1), 0u);
    EXPECT_EQ(env::lifecycle_calls(),
              (std::vector<std::string>{"prov_init", "beacon_start", "service_start"}));
    /* Storage is kept. */
    EXPECT_TRUE(host_mesh::flash_has(MESH_FLASH_PARAMS_NODE_INFO));
    /* No publication tick comes any more. */
    run_for(ms(10000));
    EXPECT_EQ(host_mesh::handled_count(MESH_MODEL_PUB_TIMEOUT), 0u);
}

TEST_F(LifeTest, CleanSwitchesBeaconsAndServiceAdvertisingByFeatures)
{
    struct Case {
        uint8_t udb, snb, prov, proxy;
        std::vector<std::string> calls;
    } cases[] = {
        {1, 1, 1, 1, {"prov_init", "beacon_start", "service_start"}},
        {0, 1, 0, 1, {"prov_init", "beacon_stop", "service_stop"}},
        {0, 0, 2, 1, {"prov_init", "service_stop"}},
        {1, 0, 0, 0, {"prov_init", "beacon_start"}},
        {0, 0, 0, 2, {"prov_init"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.udb) * 1000 + c.snb * 100 + c.prov * 10 + c.proxy);
        features.udb = c.udb;
        features.snb = c.snb;
        features.prov = c.prov;
        features.proxy = c.proxy;
        start_node();
        env::reset();
        mesh_node_clean();
        EXPECT_EQ(env::lifecycle_calls(), c.calls);
        mesh_node_deinit();
    }
}

TEST_F(LifeTest, ResetErasesStorageThenCleans)
{
    std::string path = temp_path("reset.bin");
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    start_node();
    provision_by_hand();
    env::reset();
    mesh_node_reset();
    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
    EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_INVALID);
    EXPECT_EQ(env::lifecycle_calls(),
              (std::vector<std::string>{"prov_init", "beacon_start", "service_start"}));
    /* Only what the clean itself stored (the label it gave up) is left. */
    EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_NODE_INFO));
    EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_NET_KEY, 0));
    EXPECT_TRUE(host_mesh::flash_has(MESH_FLASH_PARAMS_VIR_ADDR, 0));
    std::vector<uint8_t> file;
    ASSERT_TRUE(host_mesh::storage::file_read(path, file));
    EXPECT_EQ(file, host_mesh::flash_image());

    /* Power cycle: an unprovisioned device. */
    mesh_node_deinit();
    host_mesh::flash_reset();
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    start_node();
    mesh_node_restore();
    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
    std::remove(path.c_str());
}

TEST_F(LifeTest, ClearOnlyErasesStorage)
{
    start_node();
    provision_by_hand();
    StoredView before = stored_view();
    env::reset();
    mesh_node_clear();
    EXPECT_EQ(stored_view(), before);
    EXPECT_TRUE(env::journal.empty());
    /* A new, empty bank is active: no item is left. */
    EXPECT_EQ(host_mesh::flash_check().state, host_mesh::storage::State::ok);
    EXPECT_EQ(host_mesh::flash_check().writes, 0u);
    for (int type = MESH_FLASH_PARAMS_NODE_INFO; type <= MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR;
         ++type)
        EXPECT_FALSE(host_mesh::flash_has(static_cast<flash_params_type_t>(type))) << type;
    EXPECT_FALSE(mesh_flash_restore());
}

TEST_F(LifeTest, TearDownLeavesAZeroRecordAndNothingAllocated)
{
    start_node();
    provision_by_hand();
    iv_index_timer_start();
    mesh_model_pub_start(model(2));
    attn_timer_start(0, 5);
    compo_data_page0_header_t header{};
    ASSERT_TRUE(compo_data_page0_gen(&header));
    std::vector<uint8_t> image = host_mesh::flash_image();

    mesh_node_deinit();

    static const mesh_node_t zero{};
    EXPECT_EQ(std::memcmp(&mesh_node, &zero, sizeof(zero)), 0);
    EXPECT_EQ(node_block_count(), 0u) << host_rtos::heap_leak_report();
    EXPECT_EQ(host_rtos::timer_count(), 0u);
    EXPECT_EQ(host_mesh::flash_image(), image);
    /* The application's information no longer points into freed records. */
    for (size_t i = 1; i < infos.size(); ++i) {
        EXPECT_EQ(infos[i].pmodel, nullptr);
        EXPECT_EQ(infos[i].pelement, nullptr);
    }
    /* Nothing comes back from a tick posted before the tear-down. */
    run_for(ms(20000));
    /* A second tear-down of the zero record is harmless. */
    mesh_node_deinit();
}

TEST_F(LifeTest, MessageRecordDefaults)
{
    mesh_msg_t msg;
    std::memset(&msg, 0xA5, sizeof(msg));
    mesh_msg_t expected;
    std::memcpy(&expected, &msg, sizeof(msg));
    expected.net_trans_count = 0xFF;
    expected.net_trans_steps = 0xFF;
    expected.delay_time = 0xFFFFFFFFu;
    std::memset(&msg.net_trans_count, 0, sizeof(msg.net_trans_count));
    std::memset(&msg.net_trans_steps, 0, sizeof(msg.net_trans_steps));
    std::memset(&msg.delay_time, 0, sizeof(msg.delay_time));
    mesh_msg_cfg(&msg);
    EXPECT_EQ(std::memcmp(&msg, &expected, sizeof(msg)), 0);
    EXPECT_EQ(MESH_MSG_RESERVED_NET_TRANS_COUNT, 0xFF);
    EXPECT_EQ(MESH_MSG_RESERVED_DELAY_TIME, 0xFFFFFFFFu);
}

}  // namespace
