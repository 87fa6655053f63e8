/*
 * Node configuration: defaults, tables, the calls to the scheduler, proxy contexts and
 * replay list, and failing cleanly when the data heap cannot supply a table.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mesh_rpl.h"
#include "node_env.h"

namespace {

class NodeCfgTest : public NodeEnvTest {
protected:
    static bool record_is_zero()
    {
        static const mesh_node_t zero{};
        return std::memcmp(&mesh_node, &zero, sizeof(zero)) == 0;
    }

    template <typename T>
    static bool zero_filled(const T *table, uint16_t num)
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(table);
        for (size_t i = 0; i < sizeof(T) * num; ++i) {
            if (p[i] != 0)
                return false;
        }
        return true;
    }
};

TEST_F(NodeCfgTest, DefaultsAndTables)
{
    cfg.snb_interval = 100;
    cfg.udb_interval = 11;
    cfg.prov_interval = 12;
    cfg.proxy_interval = 13;
    cfg.identity_interval = 14;
    /* Whatever the record held before, configuration starts from zero. */
    std::memset(&mesh_node, 0x5A, sizeof(mesh_node));
    ASSERT_TRUE(configure());

    struct Field {
        const char *name;
        uint64_t value, expected;
    } fields[] = {
        {"flash_offset", mesh_node.flash_offset, 0},
        {"flash_size", mesh_node.flash_size, 1800},
        {"node_state", mesh_node.node_state, UNPROV_DEVICE},
        {"unicast_addr", mesh_node.unicast_addr, 0},
        {"seq", mesh_node.seq, 0},
        {"seq_siv", mesh_node.seq_siv, 16673535},
        {"ttl", mesh_node.ttl, 7},
        {"iv_index", mesh_node.iv_index, 0},
        {"iv_update_flag", mesh_node.iv_update_flag, 0},
        {"iv_pend_flag", mesh_node.iv_pend_flag, 0},
        {"net_trans_count", mesh_node.net_trans_count, 1},
        {"relay_retrans_count", mesh_node.relay_retrans_count, 1},
        {"nmc_size", mesh_node.nmc_size, 30},
        {"relay_parallel_max", mesh_node.relay_parallel_max, 3},
        {"trans_tx_queue_size", mesh_node.trans_tx_queue_size, 3},
        {"trans_rx_ctx_count", mesh_node.trans_rx_ctx_count, 2},
        {"trans_retrans_count", mesh_node.trans_retrans_count, 2},
        {"trans_retrans_base", mesh_node.trans_retrans_base, 200},
        {"trans_retrans_ttl_factor", mesh_node.trans_retrans_ttl_factor, 50},
        {"trans_retrans_seg_factor", mesh_node.trans_retrans_seg_factor, 15},
        {"trans_ack_base", mesh_node.trans_ack_base, 150},
        {"trans_ack_ttl_factor", mesh_node.trans_ack_ttl_factor, 50},
        {"trans_ack_seg_factor", mesh_node.trans_ack_seg_factor, 3},
        {"frnd_rx_window", mesh_node.frnd_rx_window, 20},
        {"frnd_rx_delay", mesh_node.frnd_rx_delay, 10},
        {"frnd_rx_widen", mesh_node.frnd_rx_widen, 0},
        {"frnd_tx_ahead", mesh_node.frnd_tx_ahead, 15},
        {"frnd_poll_times", mesh_node.frnd_poll_times, 1},
        {"frnd_upd_times", mesh_node.frnd_upd_times, 11},
        {"dev_key_num", mesh_node.dev_key_num, cfg.dev_key_num},
        {"net_key_num", mesh_node.net_key_num, cfg.net_key_num},
        {"app_key_num", mesh_node.app_key_num, cfg.app_key_num},
        {"vir_addr_num", mesh_node.vir_addr_num, cfg.vir_addr_num},
        {"sub_addr_num", mesh_node.sub_addr_num, cfg.sub_addr_num},
        {"udb_interval", mesh_node.udb_interval, 11},
        {"snb_interval", mesh_node.snb_interval, 100},
        {"prov_interval", mesh_node.prov_interval, 12},
        {"proxy_interval", mesh_node.proxy_interval, 13},
        {"identity_interval", mesh_node.identity_interval, 14},
        /* Fields not named by the configuration start at zero. */
        {"net_trans_steps", mesh_node.net_trans_steps, 0},
        {"net_trans_count_base", mesh_node.net_trans_count_base, 0},
        {"relay_retrans_steps", mesh_node.relay_retrans_steps, 0},
        {"relay_retrans_count_base", mesh_node.relay_retrans_count_base, 0},
        {"relay_parallel_num", mesh_node.relay_parallel_num, 0},
        {"pb_adv_retrans_count", mesh_node.pb_adv_retrans_count, 0},
        {"pb_adv_retrans_steps", mesh_node.pb_adv_retrans_steps, 0},
        {"frnd_key_num", mesh_node.frnd_key_num, 0},
        {"iv_timer_count", mesh_node.iv_timer_count, 0},
        {"model_num", mesh_node.model_num, 0},
        {"element count", mesh_node.element_queue.count, 0},
        {"compo_data_size", mesh_node.compo_data_size[0], 0},
        {"attn_interval", mesh_node.attn_interval, 0},
        {"oob_info", mesh_node.oob_info, 0},
        {"iv_test_flag", mesh_node.iv_test_flag, 0},
        {"uri_flag", mesh_node.uri_flag, 0},
        {"adv_bearer", mesh_node.adv_bearer, 0},
    };
    for (const Field &f : fields)
        EXPECT_EQ(f.value, f.expected) << f.name;
    EXPECT_EQ(std::memcmp(&mesh_node.features, &features, sizeof(features)), 0);
    EXPECT_EQ(mesh_node.iv_timer, nullptr);
    EXPECT_EQ(mesh_node.attn_timer, nullptr);
    EXPECT_EQ(mesh_node.compo_data[0], nullptr);

    ASSERT_NE(mesh_node.dev_key_list, nullptr);
    ASSERT_NE(mesh_node.net_key_list, nullptr);
    ASSERT_NE(mesh_node.app_key_list, nullptr);
    ASSERT_NE(mesh_node.vir_addr_list, nullptr);
    EXPECT_TRUE(zero_filled(mesh_node.dev_key_list, mesh_node.dev_key_num));
    EXPECT_TRUE(zero_filled(mesh_node.net_key_list, mesh_node.net_key_num));
    EXPECT_TRUE(zero_filled(mesh_node.app_key_list, mesh_node.app_key_num));
    EXPECT_TRUE(zero_filled(mesh_node.vir_addr_list, mesh_node.vir_addr_num));
    /* Four tables, each its own block of the data heap sized for its entries. */
    auto blocks = node_blocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].size, sizeof(dev_key_t) * cfg.dev_key_num);
    EXPECT_EQ(blocks[1].size, sizeof(net_key_list_t) * cfg.net_key_num);
    EXPECT_EQ(blocks[2].size, sizeof(app_key_list_t) * cfg.app_key_num);
    EXPECT_EQ(blocks[3].size, sizeof(vir_addr_t) * cfg.vir_addr_num);
    for (const auto &b : blocks)
        EXPECT_EQ(b.heap, RAM_TYPE_DATA_ON);

    /* The scheduler hears the background-scan bit, then is configured; proxy contexts
     * and the replay list are sized. */
    EXPECT_EQ(env::lifecycle_calls(), (std::vector<std::string>{"gap_params:3:0:1", "gap_cfg"}));
    EXPECT_EQ(host_mesh::proxy_ctx_num(), cfg.proxy_num);
    EXPECT_EQ(mesh_rpl.entry_num, cfg.rpl_num);
}

