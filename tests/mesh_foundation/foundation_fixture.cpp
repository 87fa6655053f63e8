#include "foundation_fixture.h"

#include <cstdio>
#include <cstring>

#include "host_log.h"
#include "mesh_node.h"
#include "sim_node_app.h"

namespace fnd {

const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};
const uint8_t kKey1[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                           0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
const uint8_t kKey2[16] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                           0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
const uint8_t kLabel[16] = {0x00, 0x73, 0xe7, 0xe4, 0xd8, 0xb9, 0x44, 0x0f,
                            0xaf, 0x84, 0x15, 0xdf, 0x4c, 0x56, 0xc0, 0xe1};

std::vector<Tx> sent;

namespace {
int *publications = nullptr;

int32_t model_a_pub(mesh_model_info_t *info, bool retrans)
{
    (void)info;
    (void)retrans;
    if (publications != nullptr)
        ++*publications;
    return 0;
}
}  // namespace

Bytes hex(const std::string &text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const Bytes &b)
{
    std::string s;
    char buf[3];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof(buf), "%02x", v);
        s += buf;
    }
    return s;
}

void FoundationTest::SetUp()
{
    sim_app::Config cfg;
    cfg.friendship = false; /* the tables below expect a node without friendship */
    sim_app::boot(cfg);
    host_log::capture(true);
    host_rtos::run_for(host_rtos::ms(5));
    sim_app::MeshSetup m;
    m.unicast_addr = kPrimary;
    m.iv_index = 0x12345678;
    std::memcpy(m.net_key, kNetKey, 16);
    std::memcpy(m.app_key, kAppKey, 16);
    sim_app::mesh_setup(m);
    mesh_node.features.flash = 1;

    ASSERT_TRUE(health_server_reg(0, &health_, 0x005D, nullptr));
    ASSERT_TRUE(mesh_element_create(GATT_NS_DESC_FRONT));
    a_ = mesh_model_info_t{};
    a_.model_id = kModelA;
    a_.model_pub_cb = model_a_pub;
    ASSERT_TRUE(mesh_model_reg(1, &a_));
    v_ = mesh_model_info_t{};
    v_.model_id = kModelV;
    ASSERT_TRUE(mesh_model_reg(1, &v_));
    publications = &a_publications;
    compo_data_page0_header_t header = {0x005D, 0x0102, 0x0304};
    ASSERT_TRUE(compo_data_page0_gen(&header));
    cfg_server_init();
    cfg_server_cb_set(nullptr);
    sent.clear();
    clear_stores();
}

void FoundationTest::TearDown()
{
    publications = nullptr;
    cfg_server_cb_set(nullptr);
    cfg_client_cb_set(nullptr);
    health_client_cb_set(nullptr);
    EXPECT_EQ(sim_app::shutdown(), "");
    sent.clear();
}

void FoundationTest::deliver(const Bytes &payload, uint16_t src, uint16_t dst, bool akf,
                             uint8_t ttl, uint16_t net_key_index, uint16_t app_key_index)
{
    Bytes copy = payload;
    mesh_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.pbuffer = copy.data();
    msg.msg_len = static_cast<uint16_t>(copy.size());
    msg.src = src;
    msg.dst = dst;
    msg.ttl = ttl & 0x7F;
    msg.akf = akf ? 1 : 0;
    msg.net_key_index = net_key_index;
    msg.app_key_index = app_key_index;
    access_dispatch(&msg);
}

Bytes FoundationTest::request(const Bytes &payload, uint8_t ttl, uint16_t net_key_index)
{
    Bytes req = payload; /* payload may live in sent */
    sent.clear();
    deliver(req, kClient, kPrimary, false, ttl, net_key_index);
    if (sent.empty())
        return {};
    EXPECT_EQ(sent.size(), 1u) << "one answer per request";
    const Tx &t = sent.back();
    EXPECT_EQ(t.msg.dst, kClient);
    EXPECT_EQ(t.msg.src, kPrimary);
    EXPECT_EQ(t.msg.akf, 0) << "answered with the device key";
    EXPECT_EQ(t.msg.net_key_index, net_key_index) << "on the subnet the request came on";
    return t.payload;
}

