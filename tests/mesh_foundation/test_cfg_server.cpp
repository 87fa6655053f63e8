/*
 * Configuration Server: a table over every Configuration message (valid, short, long,
 * prohibited value, unknown index, invalid address) with the status it answers, the
 * state it leaves and what it stores; then Composition Data, Node Reset, the TTL of the
 * answer and the requests the server must not take.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "foundation_fixture.h"
#include "mesh_node.h"
#include "mesh_security.h"
#include "platform_misc.h"
#include "sim_node_app.h"

namespace fnd {
namespace {

using F = FoundationTest;
using Fn = std::function<void(F &)>;

uint32_t sim_app_model()
{
    return sim_app::SIM_MODEL_ID;
}

const std::string K1 = "11111111111111111111111111111111";
const std::string K2 = "22222222222222222222222222222222";
const std::string KNET = "7dd7364cd842ad18c17c2b820c84c3d6";
const std::string KAPP = "63964771734fbd76e3b40519d1d94a48";
const std::string L = "0073e7e4d8b9440faf8415df4c56c0e1";

struct Case {
    const char *name;
    Fn setup;                                /* state before the request (may be empty) */
    std::string req;                         /* opcode and parameters */
    std::string reply;                       /* "": ignored, nothing sent */
    std::set<flash_params_type_t> stored;    /* item types stored */
    Fn check;                                /* empty: nothing may change */
};

/* ---- setups ---- */
void bind_a(F &t) { mesh_model_bind_one(&t.a_, 0, true); }
void bind_v(F &t) { mesh_model_bind_one(&t.v_, 0, true); }
void proxy_off(F &) { mesh_node.features.proxy = MESH_FEATURE_DISABLE; }
void add_net1(F &) { ASSERT_EQ(net_key_add(1, kKey1), 1); }
void update_net0(F &) { ASSERT_TRUE(net_key_update(0, 0, kKey1)); }
void pub_a(F &t)
{
    bind_a(t);
    mesh_model_pub_params_t p{};
    p.pub_addr = 0xC001;
    p.pub_ttl = 5;
    p.pub_retrans_info.count = 1;
    p.pub_retrans_info.steps = 1;
    mesh_model_pub_params_set(t.model_a(), p);
}
void sub_a(F &t, std::initializer_list<uint16_t> addrs)
{
    for (uint16_t a : addrs)
        ASSERT_TRUE(mesh_model_sub(t.model_a(), a));
}
uint16_t va_sub_a(F &t)
{
    uint16_t idx = vir_addr_add(kLabel);
    EXPECT_LT(idx, mesh_node.vir_addr_num);
    EXPECT_TRUE(mesh_model_sub(t.model_a(), uint16_t(0x8000 | idx)));
    return idx;
}
void fill_vir(F &)
{
    ASSERT_LT(vir_addr_add(kKey1), mesh_node.vir_addr_num);
    ASSERT_LT(vir_addr_add(kKey2), mesh_node.vir_addr_num);
}

std::vector<uint16_t> subs(mesh_model_t *m)
{
    std::vector<uint16_t> out;
    for (auto *e = static_cast<mesh_addr_member_t *>(static_cast<void *>(m->sub_queue.pfirst));
         e != nullptr; e = e->pnext)
        out.push_back(e->mesh_addr);
    return out;
}
bool bound(mesh_model_info_t &m, uint16_t app) { return plt_bit_pool_get(m.pmodel->app_key_binding, app); }
const uint8_t *net_slot(uint16_t local, int loop) { return mesh_node.net_key_list[local].pnet_key[loop]->net_key; }
const uint8_t *app_slot(uint16_t local, int loop) { return mesh_node.app_key_list[local].papp_key[loop]->app_key; }

constexpr flash_params_type_t FEAT = MESH_FLASH_PARAMS_FEATURES;
constexpr flash_params_type_t TTL = MESH_FLASH_PARAMS_TTL;
constexpr flash_params_type_t NWK = MESH_FLASH_PARAMS_NWK_TX_PARAMS;
constexpr flash_params_type_t NET = MESH_FLASH_PARAMS_NET_KEY;
constexpr flash_params_type_t APP = MESH_FLASH_PARAMS_APP_KEY;
constexpr flash_params_type_t VIR = MESH_FLASH_PARAMS_VIR_ADDR;
constexpr flash_params_type_t PUB = MESH_FLASH_PARAMS_MODEL_PUB_PARAMS;
constexpr flash_params_type_t BIND = MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING;
constexpr flash_params_type_t SUB = MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR;
constexpr flash_params_type_t HB = MESH_FLASH_PARAMS_HB_PARAMS;

const Fn none;
const std::string kNoPub = "0000 0000 00 00 00"; /* publication fields of an unknown model */
const std::string kRegPub = "0000 0000 07 00 00"; /* a registered model's unset publication */

