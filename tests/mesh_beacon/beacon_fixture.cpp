#include "beacon_fixture.h"

#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "gap_scheduler.h"
#include "host_mesh.h"
#include "mesh_beacon_links.h"
#include "mesh_node_life.h"
#include "mesh_bearer.h"
#include "mesh_network.h"
#include "mesh_node_links.h"
#include "mesh_rpl.h"
#include "mesh_security.h"
#include "platform_os.h"
#include "sim_node_app.h"

namespace beacon_test {

namespace doubles {
std::vector<SentPdu> sent;
std::vector<ProxySend> proxy;
std::vector<DeviceInfo> device_info;
std::vector<std::string> journal;
bool on_air = false;
bool pb_adv_link_open = false;
bool proxy_accepts = true;
bool trans_busy = false;

void reset()
{
    sent.clear();
    proxy.clear();
    device_info.clear();
    journal.clear();
    on_air = false;
    pb_adv_link_open = false;
    proxy_accepts = true;
    trans_busy = false;
}
}  // namespace doubles

Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xF];
    }
    return s;
}

std::string to_hex(const Bytes &b)
{
    return to_hex(b.data(), b.size());
}

Bytes make_snb(const Bytes &net_key, bool key_refresh, bool iv_update, uint32_t iv_index)
{
    uint8_t net_id[8];
    uint8_t beacon_key[16];
    mesh_k3(net_id, net_key.data());
    beacon_key_gen(beacon_key, net_key.data());

    Bytes msg;
    msg.push_back(uint8_t((key_refresh ? 1 : 0) | (iv_update ? 2 : 0)));
    msg.insert(msg.end(), net_id, net_id + 8);
    for (int shift = 24; shift >= 0; shift -= 8)
        msg.push_back(uint8_t(iv_index >> shift));

    uint8_t mac[16];
    const mbedtls_cipher_info_t *aes = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    EXPECT_EQ(mbedtls_cipher_cmac(aes, beacon_key, 128, msg.data(), msg.size(), mac), 0);

    Bytes beacon(1 + msg.size() + 8);
    beacon[0] = MESH_BEACON_TYPE_SNB;
    std::copy(msg.begin(), msg.end(), beacon.begin() + 1);
    std::copy(mac, mac + 8, beacon.begin() + 1 + long(msg.size()));
    return beacon;
}

void BeaconTest::SetUp()
{
    doubles::reset();
    sim_app::Config cfg;
    cfg.bg_scan = false;
    sim_app::boot(cfg);
    /* Let the stack start its mesh work (on the first device-state report) before the
     * test shapes the node: a node the test provisions must not be started again. */
    host_rtos::run_for(host_rtos::ms(50));
    host_log::capture(true);
    host_mesh::set_handler(MESH_BEACON_TIMEOUT, [](const mesh_inner_msg_t &) { beacon_send(); });

    /* Node configuration: the defaults the beacons and the IV logic read, and the
     * tables, allocated zero-filled. */
    mesh_node.node_state = UNPROV_DEVICE;
    mesh_node.seq_siv = MESH_SEQ_START_IV_UPDATE;
    mesh_node.ttl = MESH_TTL_DEFAULT;
    mesh_node.nmc_size = 30;
    mesh_node.features = mesh_node_features_t{};
    mesh_node.features.relay = MESH_FEATURE_ENABLE;
    mesh_node.features.proxy = MESH_FEATURE_ENABLE;
    mesh_node.features.flash = 1;
    /* The node application configured key tables of its own: they make way for the
     * test's sizes. */
    plt_free(mesh_node.net_key_list, RAM_TYPE_DATA_ON);
    plt_free(mesh_node.app_key_list, RAM_TYPE_DATA_ON);
    mesh_node.net_key_num = net_key_num;
    mesh_node.net_key_list = static_cast<net_key_list_t *>(
        plt_zalloc(sizeof(net_key_list_t) * net_key_num, RAM_TYPE_DATA_ON));
    mesh_node.app_key_num = app_key_num;
    mesh_node.app_key_list = static_cast<app_key_list_t *>(
        plt_zalloc(sizeof(app_key_list_t) * app_key_num, RAM_TYPE_DATA_ON));
    ASSERT_NE(mesh_node.net_key_list, nullptr);
    ASSERT_NE(mesh_node.app_key_list, nullptr);
    rpl_init(8);
    nmc_init();
    pf_device_info_cb = nullptr;
}