std::string FoundationTest::fingerprint()
{
    std::string s;
    char buf[128];
    auto add = [&](const char *fmt, auto... v) {
        std::snprintf(buf, sizeof(buf), fmt, v...);
        s += buf;
    };
    const mesh_node_features_t &f = mesh_node.features;
    add("state %d addr %04x feat %d%d%d%d ttl %d net %d/%d relay %d/%d\n", mesh_node.node_state,
        mesh_node.unicast_addr, f.relay, f.proxy, f.fn, f.snb, mesh_node.ttl,
        mesh_node.net_trans_count, mesh_node.net_trans_steps, mesh_node.relay_retrans_count,
        mesh_node.relay_retrans_steps);
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i) {
        const net_key_list_t &e = mesh_node.net_key_list[i];
        add("net %d: st %d id %d g %04x", i, e.key_state, e.identity, e.net_key_index_g);
        for (const net_key_t *k : e.pnet_key)
            s += k ? " " + to_hex(Bytes(k->net_key, k->net_key + 16)) : std::string(" -");
        s += "\n";
    }
    for (uint16_t i = 0; i < mesh_node.app_key_num; ++i) {
        const app_key_list_t &e = mesh_node.app_key_list[i];
        add("app %d: st %d net %d g %04x", i, e.key_state, e.net_key_binding, e.app_key_index_g);
        for (const app_key_t *k : e.papp_key)
            s += k ? " " + to_hex(Bytes(k->app_key, k->app_key + 16)) : std::string(" -");
        s += "\n";
    }
    for (uint16_t i = 0; i < mesh_node.vir_addr_num; ++i)
        add("vir %d: %04x x%d\n", i, mesh_node.vir_addr_list[i].vir_addr,
            mesh_node.vir_addr_list[i].count);
    for (uint8_t n = 0; n < mesh_model_num(); ++n) {
        mesh_model_t *pm = mesh_model_get_by_index(n);
        const mesh_model_pub_params_t &p = pm->pub_params;
        add("model %08x: pub %04x k%d f%d t%d p%d/%d r%d/%d bind %02x sub", pm->pmodel_info->model_id,
            p.pub_addr, p.pub_key_info.app_key_index, p.pub_key_info.frnd_flag, p.pub_ttl,
            p.pub_period.steps, p.pub_period.resol, p.pub_retrans_info.count,
            p.pub_retrans_info.steps, pm->app_key_binding ? pm->app_key_binding[0] : 0);
        for (auto *e = static_cast<mesh_addr_member_t *>(static_cast<void *>(pm->sub_queue.pfirst));
             e != nullptr; e = e->pnext)
            add(" %04x", e->mesh_addr);
        s += "\n";
    }
    hb_pub_t pub;
    hb_pub_get(&pub);
    add("hb pub %04x %d %d %d %04x %d\n", pub.dst, pub.count_log, pub.period_log, pub.ttl,
        pub.features, pub.net_key_index);
    hb_sub_t sub;
    hb_sub_get(&sub);
    add("hb sub %04x %04x %d\n", sub.src, sub.dst, sub.period_log);
    return s;
}

std::vector<flash_params_type_t> FoundationTest::stores()
{
    std::vector<flash_params_type_t> out;
    for (const host_mesh::StoreEvent &e : host_mesh::flash_events())
        out.push_back(e.type);
    return out;
}

}  // namespace fnd

extern "C" mesh_msg_send_cause_t trans_send(mesh_msg_p pmesh_msg)
{
    const uint8_t *p = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    fnd::sent.push_back({*pmesh_msg, fnd::Bytes(p, p + pmesh_msg->msg_len)});
    return MESH_MSG_SEND_CAUSE_SUCCESS;
}