TEST_F(NodeCfgTest, BackgroundScanBitReachesTheScheduler)
{
    features.bg_scan = 1;
    ASSERT_TRUE(configure());
    EXPECT_EQ(env::lifecycle_calls().front(), "gap_params:3:1:1");
}

/* A second configuration is refused: the tables, elements and models of the first stay
 * as they were (TearDown's leak report holds every block to account). After a tear-down
 * the node can be configured again. */
TEST_F(NodeCfgTest, SecondConfigurationIsRefusedWithoutLeaking)
{
    configure_with_elements({0x0100, 0x0101});
    mesh_node.unicast_addr = 0x1201;
    const size_t blocks = node_block_count();
    dev_key_t *const dev_keys = mesh_node.dev_key_list;
    env::reset();
    host_log::clear();

    cfg.dev_key_num = 7;
    EXPECT_FALSE(configure());
    EXPECT_EQ(log_count("mesh_node_cfg: fail, already configured"), 1u);
    EXPECT_EQ(node_block_count(), blocks) << host_rtos::heap_leak_report();
    EXPECT_EQ(mesh_node.dev_key_list, dev_keys);
    EXPECT_EQ(mesh_node.dev_key_num, 2u);
    EXPECT_EQ(mesh_node.element_queue.count, 2u);
    EXPECT_EQ(mesh_node.unicast_addr, 0x1201u);
    EXPECT_TRUE(env::lifecycle_calls().empty()) << "nothing reconfigured";

    mesh_node_deinit();
    EXPECT_EQ(node_block_count(), 0u) << host_rtos::heap_leak_report();
    ASSERT_TRUE(configure());
    EXPECT_EQ(mesh_node.dev_key_num, 7u);
}