void BeaconTest::TearDown()
{
    beacon_deinit();
    EXPECT_EQ(beacon_timer, nullptr);
    iv_index_timer_stop();
    host_mesh::rpl_free();
    /* Keys, tables and the node application's element and model. */
    mesh_node_deinit();
    mesh_node = mesh_node_t{};
    pf_device_info_cb = nullptr;
    /* Drain what the scheduler still holds, then stop it. */
    host_rtos::run_for(sec(1));
    EXPECT_EQ(sim_app::shutdown(), "");
    EXPECT_EQ(host_rtos::timer_count(), 0u);
}

void BeaconTest::provision(uint32_t iv_index)
{
    mesh_node.node_state = PROV_NODE;
    mesh_node.unicast_addr = 0x0100;
    iv_index_set(iv_index);
    mesh_seq_clear();
    iv_index_timer_start();
    mesh_node.iv_timer_count = 0;
}

uint16_t BeaconTest::add_net_key(uint16_t global_index, const Bytes &key)
{
    uint16_t index = net_key_add(global_index, key.data());
    EXPECT_LT(index, mesh_node.net_key_num);
    return index;
}

uint16_t BeaconTest::add_frnd_key(uint16_t master_index)
{
    const Bytes p = hex("01120123450000072f");
    uint16_t index = net_key_available();
    EXPECT_LT(index, mesh_node.net_key_num);
    EXPECT_TRUE(frnd_key_update(index, master_index, p.data()));
    return index;
}

Bytes BeaconTest::dump_after(const std::string &text)
{
    const auto &records = host_log::records();
    for (size_t i = records.size(); i-- > 0;) {
        if (records[i].message.find(text) != std::string::npos)
            return i + 1 < records.size() ? records[i + 1].dump : Bytes();
    }
    return Bytes();
}

void BeaconTest::receive(const Bytes &beacon)
{
    std::unique_ptr<uint8_t[]> block(new uint8_t[beacon.empty() ? 1 : beacon.size()]());
    if (!beacon.empty())
        std::memcpy(block.get(), beacon.data(), beacon.size());
    last_block = block.get();
    last_block_size = beacon.size();
    uint8_t addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    beacon_receive(addr, 1, -40, block.get(), uint8_t(beacon.size()));
}

}  // namespace beacon_test

/* ---- the doubles ---- */

using namespace beacon_test;

extern "C" {

device_info_cb_pf pf_device_info_cb = nullptr;

bool bearer_send(bearer_pkt_type_t type, uint8_t *pdata, uint8_t len)
{
    gap_sched_task_p task =
        reinterpret_cast<gap_sched_task_p>(pdata - offsetof(gap_sched_task_t, adv_data));
    SentPdu s;
    s.at = host_rtos::now();
    s.type = uint8_t(type);
    s.pdu.assign(pdata + BEARER_ADV_HEADER_SIZE, pdata + BEARER_ADV_HEADER_SIZE + len);
    s.header_free = pdata[0] == 0 && pdata[1] == 0;
    s.retrans_count = task->retrans_count;
    s.retrans_interval = task->retrans_interval;
    doubles::sent.push_back(s);

    if (doubles::on_air) {
        pdata[0] = uint8_t(len + 1);
        pdata[1] = GAP_ADTYPE_MESH_BEACON;
        task->adv_len = uint8_t(len + BEARER_ADV_HEADER_SIZE);
        gap_sched_try(task);
    } else {
        gap_sched_task_free(pdata);
    }
    return true;
}

bool proxy_service_send(uint8_t ctx_id, proxy_pdu_type_t type, uint16_t dst, uint8_t *pvalue,
                        uint16_t len)
{
    doubles::proxy.push_back(ProxySend{ctx_id, uint8_t(type), dst, Bytes(pvalue, pvalue + len)});
    return doubles::proxy_accepts;
}

bool pb_adv_link_check(void)
{
    return doubles::pb_adv_link_open;
}

bool trans_send_check(void)
{
    doubles::journal.push_back("trans_check");
    return doubles::trans_busy;
}

void fn_handle_iv_index_update(void)
{
    doubles::journal.push_back("fn_iv");
}

void fn_frnd_key_refresh(uint16_t master_key_index)
{
    doubles::journal.push_back("fn_kr:" + std::to_string(master_key_index));
}

void lpn_frnd_key_refresh(uint16_t master_key_index)
{
    doubles::journal.push_back("lpn_kr:" + std::to_string(master_key_index));
}

}  // extern "C"
