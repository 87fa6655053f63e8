#include "node_fixture.h"

#include <cstring>

#include "mesh_network.h"
#include "mesh_rpl.h"
#include "platform_os.h"

std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

void NodeCoreTest::SetUp()
{
    host_rtos::reset();
    host_log::reset();
    host_log::print(false);
    host_log::capture(true);
    host_mesh::reset();
    host_mesh::task_start();
    doubles::reset();

    features = mesh_node_features_t{};
    features.relay = MESH_FEATURE_ENABLE;
    features.proxy = MESH_FEATURE_ENABLE;
    features.fn = MESH_FEATURE_ENABLE;
    features.lpn = MESH_FEATURE_UNSUPPORTED;
    features.flash = 1;
    configure_node();
}

void NodeCoreTest::configure_node()
{
    mesh_node = mesh_node_t{};
    mesh_node.node_state = UNPROV_DEVICE;
    mesh_node.seq_siv = MESH_SEQ_START_IV_UPDATE;
    mesh_node.ttl = MESH_TTL_DEFAULT;
    mesh_node.iv_index = MESH_IV_INDEX;
    mesh_node.nmc_size = 30;
    mesh_node.features = features;
    mesh_node.dev_key_num = sizes.dev_key_num;
    mesh_node.dev_key_list =
        static_cast<dev_key_t *>(plt_zalloc(sizeof(dev_key_t) * sizes.dev_key_num, RAM_TYPE_DATA_ON));
    mesh_node.net_key_num = sizes.net_key_num;
    mesh_node.net_key_list = static_cast<net_key_list_t *>(
        plt_zalloc(sizeof(net_key_list_t) * sizes.net_key_num, RAM_TYPE_DATA_ON));
    mesh_node.app_key_num = sizes.app_key_num;
    mesh_node.app_key_list = static_cast<app_key_list_t *>(
        plt_zalloc(sizeof(app_key_list_t) * sizes.app_key_num, RAM_TYPE_DATA_ON));
    mesh_node.vir_addr_num = sizes.vir_addr_num;
    mesh_node.vir_addr_list = static_cast<vir_addr_t *>(
        plt_zalloc(sizeof(vir_addr_t) * sizes.vir_addr_num, RAM_TYPE_DATA_ON));
    ASSERT_NE(mesh_node.dev_key_list, nullptr);
    ASSERT_NE(mesh_node.net_key_list, nullptr);
    ASSERT_NE(mesh_node.app_key_list, nullptr);
    ASSERT_NE(mesh_node.vir_addr_list, nullptr);
    rpl_init(sizes.rpl_num);
    nmc_init();
}

void NodeCoreTest::release_node()
{
    iv_index_timer_stop();
    if (mesh_node.app_key_list != nullptr) {
        for (uint16_t i = 0; i < mesh_node.app_key_num; ++i)
            app_key_delete(i);
    }
    if (mesh_node.net_key_list != nullptr) {
        for (uint16_t i = 0; i < mesh_node.net_key_num; ++i)
            net_key_delete(i);
    }
    plt_free(mesh_node.dev_key_list, RAM_TYPE_DATA_ON);
    plt_free(mesh_node.net_key_list, RAM_TYPE_DATA_ON);
    plt_free(mesh_node.app_key_list, RAM_TYPE_DATA_ON);
    plt_free(mesh_node.vir_addr_list, RAM_TYPE_DATA_ON);
    mesh_node = mesh_node_t{};
}

void NodeCoreTest::restart()
{
    release_node();
    configure_node();
    mesh_flash_restore();
}

void NodeCoreTest::provision(uint32_t iv_index)
{
    mesh_node.node_state = PROV_NODE;
    mesh_node.unicast_addr = 0x0100;
    iv_index_set(iv_index);
    mesh_seq_clear();
    iv_index_timer_start();
    mesh_node.iv_timer_count = 0;
}

void NodeCoreTest::TearDown()
{
    release_node();
    host_mesh::task_stop();
    host_mesh::stack_free();
    EXPECT_EQ(host_rtos::heap_live_count(), 0u) << host_rtos::heap_leak_report();
    EXPECT_EQ(host_rtos::heap_bad_frees(), 0u);
    EXPECT_EQ(host_rtos::timer_count(), 0u);
}