const std::vector<Case> kCases = {
    /* ---- Beacon ---- */
    {"beacon_get", none, "8009", "800b00", {}, none},
    {"beacon_set", none, "800a01", "800b01", {FEAT}, [](F &) { EXPECT_EQ(mesh_node.features.snb, 1u); }},
    {"beacon_set_prohibited", none, "800a02", "", {}, none},
    {"beacon_set_short", none, "800a", "", {}, none},
    {"beacon_set_long", none, "800a0100", "", {}, none},
    {"beacon_get_long", none, "800900", "", {}, none},
    /* ---- Default TTL ---- */
    {"ttl_get", none, "800c", "800e07", {}, none},
    {"ttl_set", none, "800d10", "800e10", {TTL}, [](F &) { EXPECT_EQ(mesh_node.ttl, 0x10); }},
    {"ttl_set_0", none, "800d00", "800e00", {TTL}, [](F &) { EXPECT_EQ(mesh_node.ttl, 0); }},
    {"ttl_set_1_prohibited", none, "800d01", "", {}, none},
    {"ttl_set_80_prohibited", none, "800d80", "", {}, none},
    {"ttl_set_long", none, "800d1000", "", {}, none},
    /* ---- GATT Proxy ---- */
    {"proxy_get_unsupported", none, "8012", "801402", {}, none},
    {"proxy_set_unsupported", none, "801301", "801402", {}, none},
    {"proxy_set", proxy_off, "801301", "801401", {FEAT}, [](F &) { EXPECT_EQ(mesh_node.features.proxy, 1u); }},
    {"proxy_set_prohibited", proxy_off, "801302", "", {}, none},
    /* ---- Friend ---- */
    {"friend_get_unsupported", none, "800f", "801102", {}, none},
    {"friend_set_unsupported", none, "801001", "801102", {}, none},
    {"friend_set_off", [](F &) { mesh_node.features.fn = 1; }, "801000", "801100", {FEAT},
     [](F &) { EXPECT_EQ(mesh_node.features.fn, 0u); }},
    {"friend_set_short", none, "8010", "", {}, none},
    /* ---- Relay ---- */
    {"relay_get", none, "8026", "80280000", {}, none},
    {"relay_set", none, "8027012a", "8028012a", {FEAT, NWK},
     [](F &) {
         EXPECT_EQ(mesh_node.features.relay, 1u);
         EXPECT_EQ(mesh_node.relay_retrans_count, 2);
         EXPECT_EQ(mesh_node.relay_retrans_steps, 5);
     }},
    {"relay_set_prohibited", none, "8027022a", "", {}, none},
    {"relay_set_short", none, "802701", "", {}, none},
    {"relay_set_unsupported", [](F &) { mesh_node.features.relay = 2; }, "8027012a", "80280200", {}, none},
    /* ---- Network Transmit ---- */
    {"net_transmit_get", none, "8023", "802500", {}, none},
    {"net_transmit_set", none, "80243b", "80253b", {NWK},
     [](F &) {
         EXPECT_EQ(mesh_node.net_trans_count, 3);
         EXPECT_EQ(mesh_node.net_trans_steps, 7);
     }},
    {"net_transmit_set_short", none, "8024", "", {}, none},
    /* ---- Composition Data ---- */
    {"compo_get_short", none, "8008", "", {}, none},
    /* ---- NetKey ---- */
    {"netkey_add", none, "8040 0100" + K1, "8044 00 0100", {NET},
     [](F &) {
         uint16_t l = net_key_index_from_global(1);
         ASSERT_LT(l, mesh_node.net_key_num);
         EXPECT_EQ(0, std::memcmp(net_slot(l, 0), kKey1, 16));
     }},
    {"netkey_add_repeated", none, "8040 0000" + KNET, "8044 00 0000", {}, none},
    {"netkey_add_other_key", none, "8040 0000" + K1, "8044 06 0000", {}, none},
    {"netkey_add_full", add_net1, "8040 0200" + K2, "8044 05 0200", {}, none},
    {"netkey_add_index_rfu", none, "8040 0010" + K1, "", {}, none},
    {"netkey_add_short", none, "8040 0100" + K1.substr(2), "", {}, none},
    {"netkey_add_long", none, "8040 0100" + K1 + "00", "", {}, none},
    {"netkey_update", none, "8045 0000" + K1, "8044 00 0000", {NET},
     [](F &) {
         EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_UPDATE1);
         EXPECT_EQ(0, std::memcmp(net_slot(0, 1), kKey1, 16));
     }},
    {"netkey_update_same_key", none, "8045 0000" + KNET, "8044 06 0000", {}, none},
    {"netkey_update_unknown", none, "8045 0500" + K1, "8044 04 0500", {}, none},
    {"netkey_update_repeated", update_net0, "8045 0000" + K1, "8044 00 0000", {}, none},
    {"netkey_update_third_key", update_net0, "8045 0000" + K2, "8044 0b 0000", {}, none},
    {"netkey_update_phase2", [](F &t) { update_net0(t); mesh_key_refresh(1, 0); }, "8045 0000" + K1,
     "8044 0b 0000", {}, none},
    {"netkey_update_short", none, "8045 0000" + K1.substr(2), "", {}, none},
    {"netkey_delete_own_subnet", none, "8041 0000", "8044 0c 0000", {}, none},
    {"netkey_delete",
     [](F &t) {
         add_net1(t);
         ASSERT_EQ(app_key_add(1, 1, kKey2), 1);
         mesh_model_bind_one(&t.a_, 1, true);
         mesh_model_pub_params_t p{};
         p.pub_addr = 0xC001;
         p.pub_key_info.app_key_index = 1;
         mesh_model_pub_params_set(t.model_a(), p);
     },
     "8041 0100", "8044 00 0100", {APP, BIND, PUB, NET},
     [](F &t) {
         EXPECT_EQ(net_key_index_from_global(1), mesh_node.net_key_num);
         EXPECT_EQ(app_key_index_from_global(1), mesh_node.app_key_num);
         EXPECT_FALSE(bound(t.a_, 1));
         EXPECT_EQ(t.model_a()->pub_params.pub_addr, 0);
         EXPECT_LT(app_key_index_from_global(0), mesh_node.app_key_num) << "other subnet kept";
     }},
    {"netkey_delete_unknown", none, "8041 0700", "8044 00 0700", {}, none},
    {"netkey_delete_short", none, "804100", "", {}, none},
    {"netkey_get", none, "8042", "8043 0000", {}, none},
    {"netkey_get_two", add_net1, "8042", "8043 001000", {}, none},
    {"netkey_get_long", none, "804200", "", {}, none},
    /* ---- AppKey ---- */
    {"appkey_add", none, "00 001000" + K2, "8003 00 001000", {APP},
     [](F &) {
         uint16_t l = app_key_index_from_global(1);
         ASSERT_LT(l, mesh_node.app_key_num);
         EXPECT_EQ(mesh_node.app_key_list[l].net_key_binding, 0);
         EXPECT_EQ(0, std::memcmp(app_slot(l, 0), kKey2, 16));
     }},
    {"appkey_add_repeated", none, "00 000000" + KAPP, "8003 00 000000", {}, none},
    {"appkey_add_other_key", none, "00 000000" + K2, "8003 06 000000", {}, none},
    {"appkey_add_unknown_net", none, "00 051000" + K2, "8003 04 051000", {}, none},
    {"appkey_add_other_subnet", add_net1, "00 010000" + K2, "8003 04 010000", {}, none},
    {"appkey_add_full", [](F &) { ASSERT_EQ(app_key_add(0, 1, kKey1), 1); }, "00 002000" + K2,
     "8003 05 002000", {}, none},
    {"appkey_add_short", none, "00 001000" + K2.substr(2), "", {}, none},
    {"appkey_add_long", none, "00 001000" + K2 + "00", "", {}, none},
    {"appkey_update_normal_phase", none, "01 000000" + K2, "8003 0b 000000", {}, none},
    {"appkey_update", update_net0, "01 000000" + K2, "8003 00 000000", {APP},
     [](F &) {
         EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_UPDATE1);
         EXPECT_EQ(0, std::memcmp(app_slot(0, 1), kKey2, 16));
     }},
    {"appkey_update_unknown_app", update_net0, "01 003000" + K2, "8003 03 003000", {}, none},
    {"appkey_update_wrong_subnet", add_net1, "01 010000" + K2, "8003 11 010000", {}, none},
    {"appkey_update_unknown_net", none, "01 050000" + K2, "8003 04 050000", {}, none},
    {"appkey_update_short", update_net0, "01 000000" + K2.substr(2), "", {}, none},
    {"appkey_delete", none, "8000 000000", "8003 00 000000", {BIND, APP},
     [](F &) {
         EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_INVALID);
         mesh_model_info_t *sim = mesh_model_info_get_by_model_id(0, sim_app_model());
         ASSERT_NE(sim, nullptr);
         EXPECT_FALSE(plt_bit_pool_get(sim->pmodel->app_key_binding, 0));
     }},
    {"appkey_delete_unknown", none, "8000 001000", "8003 00 001000", {}, none},
    {"appkey_delete_unknown_net", none, "8000 050000", "8003 04 050000", {}, none},
    {"appkey_delete_wrong_subnet", add_net1, "8000 010000", "8003 11 010000", {}, none},
    {"appkey_delete_long", none, "8000 00000000", "", {}, none},
    {"appkey_get", none, "8001 0000", "8002 00 0000 0000", {}, none},
    {"appkey_get_unknown_net", none, "8001 0500", "8002 04 0500", {}, none},
    {"appkey_get_short", none, "800100", "", {}, none},
    /* ---- Model App Bind / Unbind / Get ---- */
    {"bind", none, "803d 0101 0000 0010", "803e 00 0101 0000 0010", {BIND},
     [](F &t) { EXPECT_TRUE(bound(t.a_, 0)); }},
    {"bind_vendor", none, "803d 0101 0000 5d000200", "803e 00 0101 0000 5d000200", {BIND},
     [](F &t) { EXPECT_TRUE(bound(t.v_, 0)); }},
    {"bind_unknown_element", none, "803d 0501 0000 0010", "803e 01 0501 0000 0010", {}, none},
    {"bind_group_address", none, "803d 01c0 0000 0010", "803e 01 01c0 0000 0010", {}, none},
    {"bind_unknown_model", none, "803d 0101 0000 3412", "803e 02 0101 0000 3412", {}, none},
    {"bind_unknown_appkey", none, "803d 0101 0100 0010", "803e 03 0101 0100 0010", {}, none},
    {"bind_cfg_server", none, "803d 0001 0000 0000", "803e 0d 0001 0000 0000", {}, none},
    {"bind_index_rfu", none, "803d 0101 0010 0010", "", {}, none},
    {"bind_three_octet_model", none, "803d 0101 0000 001000", "", {}, none},
    {"bind_repeated", bind_a, "803d 0101 0000 0010", "803e 00 0101 0000 0010", {}, none},
    {"unbind", bind_a, "803f 0101 0000 0010", "803e 00 0101 0000 0010", {BIND},
     [](F &t) { EXPECT_FALSE(bound(t.a_, 0)); }},
    {"unbind_stops_publication", pub_a, "803f 0101 0000 0010", "803e 00 0101 0000 0010", {BIND, PUB},
     [](F &t) {
         EXPECT_FALSE(bound(t.a_, 0));
         EXPECT_EQ(t.model_a()->pub_params.pub_addr, 0);
     }},
    {"unbind_unknown_appkey", none, "803f 0101 0100 0010", "803e 03 0101 0100 0010", {}, none},
    {"sig_app_get", bind_a, "804b 0101 0010", "804c 00 0101 0010 0000", {}, none},
    {"sig_app_get_none", none, "804b 0101 0010", "804c 00 0101 0010", {}, none},
    {"vendor_app_get", none, "804d 0001 5d000100", "804e 00 0001 5d000100 0000", {}, none},
    {"sig_app_get_unknown_element", none, "804b 0501 0010", "804c 01 0501 0010", {}, none},
    {"sig_app_get_unknown_model", none, "804b 0101 3412", "804c 02 0101 3412", {}, none},
    {"sig_app_get_long", none, "804b 0101 001000", "", {}, none},
    {"vendor_app_get_short", none, "804d 0001 5d00", "", {}, none},
    /* ---- Model Publication ---- */
    {"pub_set", bind_a, "03 0101 01c0 0000 05 00 09 0010", "8019 00 0101 01c0 0000 05 00 09 0010",
     {PUB},
     [](F &t) {
         const mesh_model_pub_params_t &p = t.model_a()->pub_params;
         EXPECT_EQ(p.pub_addr, 0xC001);
         EXPECT_EQ(p.pub_ttl, 5);
         EXPECT_EQ(p.pub_retrans_info.count, 1u);
         EXPECT_EQ(p.pub_retrans_info.steps, 1u);
         EXPECT_EQ(t.a_publications, 1) << "publication starts at once";
     }},
    {"pub_set_periodic_friend_default_ttl", bind_a, "03 0101 01c0 0010 ff 41 00 0010",
     "8019 00 0101 01c0 0010 ff 41 00 0010", {PUB},
     [](F &t) {
         const mesh_model_pub_params_t &p = t.model_a()->pub_params;
         EXPECT_EQ(p.pub_key_info.frnd_flag, 1u);
         EXPECT_EQ(p.pub_ttl, 0xFF);
         EXPECT_EQ(mesh_model_pub_period_get(t.model_a()), 1000u);
         EXPECT_NE(t.model_a()->pub_timer, nullptr);
     }},
    {"pub_set_virtual_by_value", [](F &t) { bind_a(t); ASSERT_EQ(vir_addr_add(kLabel), 0); },
     "03 0101 29b5 0000 05 00 00 0010", "8019 00 0101 29b5 0000 05 00 00 0010", {VIR, PUB},
     [](F &t) {
         EXPECT_EQ(t.model_a()->pub_params.pub_addr, 0x8000);
         EXPECT_EQ(mesh_node.vir_addr_list[0].count, 2);
     }},
    {"pub_set_unknown_virtual", bind_a, "03 0101 29b5 0000 05 00 00 0010",
     "8019 01 0101" + kRegPub + "0010", {}, none},
    {"pub_set_key_not_bound", none, "03 0101 01c0 0000 05 00 00 0010",
     "8019 03 0101" + kRegPub + "0010", {}, none},
    {"pub_set_unknown_key", bind_a, "03 0101 01c0 0100 05 00 00 0010",
     "8019 03 0101" + kRegPub + "0010", {}, none},
    {"pub_set_unknown_element", none, "03 0501 01c0 0000 05 00 00 0010",
     "8019 01 0501" + kNoPub + "0010", {}, none},
    {"pub_set_unknown_model", none, "03 0101 01c0 0000 05 00 00 3412",
     "8019 02 0101" + kNoPub + "3412", {}, none},
    {"pub_set_cfg_server", none, "03 0001 01c0 0000 05 00 00 0000",
     "8019 07 0001" + kRegPub + "0000", {}, none},
    {"pub_set_period_without_callback", bind_v, "03 0101 01c0 0000 05 41 00 5d000200",
     "8019 07 0101" + kRegPub + "5d000200", {}, none},
    {"pub_set_ttl_prohibited", bind_a, "03 0101 01c0 0000 80 00 00 0010", "", {}, none},
    {"pub_set_short", bind_a, "03 0101 01c0 0000 05 00 00 00", "", {}, none},
    {"pub_set_long", bind_a, "03 0101 01c0 0000 05 00 00 0010 00", "", {}, none},
    {"pub_set_off", pub_a, "03 0101 0000 0000 00 00 00 0010", "8019 00 0101 0000 0000 00 00 00 0010",
     {PUB},
     [](F &t) {
         const mesh_model_pub_params_t &p = t.model_a()->pub_params;
         EXPECT_EQ(p.pub_addr, 0);
         EXPECT_EQ(p.pub_ttl, 0);
         EXPECT_EQ(p.pub_retrans_info.count, 0u);
         EXPECT_EQ(t.model_a()->pub_timer, nullptr);
     }},
    {"pub_va_set", bind_a, "801a 0101" + L + "0000 05 00 00 0010",
     "8019 00 0101 29b5 0000 05 00 00 0010", {VIR, PUB},
     [](F &t) {
         uint16_t idx = vir_addr_get_index(kLabel);
         ASSERT_LT(idx, mesh_node.vir_addr_num);
         EXPECT_EQ(t.model_a()->pub_params.pub_addr, 0x8000 | idx);
         EXPECT_EQ(mesh_node.vir_addr_list[idx].count, 1);
     }},
    {"pub_va_set_table_full", [](F &t) { bind_a(t); fill_vir(t); }, "801a 0101" + L + "0000 05 00 00 0010",
     "8019 05 0101" + kRegPub + "0010", {}, none},
    {"pub_va_set_long", bind_a, "801a 0101" + L + "0000 05 00 00 0010 00", "", {}, none},
    {"pub_va_set_replaces_virtual", [](F &t) {
         bind_a(t);
         uint16_t idx = vir_addr_add(kKey1);
         mesh_model_pub_params_t p{};
         p.pub_addr = uint16_t(0x8000 | idx);
         mesh_model_pub_params_set(t.model_a(), p);
     },
     "801a 0101" + L + "0000 05 00 00 0010", "8019 00 0101 29b5 0000 05 00 00 0010", {VIR, PUB},
     [](F &) {
         EXPECT_EQ(vir_addr_get_index(kKey1), mesh_node.vir_addr_num) << "old label released";
     }},
    {"pub_get", pub_a, "8018 0101 0010", "8019 00 0101 01c0 0000 05 00 09 0010", {}, none},
    {"pub_get_unknown_element", none, "8018 0501 0010", "8019 01 0501" + kNoPub + "0010", {}, none},
    {"pub_get_cfg_server", none, "8018 0001 0000", "8019 07 0001" + kNoPub + "0000", {}, none},
    {"pub_get_short", none, "8018 0101 00", "", {}, none},
    /* ---- Model Subscription ---- */
    {"sub_add", none, "801b 0101 01c0 0010", "801f 00 0101 01c0 0010", {SUB},
     [](F &t) { EXPECT_EQ(subs(t.model_a()), std::vector<uint16_t>{0xC001}); }},
    {"sub_add_vendor", none, "801b 0101 01c0 5d000200", "801f 00 0101 01c0 5d000200", {SUB},
     [](F &t) { EXPECT_EQ(subs(t.model_v()), std::vector<uint16_t>{0xC001}); }},
    {"sub_add_unicast", none, "801b 0101 0500 0010", "801f 01 0101 0500 0010", {}, none},
    {"sub_add_all_nodes", none, "801b 0101 ffff 0010", "801f 01 0101 ffff 0010", {}, none},
    {"sub_add_virtual_value", none, "801b 0101 2381 0010", "801f 01 0101 2381 0010", {}, none},
    {"sub_add_unknown_element", none, "801b 0501 01c0 0010", "801f 01 0501 01c0 0010", {}, none},
    {"sub_add_unknown_model", none, "801b 0101 01c0 3412", "801f 02 0101 01c0 3412", {}, none},
    {"sub_add_cfg_server", none, "801b 0001 01c0 0000", "801f 08 0001 01c0 0000", {}, none},
    {"sub_add_repeated", [](F &t) { sub_a(t, {0xC001}); }, "801b 0101 01c0 0010",
     "801f 00 0101 01c0 0010", {}, none},
    {"sub_add_full", [](F &t) { sub_a(t, {0xC001, 0xC002, 0xC003, 0xC004}); }, "801b 0101 05c0 0010",
     "801f 05 0101 05c0 0010", {}, none},
    {"sub_add_short", none, "801b 0101 01c0 00", "", {}, none},
    {"sub_delete", [](F &t) { sub_a(t, {0xC001, 0xC002}); }, "801c 0101 01c0 0010",
     "801f 00 0101 01c0 0010", {SUB},
     [](F &t) { EXPECT_EQ(subs(t.model_a()), std::vector<uint16_t>{0xC002}); }},
    {"sub_delete_absent", none, "801c 0101 01c0 0010", "801f 00 0101 01c0 0010", {}, none},
    {"sub_delete_unknown_model", none, "801c 0101 01c0 3412", "801f 02 0101 01c0 3412", {}, none},
    {"sub_overwrite", [](F &t) { sub_a(t, {0xC001, 0xC002}); }, "801e 0101 03c0 0010",
     "801f 00 0101 03c0 0010", {SUB},
     [](F &t) { EXPECT_EQ(subs(t.model_a()), std::vector<uint16_t>{0xC003}); }},
    {"sub_overwrite_unicast", [](F &t) { sub_a(t, {0xC001}); }, "801e 0101 0300 0010",
     "801f 01 0101 0300 0010", {}, none},
    {"sub_delete_all", [](F &t) { sub_a(t, {0xC001}); va_sub_a(t); }, "801d 0101 0010",
     "801f 00 0101 0000 0010", {VIR, SUB},
     [](F &t) {
         EXPECT_TRUE(subs(t.model_a()).empty());
         EXPECT_EQ(vir_addr_get_index(kLabel), mesh_node.vir_addr_num) << "label released";
     }},
    {"sub_delete_all_long", none, "801d 0101 0010 00", "", {}, none},
    {"sub_va_add", none, "8020 0101" + L + "0010", "801f 00 0101 29b5 0010", {VIR, SUB},
     [](F &t) {
         uint16_t idx = vir_addr_get_index(kLabel);
         ASSERT_LT(idx, mesh_node.vir_addr_num);
         EXPECT_EQ(subs(t.model_a()), std::vector<uint16_t>{uint16_t(0x8000 | idx)});
         EXPECT_EQ(mesh_node.vir_addr_list[idx].count, 1);
     }},
    {"sub_va_add_repeated", [](F &t) { va_sub_a(t); }, "8020 0101" + L + "0010",
     "801f 00 0101 29b5 0010", {}, none},
    {"sub_va_add_table_full", fill_vir, "8020 0101" + L + "0010", "801f 05 0101 29b5 0010", {}, none},
    {"sub_va_add_list_full", [](F &t) { sub_a(t, {0xC001, 0xC002, 0xC003, 0xC004}); },
     "8020 0101" + L + "0010", "801f 05 0101 29b5 0010", {VIR}, [](F &) {
         EXPECT_EQ(vir_addr_get_index(kLabel), mesh_node.vir_addr_num) << "label not kept";
     }},
    {"sub_va_add_cfg_server", none, "8020 0001" + L + "0000", "801f 08 0001 29b5 0000", {}, none},
    {"sub_va_add_short", none, "8020 0101" + L.substr(2) + "0010", "", {}, none},
    {"sub_va_delete", [](F &t) { va_sub_a(t); }, "8021 0101" + L + "0010", "801f 00 0101 29b5 0010",
     {VIR, SUB},
     [](F &t) {
         EXPECT_TRUE(subs(t.model_a()).empty());
         EXPECT_EQ(vir_addr_get_index(kLabel), mesh_node.vir_addr_num);
     }},
    {"sub_va_delete_absent", none, "8021 0101" + L + "0010", "801f 00 0101 29b5 0010", {}, none},
    {"sub_va_overwrite", [](F &t) { sub_a(t, {0xC001}); }, "8022 0101" + L + "0010",
     "801f 00 0101 29b5 0010", {VIR, SUB},
     [](F &t) {
         uint16_t idx = vir_addr_get_index(kLabel);
         ASSERT_LT(idx, mesh_node.vir_addr_num);
         EXPECT_EQ(subs(t.model_a()), std::vector<uint16_t>{uint16_t(0x8000 | idx)});
         EXPECT_EQ(mesh_node.vir_addr_list[idx].count, 1);
     }},
    {"sub_va_overwrite_same_label", [](F &t) { va_sub_a(t); }, "8022 0101" + L + "0010",
     "801f 00 0101 29b5 0010", {VIR, SUB},
     [](F &t) {
         uint16_t idx = vir_addr_get_index(kLabel);
         ASSERT_LT(idx, mesh_node.vir_addr_num);
         EXPECT_EQ(subs(t.model_a()), std::vector<uint16_t>{uint16_t(0x8000 | idx)});
         EXPECT_EQ(mesh_node.vir_addr_list[idx].count, 1);
     }},
    {"sig_sub_get", [](F &t) { sub_a(t, {0xC001}); }, "8029 0101 0010", "802a 00 0101 0010 01c0", {}, none},
    {"sig_sub_get_virtual", [](F &t) { va_sub_a(t); }, "8029 0101 0010", "802a 00 0101 0010 29b5", {}, none},
    {"vendor_sub_get", none, "802b 0101 5d000200", "802c 00 0101 5d000200", {}, none},
    {"sig_sub_get_cfg_server", none, "8029 0001 0000", "802a 08 0001 0000", {}, none},
    {"sig_sub_get_unknown_element", none, "8029 0501 0010", "802a 01 0501 0010", {}, none},
    {"vendor_sub_get_short", none, "802b 0101 5d0002", "", {}, none},
    /* ---- Node Identity ---- */
    {"identity_get_unsupported", none, "8046 0000", "8048 00 0000 02", {}, none},
    {"identity_set_unsupported", none, "8047 0000 01", "8048 00 0000 02", {}, none},
    {"identity_set", proxy_off, "8047 0000 01", "8048 00 0000 01", {NET},
     [](F &) { EXPECT_EQ(mesh_node.net_key_list[0].identity, 1); }},
    {"identity_get_unknown", none, "8046 0500", "8048 04 0500 00", {}, none},
    {"identity_set_prohibited", proxy_off, "8047 0000 02", "", {}, none},
    {"identity_get_index_rfu", none, "8046 0010", "", {}, none},
    /* ---- Key Refresh Phase ---- */
    {"kr_get", none, "8015 0000", "8017 00 0000 00", {}, none},
    {"kr_get_phase1", update_net0, "8015 0000", "8017 00 0000 01", {}, none},
    {"kr_get_unknown", none, "8015 0500", "8017 04 0500 00", {}, none},
    {"kr_set_3_normal", none, "8016 0000 03", "8017 00 0000 00", {}, none},
    {"kr_set_2_normal", none, "8016 0000 02", "8017 0b 0000 00", {}, none},
    {"kr_set_2_phase1", [](F &t) { update_net0(t); ASSERT_TRUE(app_key_update(0, 0, 0, kKey2)); },
     "8016 0000 02", "8017 00 0000 02", {NET, APP},
     [](F &) {
         EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_REFRESH1);
         EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_REFRESH1);
     }},
    {"kr_set_3_phase1", update_net0, "8016 0000 03", "8017 00 0000 00", {NET, APP},
     [](F &) {
         EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_NORMAL2);
         EXPECT_EQ(0, std::memcmp(net_slot(0, 1), kKey1, 16));
         EXPECT_EQ(mesh_node.net_key_list[0].pnet_key[0], nullptr);
     }},
    {"kr_set_3_phase2", [](F &t) { update_net0(t); mesh_key_refresh(1, 0); }, "8016 0000 03",
     "8017 00 0000 00", {NET, APP},
     [](F &) { EXPECT_EQ(mesh_node.net_key_list[0].key_state, MESH_KEY_STATE_NORMAL2); }},
    {"kr_set_2_phase2", [](F &t) { update_net0(t); mesh_key_refresh(1, 0); }, "8016 0000 02",
     "8017 00 0000 02", {}, none},
    {"kr_set_prohibited", update_net0, "8016 0000 01", "", {}, none},
    {"kr_set_unknown", none, "8016 0500 02", "8017 04 0500 00", {}, none},
    {"kr_set_short", none, "8016 0000", "", {}, none},
    /* ---- Heartbeat Publication ---- */
    {"hb_pub_get", none, "8038", "06 00 0000 00 00 00 0000 0000", {}, none},
    {"hb_pub_set", none, "8039 0100 02 03 05 0100 0000", "06 00 0100 02 03 05 0100 0000", {HB},
     [](F &) {
         hb_pub_t p;
         hb_pub_get(&p);
         EXPECT_EQ(p.dst, 0x0001);
         EXPECT_EQ(p.period_log, 3);
         EXPECT_EQ(p.ttl, 5);
     }},
    {"hb_pub_set_virtual_dst", none, "8039 0180 02 03 05 0100 0000", "06 01 0000 00 00 00 0000 0000", {}, none},
    {"hb_pub_set_count_log", none, "8039 0100 12 03 05 0100 0000", "06 0f 0000 00 00 00 0000 0000", {}, none},
    {"hb_pub_set_period_log", none, "8039 0100 02 12 05 0100 0000", "06 0f 0000 00 00 00 0000 0000", {}, none},
    {"hb_pub_set_unknown_net", none, "8039 0100 02 03 05 0100 0500", "06 04 0000 00 00 00 0000 0000", {}, none},
    {"hb_pub_set_ttl_prohibited", none, "8039 0100 02 03 80 0100 0000", "", {}, none},
    {"hb_pub_set_index_rfu", none, "8039 0100 02 03 05 0100 0010", "", {}, none},
    {"hb_pub_set_short", none, "8039 0100 02 03 05 0100 00", "", {}, none},
    {"hb_pub_set_off",
     [](F &) {
         hb_pub_t p{0x0001, 2, 3, 5, 1, 0};
         ASSERT_TRUE(hb_pub_set(&p));
     },
     "8039 0000 02 03 05 0100 0000", "06 00 0000 00 00 00 0000 0000", {HB},
     [](F &) {
         hb_pub_t p;
         hb_pub_get(&p);
         EXPECT_EQ(p.dst, 0);
     }},
    {"hb_pub_get_long", none, "803800", "", {}, none},
    /* ---- Heartbeat Subscription ---- */
    {"hb_sub_get", none, "803a", "803c 00 0000 0000 00 00 00 00", {}, none},
    {"hb_sub_set", none, "803b 0500 0001 04", "803c 00 0500 0001 04 00 00 00", {},
     [](F &) { EXPECT_TRUE(hb_receive_filter(0x0005, 0x0100)); }},
    {"hb_sub_set_group", none, "803b 0500 01c0 04", "803c 00 0500 01c0 04 00 00 00", {},
     [](F &) { EXPECT_TRUE(hb_receive_filter(0x0005, 0xC001)); }},
    {"hb_sub_set_other_unicast", none, "803b 0500 0002 04", "803c 01 0000 0000 00 00 00 00", {}, none},
    {"hb_sub_set_group_src", none, "803b 01c0 0001 04", "803c 01 0000 0000 00 00 00 00", {}, none},
    {"hb_sub_set_period_prohibited", none, "803b 0500 0001 12", "", {}, none},
    {"hb_sub_set_long", none, "803b 0500 0001 04 00", "", {}, none},
    /* ---- Low Power Node PollTimeout ---- */
    {"lpn_poll_timeout", none, "802d 0500", "802e 0500 000000", {}, none},
    {"lpn_poll_timeout_group", none, "802d 01c0", "", {}, none},
    {"lpn_poll_timeout_short", none, "802d 05", "", {}, none},
    /* ---- other ---- */
    {"node_reset_long", none, "804900", "", {}, none},
    {"status_opcode_is_no_request", none, "800b01", "", {}, none},
};