TEST_F(NodeCfgTest, TableWithoutEntriesIsNotAllocated)
{
    cfg.vir_addr_num = 0;
    cfg.dev_key_num = 0;
    ASSERT_TRUE(configure());
    EXPECT_EQ(mesh_node.vir_addr_list, nullptr);
    EXPECT_EQ(mesh_node.dev_key_list, nullptr);
    EXPECT_EQ(node_block_count(), 2u);
    EXPECT_EQ(vir_addr_get(0), 0);
    EXPECT_FALSE(vir_addr_available());
}

TEST_F(NodeCfgTest, FailsCleanlyAtEachAllocation)
{
    const char *messages[] = {
        "mesh_node_cfg: fail to allocate memory for table 0 of 2 entries!",
        "mesh_node_cfg: fail to allocate memory for table 1 of 3 entries!",
        "mesh_node_cfg: fail to allocate memory for table 2 of 4 entries!",
        "mesh_node_cfg: fail to allocate memory for table 3 of 3 entries!",
    };
    uint64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE(n);
        host_log::clear();
        env::reset();
        host_rtos::heap_fail_clear();
        uint64_t injected = host_rtos::heap_injected_failures();
        host_rtos::heap_fail_nth(n);
        bool ok = configure();
        bool failure_hit = host_rtos::heap_injected_failures() != injected;
        if (!failure_hit || n > 4) {
            /* Past the tables (the replay list's own allocations come next and are the
             * mesh stack's): configuration succeeds. */
            EXPECT_TRUE(ok);
            EXPECT_EQ(node_block_count(), 4u);
            break;
        }
        ASSERT_LE(n, 4u);
        EXPECT_FALSE(ok);
        /* Nothing half-allocated: no block left, the record back to zero, the failure
         * named, and nothing configured after the tables. */
        EXPECT_EQ(node_block_count(), 0u) << host_rtos::heap_leak_report();
        EXPECT_TRUE(record_is_zero());
        EXPECT_EQ(log_count(messages[n - 1]), 1u);
        EXPECT_EQ(env::count("gap_cfg"), 0u);
        /* The node can be configured again once memory is there. */
        host_rtos::heap_fail_clear();
        ASSERT_TRUE(configure());
        mesh_node_deinit();
    }
    EXPECT_EQ(n, 5u);
    /* The replay list that could not be allocated refuses every message: fails closed. */
    EXPECT_EQ(log_count("rpl_init: fail to allocate"), 1u);
    EXPECT_LT(rpl_check(mesh_node.iv_index, 0x0001, 1, true), 0);
}

TEST_F(NodeCfgTest, EveryAllocationFailing)
{
    host_rtos::heap_fail_after(0);
    EXPECT_FALSE(configure());
    EXPECT_TRUE(record_is_zero());
    EXPECT_EQ(node_block_count(), 0u);
    EXPECT_EQ(log_count("mesh_node_cfg: fail to allocate memory for table 0 of 2 entries!"), 1u);
    /* The first refusal ends the allocations. */
    EXPECT_EQ(log_count("mesh_node_cfg: fail to allocate"), 1u);
    host_rtos::heap_fail_clear();
}

}  // namespace
