/*
 * One node image of the two-role test: the simulator's node (sim_node_module.cpp, linked
 * beside) with a minimal advertising bearer, the mesh task's provisioning handlers, the
 * firmware's start and a provisioning application. The role (device or provisioner) is
 * whichever role library the image links; its application answers are in
 * pair_role_device.cpp or pair_role_provisioner.cpp.
 */
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "gap_scheduler.h"
#include "host_log.h"
#include "host_mesh.h"
#include "host_rtos.h"
#include "mesh_beacon.h"
#include "mesh_bearer.h"
#include "mesh_node.h"
#include "mesh_provision.h"
#include "pair_api.h"
#include "pair_role.h"
#include "provision_adv.h"
#include "provision_role_links.h"
#include "sim_node_api.h"

PairApp pair_app;

namespace {

struct Pair {
    sim_node_api_t sim{};
    const sim_host_api_t *host = nullptr;
    sim_node_config_t cfg{};
    std::string name;
    std::vector<pair_event_t> events;
    uint32_t udb_sent = 0;
    uint32_t snb_sent = 0;
};

Pair &pair()
{
    static Pair p;
    return p;
}

bool app_cb(prov_cb_type_t type, prov_cb_data_t data)
{
    pair_event_t e;
    std::memset(&e, 0, sizeof(e));
    e.type = static_cast<uint8_t>(type);
    e.at_ns = host_rtos::now();
    if (type == PROV_CB_TYPE_PB_ADV_LINK_STATE)
        e.a = static_cast<uint8_t>(data.pb_generic_cb_type);
    if (type == PROV_CB_TYPE_FAIL) {
        e.a = data.prov_fail.fail_type;
        e.b = data.prov_fail.bearer_type;
    }
    if (type == PROV_CB_TYPE_COMPLETE && data.pprov_data != nullptr)
        e.addr = data.pprov_data->unicast_address;
    pair().events.push_back(e);
    return pair_role_app(type, data);
}

void release()
{
    pb_adv_deinit();
    prov_free();
    beacon_deinit();
    mesh_node_deinit();
    std::memset(&prov_ctx, 0, sizeof(prov_ctx));
    host_mesh::rpl_free();
}

int boot(const sim_host_api_t *host, const sim_node_config_t *cfg)
{
    Pair &p = pair();
    std::memset(&prov_ctx, 0, sizeof(prov_ctx));
    std::memset(&pb_adv_ctx, 0, sizeof(pb_adv_ctx));
    std::memset(&mesh_node, 0, sizeof(mesh_node));
    pf_pb_gatt_cb = nullptr;
    p.host = host;
    p.cfg = *cfg;
    p.name = cfg->name != nullptr ? cfg->name : "";
    p.cfg.name = p.name.c_str();
    if (p.sim.start == nullptr && sim_node_bind(SIM_NODE_ABI_VERSION, &p.sim) != 0)
        return -1;
    if (p.sim.start(host, &p.cfg) != 0)
        return -1;
    host_log::capture(true);
    host_mesh::set_handler(MESH_PB_ADV_TIMEOUT,
                           [](const mesh_inner_msg_t &msg) { pb_adv_handle_timeout(msg.parm); });
    host_mesh::set_handler(MESH_PROVISIONING_TIMEOUT,
                           [](const mesh_inner_msg_t &) { prov_handle_timeout(); });
    host_mesh::set_handler(MESH_BEACON_TIMEOUT, [](const mesh_inner_msg_t &) { beacon_send(); });
    return 0;
}

size_t halt()
{
    release();
    return pair().sim.stop();
}

int configure(const pair_setup_t *setup)
{
    const bool provisioner = pair_role() == PAIR_ROLE_PROVISIONER;
    mesh_node_features_t f;
    std::memset(&f, 0, sizeof(f));
    f.role = provisioner ? MESH_ROLE_PROVISIONER : MESH_ROLE_DEVICE;
    f.relay = MESH_FEATURE_ENABLE;
    f.proxy = MESH_FEATURE_ENABLE;
    f.fn = MESH_FEATURE_UNSUPPORTED;
    f.lpn = MESH_FEATURE_UNSUPPORTED;
    f.prov = provisioner ? MESH_FEATURE_UNSUPPORTED : MESH_FEATURE_ENABLE;
    f.udb = provisioner ? 0 : 1;
    f.snb = 1;
    f.bg_scan = 1;
    f.flash = 1;
    mesh_node_cfg_t c;
    std::memset(&c, 0, sizeof(c));
    c.dev_key_num = provisioner ? 8 : 1;
    c.net_key_num = 2;
    c.app_key_num = 2;
    c.vir_addr_num = 1;
    c.rpl_num = 8;
    c.sub_addr_num = 2;
    c.proxy_num = 2;
    /* The image's own configuration replaces the simulator node's default one. */
    mesh_node_deinit();
    if (!mesh_node_cfg(f, &c))
        return -1;
    for (uint8_t i = 0; i < setup->elements; ++i)
        if (!mesh_element_create(GATT_NS_DESC_UNKNOWN))
            return -1;
    device_uuid_set(setup->uuid);
    mesh_node.pb_adv_retrans_count = 2;
    mesh_node.pb_adv_retrans_steps = 4;
    prov_capabilities_t caps;
    prov_capabilities_parse(&caps, setup->caps);
    if (!prov_params_set(PROV_PARAMS_CAPABILITIES, &caps, sizeof(caps)) ||
        !prov_params_set(PROV_PARAMS_CALLBACK_FUN, reinterpret_cast<void *>(app_cb), sizeof(prov_cb_pf)))
        return -1;
    /* The firmware's start: what was stored, the role, the beacons. */
    mesh_node_restore();
    if (pair_role_configure(setup) != 0)
        return -1;
    prov_init();
    if (mesh_node.node_state == UNPROV_DEVICE && f.udb) {
        beacon_start();
        mesh_service_adv_start();
    }
    return 0;
}

void set_start(const uint8_t start[5])
{
    std::memcpy(pair_app.start, start, 5);
}

void set_auth(const uint8_t *value, uint8_t len, int answer)
{
    pair_app.auth.assign(value, value + len);
    pair_app.answer = answer != 0;
}

int auth_value_set(const uint8_t *value, uint8_t len)
{
    std::vector<uint8_t> v(value, value + len);
    return prov_auth_value_set(v.data(), len) ? 1 : 0;
}

void set_oob_key(const uint8_t priv[32], const uint8_t pub[64])
{
    if (priv != nullptr)
        std::memcpy(pair_app.oob_priv, priv, 32);
    std::memcpy(pair_app.oob_pub, pub, 64);
    pair_app.oob = true;
}

size_t events(pair_event_t *out, size_t max)
{
    const auto &e = pair().events;
    size_t n = e.size() < max ? e.size() : max;
    if (n > 0)
        std::memcpy(out, e.data(), n * sizeof(pair_event_t));
    return e.size();
}

void state(pair_state_t *out)
{
    std::memset(out, 0, sizeof(*out));
    out->role = pair_role();
    out->node_state = mesh_node.node_state;
    out->unicast_addr = mesh_node.unicast_addr;
    out->iv_index = mesh_node.iv_index;
    out->iv_update_flag = mesh_node.iv_update_flag;
    if (mesh_node.dev_key_list != nullptr && mesh_node.dev_key_num > 0) {
        out->dev_key0_used = mesh_node.dev_key_list[0].used;
        out->dev_key0_elements = mesh_node.dev_key_list[0].element_num;
        out->dev_key0_addr = mesh_node.dev_key_list[0].unicast_addr;
        std::memcpy(out->dev_key0, mesh_node.dev_key_list[0].dev_key, 16);
    }
    if (mesh_node.net_key_list != nullptr && mesh_node.net_key_num > 0) {
        const net_key_list_t &nk = mesh_node.net_key_list[0];
        out->net_key_state = nk.key_state;
        out->net_key_index = nk.net_key_index_g;
        const uint8_t loop = key_state_to_tx_loop(nk.key_state);
        if (loop < 2 && nk.pnet_key[loop] != nullptr)
            std::memcpy(out->net_key, nk.pnet_key[loop]->net_key, 16);
    }
    out->fsm = prov_ctx.fsm;
    out->link_check = pb_adv_link_check() ? 1 : 0;
    out->scratch = prov_ctx.pctx_tmp != nullptr ? 1 : 0;
    if (prov_ctx.pctx_tmp != nullptr)
        std::memcpy(out->public_key, prov_ctx.pctx_tmp->public_key, 64);
    out->heap_live = static_cast<uint32_t>(host_rtos::heap_live_count());
    for (const auto &b : host_rtos::heap_live_blocks()) {
        if (b.func.rfind("prov_", 0) == 0)
            out->prov_blocks++;
        if (b.func.rfind("pb_adv_", 0) == 0)
            out->pb_adv_blocks++;
    }
    out->udb_sent = pair().udb_sent;
    out->snb_sent = pair().snb_sent;
}

int power_cycle(uint64_t now_ns, const pair_setup_t *setup)
{
    Pair &p = pair();
    const std::vector<uint8_t> image = host_mesh::flash_image();
    if (halt() != 0)
        return -1;
    sim_node_config_t cfg = p.cfg;
    cfg.start_ns = now_ns;
    const std::vector<pair_event_t> kept = p.events;
    if (boot(p.host, &cfg) != 0)
        return -1;
    p.events = kept;
    host_mesh::flash_load_image(image);
    return configure(setup);
}

uint32_t log_count(const char *text)
{
    return static_cast<uint32_t>(host_log::count(text));
}

}  // namespace