class CfgTable : public FoundationTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CfgTable, StatusStateAndStorage)
{
    const Case &c = kCases[GetParam()];
    if (c.setup)
        c.setup(*this);
    ASSERT_FALSE(HasFatalFailure());
    clear_stores();
    std::string before = fingerprint();
    Bytes reply = request(hex(c.req));
    EXPECT_EQ(to_hex(reply), to_hex(hex(c.reply)));
    std::vector<flash_params_type_t> st = stores();
    EXPECT_EQ(std::set<flash_params_type_t>(st.begin(), st.end()), c.stored);
    if (c.check)
        c.check(*this);
    else
        EXPECT_EQ(fingerprint(), before) << "nothing may change";
}

INSTANTIATE_TEST_SUITE_P(Messages, CfgTable, ::testing::Range<size_t>(0, kCases.size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(kCases[info.param].name);
                         });

/* ---- beyond the table ---- */

TEST_F(FoundationTest, SampleLabelHashesToItsVirtualAddress)
{
    EXPECT_EQ(vir_addr_gen(kLabel), 0xB529);
}

TEST_F(FoundationTest, CompositionDataPage0IsTheNodeCores)
{
    Bytes expect = hex("02 00");
    expect.insert(expect.end(), mesh_node.compo_data[0],
                  mesh_node.compo_data[0] + mesh_node.compo_data_size[0]);
    EXPECT_EQ(to_hex(request(hex("8008 00"))), to_hex(expect));
    /* CID 0x005D, PID 0x0102, VID 0x0304, then the primary element at octet 10 holding
     * the configuration server, the health server and the simulator's vendor model. */
    EXPECT_EQ(to_hex(Bytes(expect.begin() + 2, expect.begin() + 8)), "5d0002010403");
    EXPECT_EQ(to_hex(Bytes(expect.begin() + 12, expect.begin() + 16)), "00000201");
    /* Any other page is answered with page 0. */
    EXPECT_EQ(to_hex(request(hex("8008 05"))), to_hex(expect));
}

