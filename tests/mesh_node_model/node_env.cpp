#include "node_env.h"

#include <algorithm>

#include "mesh_node_life_links.h"
#include "mesh_node_links.h"

namespace env {

std::vector<std::string> journal;

void reset()
{
    journal.clear();
}

size_t count(const std::string &entry)
{
    return size_t(std::count(journal.begin(), journal.end(), entry));
}

std::vector<std::string> lifecycle_calls()
{
    std::vector<std::string> out;
    for (const std::string &e : journal) {
        if (e != "trans_send_check" && e != "fn_iv" && e != "snb_proxy" && e.rfind("fn_kr", 0) != 0 &&
            e.rfind("lpn_kr", 0) != 0)
            out.push_back(e);
    }
    return out;
}

std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace env

void NodeEnvTest::SetUp()
{
    host_rtos::reset();
    host_log::reset();
    host_log::print(false);
    host_log::capture(true);
    host_mesh::reset();
    host_mesh::task_start();
    env::reset();
    mesh_node = mesh_node_t{};
    for (const host_rtos::Block &b : host_rtos::heap_live_blocks())
        env_serial = std::max(env_serial, b.serial);

    features = mesh_node_features_t{};
    features.relay = MESH_FEATURE_ENABLE;
    features.proxy = MESH_FEATURE_ENABLE;
    features.fn = MESH_FEATURE_UNSUPPORTED;
    features.lpn = MESH_FEATURE_UNSUPPORTED;
    features.prov = MESH_FEATURE_ENABLE;
    features.udb = 1;
    features.snb = 1;
    features.flash = 1;

    cfg = mesh_node_cfg_t{};
    cfg.dev_key_num = 2;
    cfg.net_key_num = 3;
    cfg.app_key_num = 4;
    cfg.vir_addr_num = 3;
    cfg.rpl_num = 8;
    cfg.sub_addr_num = 4;
    cfg.proxy_num = 1;
}

bool NodeEnvTest::configure()
{
    return mesh_node_cfg(features, &cfg);
}

void NodeEnvTest::configure_with_elements(const std::vector<uint16_t> &locs)
{
    ASSERT_TRUE(configure());
    for (uint16_t loc : locs)
        ASSERT_TRUE(mesh_element_create(loc));
}

std::vector<host_rtos::Block> NodeEnvTest::node_blocks() const
{
    std::vector<host_rtos::Block> out;
    for (const host_rtos::Block &b : host_rtos::heap_live_blocks()) {
        /* The mesh stack's replay list and message cache are its own, not the node
         * record's. */
        if (b.serial > env_serial && b.func != "rpl_init" && b.func != "nmc_init")
            out.push_back(b);
    }
    return out;
}

void NodeEnvTest::TearDown()
{
    mesh_node_deinit();
    host_mesh::task_stop();
    host_mesh::stack_free();
    EXPECT_EQ(host_rtos::heap_live_count(), 0u) << host_rtos::heap_leak_report();
    EXPECT_EQ(host_rtos::heap_bad_frees(), 0u);
    EXPECT_EQ(host_rtos::timer_count(), 0u);
}

extern "C" {

bool gap_sched_params_set(gap_sched_params_type_t param_type, void *pvalue, uint16_t len)
{
    unsigned first = (pvalue != nullptr && len > 0) ? *static_cast<uint8_t *>(pvalue) : 0u;
    env::journal.push_back("gap_params:" + std::to_string(int(param_type)) + ":" +
                           std::to_string(first) + ":" + std::to_string(len));
    return true;
}

void gap_sched_cfg(void)
{
    env::journal.push_back("gap_cfg");
}

/* The rest of the scheduler that the mesh stack reaches: no radio in these tests. */
void gap_sched_handle_bt_status_msg(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
}

void gap_sched_timer_timeout(void *ptimer)
{
    (void)ptimer;
}

void *gap_sched_task_get(void)
{
    return nullptr;
}

void gap_sched_task_free(void *pbuffer)
{
    (void)pbuffer;
}

void gap_sched_try(gap_sched_task_p ptask)
{
    (void)ptask;
}

/* The low power node's early end of a receive window. */
void gap_sched_quit(gap_sched_task_t *ptask)
{
    (void)ptask;
}

void beacon_start(void)
{
    env::journal.push_back("beacon_start");
}

void beacon_stop(void)
{
    env::journal.push_back("beacon_stop");
}

void mesh_service_adv_start(void)
{
    env::journal.push_back("service_start");
}

void mesh_service_adv_stop(void)
{
    env::journal.push_back("service_stop");
}

/* Service advertising and the GATT services as the mesh stack reaches them: idle. */
void mesh_service_adv_send(void) {}

void mesh_service_identity_adv_rr(void) {}

void mesh_service_identity_adv_start(void) {}

void mesh_service_adv_receive(uint8_t *bt_addr, uint8_t addr_type, int8_t rssi, uint8_t *pbuffer,
                              uint8_t len)
{
    (void)bt_addr;
    (void)addr_type;
    (void)rssi;
    (void)pbuffer;
    (void)len;
}

void prov_service_handle_tx_done(void) {}

void prov_init(void)
{
    env::journal.push_back("prov_init");
}

bool trans_send_check(void)
{
    env::journal.push_back("trans_send_check");
    return false;
}

void fn_handle_iv_index_update(void)
{
    env::journal.push_back("fn_iv");
}

void beacon_snb_send_via_proxy(void)
{
    env::journal.push_back("snb_proxy");
}

void fn_frnd_key_refresh(uint16_t master_key_index)
{
    env::journal.push_back("fn_kr:" + std::to_string(master_key_index));
}

void lpn_frnd_key_refresh(uint16_t master_key_index)
{
    env::journal.push_back("lpn_kr:" + std::to_string(master_key_index));
}

}  // extern "C"