extern "C" {

/* The advertising bearer: the AD length and type in front of a mesh PDU, then the
 * scheduler advertises it. */
bool bearer_send(bearer_pkt_type_t type, uint8_t *pdata, uint8_t len)
{
    gap_sched_task_p task =
        reinterpret_cast<gap_sched_task_p>(pdata - offsetof(gap_sched_task_t, adv_data));
    if (type == BEARER_PKT_TYPE_GATT_SERVICE_ADV) {
        task->adv_len = len;
    } else {
        pdata[0] = static_cast<uint8_t>(len + 1);
        pdata[1] = type == BEARER_PKT_TYPE_MESH_PB_ADV ? GAP_ADTYPE_MESH_PB_ADV : GAP_ADTYPE_MESH_BEACON;
        task->adv_len = static_cast<uint8_t>(len + BEARER_ADV_HEADER_SIZE);
        if (type == BEARER_PKT_TYPE_MESH_BEACON)
            (pdata[2] == 0 ? pair().udb_sent : pair().snb_sent)++;
    }
    gap_sched_try(task);
    return true;
}

/* Every advertising report: its PB-ADV and beacon structures to their receivers. */
void bearer_adv_receive(uint8_t adv_type, uint8_t *bt_addr, uint8_t bt_addr_random, int8_t rssi,
                        uint8_t *pdata, uint8_t len)
{
    (void)adv_type;
    uint16_t pos = 0;
    while (pos + 1 < len) {
        const uint8_t ad_len = pdata[pos];
        if (ad_len < 1 || pos + 1 + ad_len > len)
            break;
        uint8_t *value = pdata + pos + 2;
        const uint8_t value_len = static_cast<uint8_t>(ad_len - 1);
        if (pdata[pos + 1] == GAP_ADTYPE_MESH_PB_ADV)
            pb_adv_receive(value, value_len);
        else if (pdata[pos + 1] == GAP_ADTYPE_MESH_BEACON)
            beacon_receive(bt_addr, bt_addr_random, rssi, value, value_len);
        pos = static_cast<uint16_t>(pos + 1 + ad_len);
    }
}

__attribute__((visibility("default"))) int prov_pair_bind(uint32_t version, pair_api_t *api)
{
    if (version != PAIR_API_VERSION || api == nullptr)
        return -1;
    api->role = pair_role();
    api->boot = boot;
    api->halt = halt;
    api->configure = configure;
    api->set_start = set_start;
    api->set_auth = set_auth;
    api->auth_value_set = auth_value_set;
    api->set_oob_key = set_oob_key;
    api->open_link = pair_role_open_link;
    api->dev_key_of = pair_role_dev_key_of;
    api->events = events;
    api->state = state;
    api->power_cycle = power_cycle;
    api->log_count = log_count;
    return 0;
}

}  // extern "C"