TEST_F(FoundationTest, AnswerTtlFollowsTheRequest)
{
    ASSERT_FALSE(request(hex("8009"), 5).empty());
    EXPECT_EQ(sent.back().msg.ttl, mesh_node.ttl);
    ASSERT_FALSE(request(hex("8009"), 0).empty());
    EXPECT_EQ(sent.back().msg.ttl, 0) << "a neighbour's request with TTL 0 gets TTL 0";
}

TEST_F(FoundationTest, OnlyDeviceKeyRequestsToThePrimaryElementAreTaken)
{
    std::string before = fingerprint();
    sent.clear();
    deliver(hex("800a01"), kClient, kPrimary, true);        /* application key */
    deliver(hex("800a01"), kClient, kElement1, false);      /* second element */
    deliver(hex("800a01"), kClient, 0xFFFF, false);         /* all nodes */
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(FoundationTest, RequestOnFriendshipCredentialsCannotRemoveTheirMaster)
{
    /* Friendship credentials of subnet 0 on entry 1: a request that came on them came
     * on subnet 0. */
    const uint8_t p[9] = {0x01, 0x12, 0x01, 0x23, 0x45, 0x00, 0x00, 0x07, 0x2f};
    ASSERT_TRUE(frnd_key_update(1, 0, p));
    EXPECT_EQ(to_hex(request(hex("8041 0000"), 5, 1)), "80440c0000");
    EXPECT_LT(net_key_index_from_global(0), mesh_node.net_key_num);
}

TEST_F(FoundationTest, NetKeyListLeavesOutFriendshipCredentials)
{
    const uint8_t p[9] = {0x01, 0x12, 0x01, 0x23, 0x45, 0x00, 0x00, 0x07, 0x2f};
    ASSERT_TRUE(frnd_key_update(1, 0, p));
    EXPECT_EQ(to_hex(request(hex("8042"))), "80430000");
}

TEST_F(FoundationTest, NodeResetAnswersThenLeavesAnUnprovisionedNodeWithNothingStored)
{
    /* Some configuration first, all of it stored. */
    ASSERT_EQ(to_hex(request(hex("8027012a"))), "8028012a");
    ASSERT_EQ(to_hex(request(hex("8020 0101" + L + "0010"))), "801f000101" "29b5" "0010");
    ASSERT_EQ(to_hex(request(hex("803d 0101 0000 0010"))), "803e00010100000010");
    hb_pub_t hb{0x0001, 0xFF, 2, 5, 0, 0};
    ASSERT_TRUE(hb_pub_set(&hb));
    ASSERT_FALSE(host_mesh::flash_image().empty());
    std::vector<cfg_server_evt_t> events;
    static std::vector<cfg_server_evt_t> *pevents;
    pevents = &events;
    cfg_server_cb_set([](cfg_server_evt_t evt, uint32_t) { pevents->push_back(evt); });

    EXPECT_EQ(to_hex(request(hex("8049"))), "804a");
    EXPECT_EQ(sent.back().msg.akf, 0);

    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
    EXPECT_EQ(mesh_node.unicast_addr, 0);
    EXPECT_EQ(net_key_valid_num(), 0);
    EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_INVALID);
    EXPECT_EQ(mesh_node.vir_addr_list[0].vir_addr, 0);
    EXPECT_TRUE(subs(model_a()).empty());
    EXPECT_FALSE(bound(a_, 0));
    EXPECT_EQ(mesh_node.features.relay, MESH_FEATURE_DISABLE) << "configured defaults back";
    EXPECT_EQ(mesh_node.relay_retrans_count, 0);
    hb_pub_t after;
    hb_pub_get(&after);
    EXPECT_EQ(after.dst, 0);
    /* Storage holds no item at all. */
    for (int type = MESH_FLASH_PARAMS_NODE_INFO; type <= MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR; ++type)
        for (uint16_t index = 0; index < 4; ++index)
            EXPECT_FALSE(host_mesh::flash_has(flash_params_type_t(type), index)) << type << "/" << index;
    EXPECT_FALSE(mesh_flash_restore()) << "a restart finds nothing";
    EXPECT_EQ(events, std::vector<cfg_server_evt_t>{CFG_SERVER_EVT_NODE_RESET});
    /* An unprovisioned node takes no Configuration request. */
    sent.clear();
    deliver(hex("8009"), kClient, 0x0000, false);
    EXPECT_TRUE(sent.empty());
}

TEST_F(FoundationTest, AcceptedChangesSurviveARestoreFromStorage)
{
    ASSERT_EQ(to_hex(request(hex("8040 0100" + K1))), "8044000100");
    ASSERT_EQ(to_hex(request(hex("00 011000" + K2))), "800300011000");
    ASSERT_EQ(to_hex(request(hex("803d 0101 0100 0010"))), "803e00010101000010");
    ASSERT_EQ(to_hex(request(hex("03 0101 02c0 0100 06 00 00 0010"))),
              "801900010102c00100060000" "0010");
    ASSERT_EQ(to_hex(request(hex("801b 0101 03c0 0010"))), "801f00010103c00010");
    ASSERT_EQ(to_hex(request(hex("800d 09"))), "800e09");
    ASSERT_EQ(to_hex(request(hex("8024 3b"))), "80253b");
    /* Wipe the node record's configuration, then load what was stored. */
    mesh_model_sub_clear(model_a());
    mesh_model_bind_one(&a_, 1, false);
    mesh_model_pub_params_t zero{};
    mesh_model_pub_params_set(model_a(), zero);
    net_key_delete(1);
    app_key_delete(1);
    mesh_node.ttl = 7;
    mesh_node.net_trans_count = 0;
    ASSERT_TRUE(mesh_flash_restore());
    EXPECT_LT(net_key_index_from_global(1), mesh_node.net_key_num);
    uint16_t app = app_key_index_from_global(1);
    ASSERT_LT(app, mesh_node.app_key_num);
    EXPECT_TRUE(bound(a_, app));
    EXPECT_EQ(model_a()->pub_params.pub_addr, 0xC002);
    EXPECT_EQ(model_a()->pub_params.pub_ttl, 6);
    EXPECT_EQ(subs(model_a()), std::vector<uint16_t>{0xC003});
    EXPECT_EQ(mesh_node.ttl, 9);
    EXPECT_EQ(mesh_node.net_trans_count, 3);
}

}  // namespace
}  // namespace fnd
