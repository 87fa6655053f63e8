/* The application side of one simulated mesh node (see sim_node_app.h). */
#include "sim_node_app.h"

#include <cstddef>
#include <cstring>
#include <deque>

#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "bluetooth/gap/upperstack_config.h"
#include "friendship_fn.h"
#include "friendship_lpn.h"
#include "host_bt.h"
#include "host_bt_conn.h"
#include "host_bt_gatt.h"
#include "host_bt_radio.h"
#include "host_crypto.h"
#include "host_log.h"
#include "host_mesh.h"
#include "lekit.h"
#include "mesh_beacon.h"
#include "mesh_bearer.h"
#include "mesh_device_info.h"
#include "mesh_node.h"
#include "mesh_node_key.h"
#include "mesh_security.h"
#include "mesh_service.h"
#include "mesh_stack.h"
#include "os/os_timer.h"
#include "provision_service.h"
#include "proxy_service.h"
#include "sim_bus.h"
#include "sim_node_pbgatt.h"

namespace sim_app {
namespace {

/* sub_type of the application's own MESH_APP_MSG messages. */
enum AppMsg : uint16_t {
    APP_MSG_SEND = 1,
    APP_MSG_TRAFFIC = 2,
    APP_MSG_SCAN = 3,
    APP_MSG_CONN = 4,    /* a link's state changed (parm as GAP_MSG_LE_CONN_STATE_CHANGE) */
    APP_MSG_GATT_RX = 5, /* a proxy PDU segment arrived (queued in gatt_rx) */
    APP_MSG_MTU = 6,     /* a link's ATT_MTU (parm: link id | mtu << 16) */
    APP_MSG_CCCD = 7,    /* the proxy answered the client's CCCD write (parm: ATT error) */
    APP_MSG_FOUND = 8,   /* client discovery step ended (parm: link id | found << 16) */
    APP_MSG_NOTIFY = 9   /* server: a client turned Data Out notifications on (parm: link) */
};

/* A proxy PDU segment from a GATT link: Data In written by a client of this node's
 * proxy, or Data Out notified by the proxy this node is a client of. */
struct GattRx {
    uint16_t link_id;
    std::vector<uint8_t> data;
    bool prov = false; /* written to / notified from the Mesh Provisioning Service */
};

struct App {
    mesh_model_info_t model{};
    Stats stats;
    Hooks hooks;
    std::deque<SendRequest> pending;
    SendRequest traffic;
    void *traffic_timer = nullptr;
    uint32_t traffic_period_ms = 0;
    uint32_t lpn_events[4] = {}; /* friendship notifications, by type */
    uint32_t fn_events[4] = {};
    std::deque<GattRx> gatt_rx;
    bool proxy_ready = false; /* client: notifications of the proxy's Data Out are on */
    uint32_t proxy_disconnections = 0;
    uint16_t proxy_disc_cause = 0;
    /* Client: the node looked for by its Node Identity (0: none), the MTU to offer it,
     * and the scanning callback that was installed before the search's. */
    uint16_t identity_target = 0;
    uint16_t identity_mtu = 0;
    device_info_cb_pf identity_prev_cb = nullptr;
    uint32_t identity_checked = 0;
    uint32_t identity_matched = 0;
};

App &app()
{
    static App a;
    return a;
}

bool post(uint16_t type, uint16_t sub_type, uint32_t parm)
{
    mesh_inner_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.type = type;
    msg.sub_type = sub_type;
    msg.parm = parm;
    if (!mesh_inner_msg_send(&msg)) {
        app().stats.refused_msgs++;
        return false;
    }
    return true;
}

void sent_cb(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data)
{
    (void)pargs;
    app().stats.completed++;
    if (app().hooks.sent)
        app().hooks.sent(cb_data, stat);
}

/* In the mesh task: one request becomes one scheduler task. */
void submit(const SendRequest &req)
{
    uint8_t *buf = static_cast<uint8_t *>(gap_sched_task_get());
    if (buf == nullptr) {
        app().stats.no_task++;
        return;
    }
    gap_sched_task_p task =
        reinterpret_cast<gap_sched_task_p>(buf - offsetof(gap_sched_task_t, adv_data));
    const size_t len = req.adv_data.size() < GAP_SCHED_ADV_DATA_LEN ? req.adv_data.size()
                                                                    : GAP_SCHED_ADV_DATA_LEN;
    if (len > 0)
        std::memcpy(buf, req.adv_data.data(), len);
    task->adv_len = static_cast<uint8_t>(len);
    task->type = req.type;
    task->retrans_count = req.retrans_count;
    task->retrans_interval = req.retrans_interval;
    task->idle_time = req.idle_time;
    task->scan_time = req.scan_time;
    task->pf_cb = sent_cb;
    task->cb_params = nullptr;
    task->cb_data = req.cb_data;
    app().stats.submitted++;
    gap_sched_try(task);
}

/* ---- proxy over GATT: the proxy contexts use the GAP conn_id as their link ---- */

/* The proxy contexts' transmit hook: the server notifies the segment on Data Out of its
 * client's link, the client writes it to the proxy's Data In. */
bool gatt_send(uint8_t link, uint8_t service, uint8_t *pdata, uint16_t len)
{
    if (link >= GAP_MAX_LINKS || !gap_link_table[link].is_used)
        return false;
    const T_LE_LINK &l = gap_link_table[link];
    const host_bt::gatt::Service s = service == PROXY_GATT_SERVICE_PROV
                                         ? host_bt::gatt::Service::Provisioning
                                         : host_bt::gatt::Service::Proxy;
    if (l.role == GAP_LINK_ROLE_MASTER)
        return host_bt::gatt::write_data_in(l.link_id, s, pdata, len);
    return host_bt::gatt::notify_data_out(l.link_id, s, pdata, len);
}

void handle_conn_state(uint32_t parm)
{
    const uint8_t conn_id = static_cast<uint8_t>(parm & 0xFFu);
    const uint8_t state = static_cast<uint8_t>((parm >> 8) & 0xFFu);
    if (conn_id >= GAP_MAX_LINKS)
        return;
    if (state == GAP_CONN_STATE_CONNECTED && pbgatt::on_connected(conn_id))
        return;
    if (state == GAP_CONN_STATE_CONNECTED && proxy_ctx_id != MESH_PROXY_CTX_ID_INVALID) {
        const T_LE_LINK &l = gap_link_table[conn_id];
        if (proxy_ctx_get_link(proxy_ctx_id) != MESH_PROXY_LINK_INVALID)
            return; /* one proxy connection at a time */
        if (l.role == GAP_LINK_ROLE_SLAVE && mesh_node.features.proxy != MESH_FEATURE_ENABLE)
            return;
        proxy_ctx_set_link(proxy_ctx_id, conn_id);
        /* A client starts with an empty accept list at the proxy; the client's own
         * context lets all of its PDUs go to the proxy. */
        proxy_ctx_set_filter_type(proxy_ctx_id, l.role == GAP_LINK_ROLE_MASTER
                                                    ? PROXY_CFG_FILTER_TYPE_BLACK_LIST
                                                    : PROXY_CFG_FILTER_TYPE_WHITE_LIST);
        if (l.role == GAP_LINK_ROLE_MASTER) {
            app().proxy_ready = false;
            (void)host_bt::gatt::exchange_mtu(l.link_id);
        }
    } else if (state == GAP_CONN_STATE_DISCONNECTED) {
        if (proxy_ctx_id != MESH_PROXY_CTX_ID_INVALID &&
            proxy_ctx_get_link(proxy_ctx_id) == conn_id) {
            app().proxy_ready = false;
            app().proxy_disconnections++;
            app().proxy_disc_cause = static_cast<uint16_t>(parm >> 16);
        }
        proxy_service_handle_disc(conn_id);
        prov_service_handle_disc(conn_id);
        pbgatt::on_disconnected(conn_id);
    }
}

void handle_gatt_rx(GattRx &rx)
{
    const uint8_t conn_id = conn_id_of(rx.link_id);
    const uint8_t ctx = proxy_ctx_find_by_link(conn_id);
    if (ctx == MESH_PROXY_CTX_ID_INVALID || rx.data.empty())
        return;
    /* Each context takes the segments of its own service only. */
    if ((ctx == prov_proxy_ctx_id) != rx.prov)
        return;
    /* A segment that breaks reassembly ends the connection. */
    if (!proxy_ctx_receive(ctx, rx.data.data(), static_cast<uint16_t>(rx.data.size())))
        (void)le_disconnect(conn_id);
}

void gatt_register()
{
    using host_bt::gatt::Service;
    host_bt::gatt::Callbacks cb;
    cb.data_in = [](uint16_t link, Service s, const std::vector<uint8_t> &d) {
        app().gatt_rx.push_back(GattRx{link, d, s == Service::Provisioning});
        if (!post(MESH_APP_MSG, APP_MSG_GATT_RX, 0))
            app().gatt_rx.pop_back();
    };
    cb.data_out = cb.data_in;
    cb.mtu_changed = [](uint16_t link, uint16_t mtu) {
        post(MESH_APP_MSG, APP_MSG_MTU, link | static_cast<uint32_t>(mtu) << 16);
    };
    cb.services_found = [](uint16_t link, const std::vector<host_bt::gatt::ServiceRange> &found,
                           uint8_t err) {
        if (pbgatt::client_link(link)) {
            pbgatt::services_found(link, found, err);
            return;
        }
        bool proxy = false;
        for (const host_bt::gatt::ServiceRange &r : found)
            proxy = proxy || r.uuid == host_bt::gatt::UUID_MESH_PROXY_SERVICE;
        post(MESH_APP_MSG, APP_MSG_FOUND, link | (err == 0 && proxy ? 1u : 0u) << 16);
    };
    cb.characteristics_found = [](uint16_t link,
                                  const std::vector<host_bt::gatt::Characteristic> &found,
                                  uint8_t err) {
        if (pbgatt::client_link(link)) {
            pbgatt::characteristics_found(link, found, err);
            return;
        }
        bool in = false, out = false;
        for (const host_bt::gatt::Characteristic &c : found) {
            in = in || c.uuid == host_bt::gatt::UUID_PROXY_DATA_IN;
            out = out || c.uuid == host_bt::gatt::UUID_PROXY_DATA_OUT;
        }
        post(MESH_APP_MSG, APP_MSG_FOUND, link | (err == 0 && in && out ? 2u : 0u) << 16);
    };
    cb.cccd_written = [](uint16_t link, Service s, uint8_t err) {
        if (s == Service::Proxy)
            post(MESH_APP_MSG, APP_MSG_CCCD, err);
        else if (pbgatt::client_link(link))
            pbgatt::cccd_written(link, err);
    };
    cb.notify_state = [](uint16_t link, Service s, bool enabled) {
        if (s == Service::Proxy && enabled)
            post(MESH_APP_MSG, APP_MSG_NOTIFY, link);
        else if (s == Service::Provisioning)
            pbgatt::notify_state(link, enabled);
    };
    host_bt::gatt::set_callbacks(cb);
    proxy_gatt_send_set(gatt_send);
}

void handle_app_msg(const mesh_inner_msg_t &msg)
{
    App &a = app();
    switch (msg.sub_type) {
    case APP_MSG_SEND:
        if (!a.pending.empty()) {
            SendRequest req = std::move(a.pending.front());
            a.pending.pop_front();
            submit(req);
        }
        break;
    case APP_MSG_TRAFFIC:
        submit(a.traffic);
        a.traffic.cb_data++;
        break;
    case APP_MSG_SCAN:
        gap_sched_scan(msg.parm != 0);
        break;
    case APP_MSG_CONN:
        handle_conn_state(msg.parm);
        break;
    case APP_MSG_GATT_RX:
        if (!a.gatt_rx.empty()) {
            GattRx rx = std::move(a.gatt_rx.front());
            a.gatt_rx.pop_front();
            handle_gatt_rx(rx);
        }
        break;
    case APP_MSG_MTU: {
        const uint8_t conn_id = conn_id_of(static_cast<uint16_t>(msg.parm & 0xFFFFu));
        const uint8_t ctx = proxy_ctx_find_by_link(conn_id);
        if (ctx != MESH_PROXY_CTX_ID_INVALID)
            proxy_ctx_set_mtu(ctx, static_cast<uint16_t>(msg.parm >> 16));
        /* The client discovers the proxy's services once the MTU is settled (one ATT
         * request at a time). */
        if (conn_id < GAP_MAX_LINKS && gap_link_table[conn_id].role == GAP_LINK_ROLE_MASTER)
            (void)host_bt::gatt::discover_services(gap_link_table[conn_id].link_id);
        break;
    }
    case APP_MSG_FOUND: {
        /* Client: the Mesh Proxy Service found (1), then its characteristics (2), then
         * notifications of Data Out are turned on; a proxy without them is left. */
        const uint16_t link_id = static_cast<uint16_t>(msg.parm & 0xFFFFu);
        const uint32_t step = msg.parm >> 16;
        if (step == 1)
            (void)host_bt::gatt::discover_characteristics(link_id);
        else if (step == 2)
            (void)host_bt::gatt::write_cccd(link_id, host_bt::gatt::Service::Proxy, true);
        else
            (void)le_disconnect(conn_id_of(link_id));
        break;
    }
    case APP_MSG_CCCD:
        a.proxy_ready = msg.parm == 0;
        break;
    case APP_MSG_NOTIFY: {
        /* A proxy server tells a new client the state of every subnet it knows. */
        const uint8_t conn_id = conn_id_of(static_cast<uint16_t>(msg.parm));
        const uint8_t ctx = proxy_ctx_find_by_link(conn_id);
        if (ctx != MESH_PROXY_CTX_ID_INVALID && ctx == proxy_ctx_id &&
            gap_link_table[conn_id].role == GAP_LINK_ROLE_SLAVE)
            (void)proxy_ctx_beacons_send(ctx);
        break;
    }
    default:
        (void)pbgatt::handle_app_msg(msg);
        break;
    }
}

/* One-shot timer rearmed with the period at every expiry. */
void traffic_timer_cb(void *timer)
{
    (void)timer;
    App &a = app();
    post(MESH_APP_MSG, APP_MSG_TRAFFIC, 0);
    if (a.traffic_timer != nullptr)
        os_timer_restart(&a.traffic_timer, a.traffic_period_ms);
}

/* The host stack's messages to the application queue, forwarded to the mesh task. */
bool io_sink(const T_IO_MSG &io)
{
    if (io.type != IO_MSG_TYPE_BT_STATUS)
        return true;
    if (io.subtype == GAP_MSG_LE_CONN_STATE_CHANGE)
        (void)post(MESH_APP_MSG, APP_MSG_CONN, io.u.param);
    return post(MESH_BT_STATUS_UPDATE, io.subtype, io.u.param);
}

T_APP_RESULT app_gap_cb(uint8_t cb_type, void *p_cb_data)
{
    T_LE_CB_DATA *data = static_cast<T_LE_CB_DATA *>(p_cb_data);
    switch (cb_type) {
    case GAP_MSG_LE_SCAN_INFO: {
        /* Observed on its way to the scheduler, which hands it to the mesh bearer. */
        T_LE_SCAN_INFO *info = data->p_le_scan_info;
        app().stats.bearer_rx++;
        if (app().hooks.bearer_rx)
            app().hooks.bearer_rx(info->adv_type, info->bd_addr,
                                  info->remote_addr_type == GAP_REMOTE_ADDR_LE_RANDOM, info->rssi,
                                  info->data, info->data_len);
        gap_sched_handle_adv_report(info);
        break;
    }
    case GAP_MSG_LE_ADV_UPDATE_PARAM:
        if (data->le_cause == GAP_CAUSE_SUCCESS)
            gap_sched_adv_params_set_done();
        break;
    case GAP_MSG_LE_VENDOR_ONE_SHOT_ADV:
        gap_sched_adv_done(data->le_cause == GAP_CAUSE_SUCCESS ? GAP_SCHED_ADV_END_TYPE_SUCCESS
                                                               : GAP_SCHED_ADV_END_TYPE_FAIL);
        break;
    default:
        break;
    }
    return APP_RESULT_SUCCESS;
}

/* The vendor model's receive callback: every access message it is given. */
bool model_receive(mesh_msg_p pmesh_msg)
{
    App &a = app();
    a.stats.access_rx++;
    if (a.hooks.access_rx) {
        const uint8_t *p = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
        AccessRx rx{pmesh_msg->src, pmesh_msg->dst, pmesh_msg->ttl, pmesh_msg->access_opcode,
                    std::vector<uint8_t>(p, p + pmesh_msg->msg_len)};
        a.hooks.access_rx(rx);
    }
    return true;
}

/* The outcome of every message the vendor model sent. */
void model_sent(mesh_model_info_t *, mesh_msg_send_stat_t stat, uint32_t)
{
    if (unsigned(stat) < 8)
        app().stats.send_stat[stat]++;
}

/* Counts the lower transport's records by their format text: one record per segment
 * handed to the network layer, per Segment Acknowledgment sent, per acknowledgment
 * taken for the node's own transmission. */
void log_tap(const char *format)
{
    if (std::strstr(format, "trans_") == nullptr)
        return;
    Stats &st = app().stats;
    if (std::strstr(format, "trans_send_seg: seq[") != nullptr)
        st.seg_sent++;
    else if (std::strstr(format, "trans_seg_ack: dst[") != nullptr)
        st.seg_acks_sent++;
    else if (std::strstr(format, "acked by 0x") != nullptr)
        st.seg_acks_taken++;
}

void lpn_event(uint8_t, lpn_cb_type_t type, uint16_t)
{
    if (unsigned(type) < 4)
        app().lpn_events[type]++;
}

void fn_event(uint8_t, fn_cb_type_t type, uint16_t)
{
    if (unsigned(type) < 4)
        app().fn_events[type]++;
}

/* Node configuration: key tables, one element (the configuration server comes with
 * it) and the vendor model. */
void configure_node(const Config &c)
{
    const bool bg_scan = c.bg_scan;
    const bool friendship = c.friendship;
    mesh_node_features_t features;
    std::memset(&features, 0, sizeof(features));
    features.relay = MESH_FEATURE_DISABLE;
    features.proxy = MESH_FEATURE_UNSUPPORTED;
    features.fn = friendship ? MESH_FEATURE_DISABLE : MESH_FEATURE_UNSUPPORTED;
    features.lpn = friendship ? MESH_FEATURE_DISABLE : MESH_FEATURE_UNSUPPORTED;
    features.prov = MESH_FEATURE_UNSUPPORTED;
    features.bg_scan = bg_scan ? 1 : 0;
    if (c.prov_device) {
        features.prov = MESH_FEATURE_ENABLE;
        features.relay = MESH_FEATURE_ENABLE;
        features.udb = 1;
        features.flash = 1;
    }
    mesh_node_cfg_t cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.dev_key_num = c.dev_key_num;
    cfg.net_key_num = friendship ? 4 : 2;
    cfg.app_key_num = 2;
    cfg.vir_addr_num = 2;
    cfg.rpl_num = 16;
    cfg.sub_addr_num = 4;
    cfg.proxy_num = 2;
    mesh_node_cfg(features, &cfg);
    /* The proxy contexts of the provisioning and proxy services. */
    mesh_service_init();
    mesh_element_create(GATT_NS_DESC_UNKNOWN);
    App &a = app();
    a.model = mesh_model_info_t{};
    a.model.model_id = SIM_MODEL_ID;
    a.model.model_receive = model_receive;
    a.model.model_send_cb = model_sent;
    mesh_model_reg(0, &a.model);
}

}  // namespace

uint8_t conn_id_of(uint16_t link_id)
{
    for (uint8_t i = 0; i < GAP_MAX_LINKS; ++i)
        if (gap_link_table[i].is_used && gap_link_table[i].link_id == link_id)
            return i;
    return MESH_PROXY_LINK_INVALID;
}

/* A node is up between boot and shutdown. */
static bool node_up;

void boot(const Config &cfg)
{
    /* Booting again is a power cycle: the node that runs lets go of its timers and blocks
     * while the RTOS that holds them still stands. */
    if (node_up)
    {
        (void)shutdown();
    }
    App &a = app();
    a = App();
    pbgatt::reset();
    host_mesh::reset();
    host_bt::reset();
    sim_bus::reset();
    host_rtos::Config rc;
    rc.start = cfg.start;
    host_rtos::reset(rc);
    host_log::reset();
    host_log::print(cfg.print_log || cfg.log_out != nullptr);
    host_log::set_output(cfg.log_out);
    host_log::set_node_name(cfg.name);
    host_log::set_tap(log_tap);
    host_crypto::rand_seed(cfg.seed);
    sim_bus::poke(OTP_STRUCT_BASE + OTP_STRUCT_BD_ADDR_OFFSET, cfg.bd_addr, sizeof(cfg.bd_addr));

    lekit_init();
    le_register_app_cb(app_gap_cb);
    host_bt::set_app_msg_sink(io_sink);
    gatt_register();

    host_mesh::task_start();
    host_mesh::set_handler(MESH_APP_MSG, handle_app_msg);

    /* Node configuration, which configures the scheduler too. */
    std::memset(&gap_scheduler, 0, sizeof(gap_scheduler));
    configure_node(cfg);

    gap_sched_init();
    host_bt::radio::stack_start();
    node_up = true;
}

std::string shutdown()
{
    node_up = false;
    App &a = app();
    if (a.traffic_timer != nullptr)
        os_timer_delete(&a.traffic_timer);
    a.traffic_timer = nullptr;
    a.pending.clear();
    a.gatt_rx.clear();
    mesh_service_deinit();
    gap_sched_deinit();
    /* Friendship state refers to the key tables: it goes first. */
    fn_deinit();
    lpn_deinit();
    mesh_node_deinit();
    host_mesh::stack_free();
    host_mesh::task_stop();
    return host_rtos::heap_leak_report();
}

void set_hooks(Hooks hooks)
{
    app().hooks = std::move(hooks);
}

void send(const SendRequest &req)
{
    app().pending.push_back(req);
    if (!post(MESH_APP_MSG, APP_MSG_SEND, 0))
        app().pending.pop_back();
}

void set_traffic(uint32_t period_ms, uint32_t first_ms, const SendRequest &tmpl)
{
    App &a = app();
    if (a.traffic_timer != nullptr) {
        os_timer_delete(&a.traffic_timer);
        a.traffic_timer = nullptr;
    }
    if (period_ms == 0)
        return;
    a.traffic = tmpl;
    a.traffic_period_ms = period_ms;
    if (first_ms == 0) {
        post(MESH_APP_MSG, APP_MSG_TRAFFIC, 0);
        first_ms = period_ms;
    }
    if (!os_timer_create(&a.traffic_timer, "traffic", 0, first_ms, false, traffic_timer_cb)) {
        a.traffic_timer = nullptr;
        return;
    }
    os_timer_start(&a.traffic_timer);
}

void scan(bool on)
{
    post(MESH_APP_MSG, APP_MSG_SCAN, on ? 1 : 0);
}

void mesh_setup(const MeshSetup &m)
{
    App &a = app();
    mesh_node.unicast_addr = m.unicast_addr;
    mesh_node.node_state = PROV_NODE;
    mesh_node.iv_index = m.iv_index;
    mesh_node.iv_update_flag = m.iv_update ? 1 : 0;
    mesh_node.ttl = m.ttl;
    mesh_node.features.relay = m.relay ? MESH_FEATURE_ENABLE : MESH_FEATURE_DISABLE;
    mesh_node.net_trans_count = m.net_trans_count;
    mesh_node.net_trans_steps = m.net_trans_steps;
    mesh_node.relay_retrans_count = m.relay_retrans_count;
    mesh_node.relay_retrans_steps = m.relay_retrans_steps;
    uint16_t net_index = net_key_add(m.net_key_index, m.net_key);
    uint16_t app_index = mesh_node.app_key_num;
    if (m.has_app_key && net_index < mesh_node.net_key_num) {
        app_index = app_key_add(net_index, m.app_key_index, m.app_key);
        mesh_model_bind_one(&a.model, app_index, true);
    }
    const int dev_index = dev_key_add(m.unicast_addr, 1, m.dev_key);
    for (uint16_t addr : m.subscriptions)
        mesh_model_sub(a.model.pmodel, addr);
    mesh_seq_set(m.seq);
    mesh_node.features.flash = m.store ? 1 : 0;
    if (m.store_setup) {
        /* Provisioning and configuration would have stored all of it as it came: the
         * node keeps it in its flash, and a power cycle restores it. */
        mesh_flash_store(MESH_FLASH_PARAMS_NODE_INFO, nullptr);
        mesh_flash_store(MESH_FLASH_PARAMS_IV_INDEX, nullptr);
        /* Where the numbers resume after a restart: the next multiple of the step from
         * which the node stores its sequence number as it sends. */
        uint32_t resume = (m.seq + MESH_SEQ_NUM_STEP - 1) / MESH_SEQ_NUM_STEP * MESH_SEQ_NUM_STEP;
        if (resume > MESH_SEQ_NUM_MAX)
            resume = MESH_SEQ_NUM_MAX;
        mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &resume);
        mesh_flash_store(MESH_FLASH_PARAMS_TTL, nullptr);
        mesh_flash_store(MESH_FLASH_PARAMS_NWK_TX_PARAMS, nullptr);
        if (dev_index >= 0) {
            uint16_t i = static_cast<uint16_t>(dev_index);
            mesh_flash_store(MESH_FLASH_PARAMS_DEV_KEY, &i);
        }
        if (net_index < mesh_node.net_key_num)
            mesh_flash_store(MESH_FLASH_PARAMS_NET_KEY, &net_index);
        uint16_t model_index = mesh_model_get_index(a.model.pmodel);
        if (app_index < mesh_node.app_key_num) {
            mesh_flash_store(MESH_FLASH_PARAMS_APP_KEY, &app_index);
            mesh_flash_store(MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING, &model_index);
        }
        if (!m.subscriptions.empty())
            mesh_flash_store(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, &model_index);
    }
    /* What a restore of a provisioned node starts. */
    iv_index_timer_start();
    if (m.snb) {
        mesh_node.snb_interval = m.snb_interval;
        beacon_start();
    }
    if (m.store_setup)
        mesh_flash_store(MESH_FLASH_PARAMS_FEATURES, nullptr);
}

mesh_model_info_t *model_info()
{
    return &app().model;
}

MeshState mesh_state()
{
    MeshState st;
    st.provisioned = mesh_node.node_state == PROV_NODE;
    st.iv_index = mesh_node.iv_index;
    st.iv_update = mesh_node.iv_update_flag != 0;
    st.iv_pend = mesh_node.iv_pend_flag != 0;
    st.iv_tx = iv_index_get_tx_value();
    st.seq = mesh_node.seq;
    if (mesh_node.net_key_num > 0) {
        const net_key_list_t &e = mesh_node.net_key_list[0];
        st.key_state = e.key_state;
        st.key_refresh_phase = key_state_to_key_refresh_phase(e.key_state);
        const uint8_t loop = key_state_to_tx_loop(e.key_state);
        if (loop < 2 && e.pnet_key[loop] != nullptr) {
            st.tx_nid = e.pnet_key[loop]->nid;
            std::memcpy(st.tx_net_id, e.pnet_key[loop]->net_id, sizeof(st.tx_net_id));
        }
    }
    return st;
}

int net_send_pdu(uint16_t dst, uint8_t ttl, bool ctl, const std::vector<uint8_t> &trans_pdu)
{
    uint8_t *buf = static_cast<uint8_t *>(gap_sched_task_get());
    if (buf == nullptr) {
        app().stats.no_task++;
        return MESH_MSG_SEND_CAUSE_NO_BUFFER_AVAILABLE;
    }
    const size_t room = GAP_SCHED_ADV_DATA_LEN - MESH_TRANS_PDU_OFFSET;
    const size_t len = trans_pdu.size() < room ? trans_pdu.size() : room;
    std::memcpy(buf + MESH_TRANS_PDU_OFFSET, trans_pdu.data(), len);
    mesh_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    mesh_msg_cfg(&msg);
    msg.pbuffer = buf;
    msg.msg_offset = MESH_TRANS_PDU_OFFSET;
    msg.msg_len = static_cast<uint16_t>(len);
    msg.src = mesh_node.unicast_addr;
    msg.dst = dst;
    msg.ttl = ttl & 0x7F;
    msg.ctl = ctl ? 1 : 0;
    msg.seq = mesh_seq_use();
    msg.iv_index = iv_index_get_tx_value();
    msg.net_key_index = 0;
    return net_send(&msg);
}

int access_send_msg(uint16_t dst, uint8_t ttl, const std::vector<uint8_t> &payload)
{
    return access_send(&app().model, dst, 0, ttl, payload.data(),
                       static_cast<uint16_t>(payload.size()));
}

bool friend_start(uint8_t lpn_num, uint8_t queue_size)
{
    fn_params_t params;
    params.queue_size = queue_size;
    return fn_init(lpn_num, &params, fn_event);
}

int lpn_start(const LpnParams &p)
{
    if (lpn_frnd_info_get(0) == nullptr && !lpn_init(1, lpn_event))
        return LPN_REQ_REASON_RESOURCE_INSUFFICIENT;
    lpn_req_params_t req;
    std::memset(&req, 0, sizeof(req));
    req.poll_interval = p.poll_interval;
    req.poll_timeout = p.poll_timeout;
    req.criteria.min_queue_size_log = p.min_queue_size_log & 7u;
    req.criteria.rx_window_factor = p.rx_window_factor & 3u;
    req.criteria.rssi_factor = p.rssi_factor & 3u;
    mesh_node.frnd_rx_delay = p.rx_delay;
    return lpn_req(0, 0, &req);
}

bool lpn_clear()
{
    return ::lpn_clear(0);
}

bool lpn_sub_list(const std::vector<uint16_t> &addrs, bool add)
{
    std::vector<uint16_t> list = addrs;
    return frnd_sub_list_add_rm(0, list.data(), static_cast<uint8_t>(list.size()), add);
}

Friendship friendship()
{
    Friendship f;
    const lpn_frnd_info_t *lpn = lpn_frnd_info_get(0);
    if (lpn != nullptr) {
        f.lpn_state = lpn->lpn_state;
        f.lpn_friend = lpn->lpn_state == LPN_FSM_IDLE ? lpn->fn_addr : lpn->offer_src;
        f.lpn_frnd_key = lpn->frnd_key_index;
        f.lpn_tran_num = lpn->tran_num;
    }
    for (uint8_t i = 0; i < fn_ctx.lpn_num; ++i) {
        const fn_frnd_info_t &slot = fn_ctx.frnd_info[i];
        f.fn_slots.push_back(Friendship::Slot{slot.frnd_state, slot.lpn_addr,
                                              static_cast<uint8_t>(fn_ctx.queue_size -
                                                                   slot.frnd_queue.free_count),
                                              slot.sub_count, slot.clear_timer != nullptr});
    }
    for (int i = 0; i < 4; ++i) {
        f.lpn_events[i] = app().lpn_events[i];
        f.fn_events[i] = app().fn_events[i];
    }
    f.iv_index = mesh_node.iv_index;
    f.iv_update = mesh_node.iv_update_flag != 0;
    if (mesh_node.net_key_num > 0)
        f.key_refresh_phase = key_state_to_key_refresh_phase(mesh_node.net_key_list[0].key_state);
    return f;
}

void iv_update(int op)
{
    if (op == 1)
        iv_index_transit_to_iv_update();
    else if (op == 0)
        iv_index_transit_to_normal();
    else if (op == 2)
        iv_index_test_mode_set(true);
}

/* What the Configuration Server stores for a key step: the network key entry and the
 * application keys bound to it. */
static void store_net_key(uint16_t net_index)
{
    mesh_flash_store(MESH_FLASH_PARAMS_NET_KEY, &net_index);
    for (uint16_t i = 0; i < mesh_node.app_key_num; ++i)
        if (mesh_node.app_key_list[i].key_state != MESH_KEY_STATE_INVALID &&
            mesh_node.app_key_list[i].net_key_binding == net_index)
            mesh_flash_store(MESH_FLASH_PARAMS_APP_KEY, &i);
}

bool key_refresh(uint8_t phase, const uint8_t new_key[16])
{
    if (mesh_node.net_key_num == 0)
        return false;
    if (phase == 1) {
        if (!net_key_update(0, mesh_node.net_key_list[0].net_key_index_g, new_key))
            return false;
        fn_frnd_key_upd(0);
        lpn_frnd_key_upd(0);
        store_net_key(0);
        return true;
    }
    if (phase == 2 || phase == 3) {
        const mesh_key_state_t before = mesh_node.net_key_list[0].key_state;
        mesh_key_refresh(1, 0);
        if (mesh_node.net_key_list[0].key_state == before)
            return false;
        store_net_key(0);
        return true;
    }
    return false;
}

const Stats &stats()
{
    mesh_task_stats_t st;
    mesh_task_stats_get(&st);
    app().stats.mesh_run = st.run;
    return app().stats;
}

bool proxy_start()
{
    if (mesh_node.node_state != PROV_NODE || proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID)
        return false;
    if (mesh_node.features.proxy == MESH_FEATURE_UNSUPPORTED)
        mesh_node.features.proxy = MESH_FEATURE_DISABLE;
    mesh_service_adv_start();
    return mesh_node.features.proxy == MESH_FEATURE_ENABLE;
}

bool proxy_connect(const uint8_t peer_addr[6], uint16_t mtu)
{
    if (proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID ||
        proxy_ctx_get_link(proxy_ctx_id) != MESH_PROXY_LINK_INVALID)
        return false;
    /* The node's own network PDUs go to its proxy context as a proxy's would. */
    mesh_node.features.proxy = MESH_FEATURE_ENABLE;
    if (mtu != 0)
        host_bt::gatt::set_local_mtu(mtu);
    return host_bt::conn::connect(peer_addr, false, 24);
}

bool proxy_cfg_send(const std::vector<uint8_t> &msg)
{
    if (proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID || msg.empty() || msg.size() > 255 ||
        proxy_ctx_get_link(proxy_ctx_id) == MESH_PROXY_LINK_INVALID)
        return false;
    std::vector<uint8_t> m = msg;
    return proxy_cfg_msg_send(proxy_ctx_id, 0, m.data(), static_cast<uint8_t>(m.size()));
}

ProxyState proxy_state()
{
    ProxyState st;
    if (proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID)
        return st;
    const uint8_t link = proxy_ctx_get_link(proxy_ctx_id);
    st.attached = link != MESH_PROXY_LINK_INVALID;
    if (st.attached && link < GAP_MAX_LINKS && gap_link_table[link].is_used) {
        st.client = gap_link_table[link].role == GAP_LINK_ROLE_MASTER;
        st.mtu = host_bt::gatt::mtu(gap_link_table[link].link_id);
    }
    st.ready = st.client && app().proxy_ready;
    st.disconnections = app().proxy_disconnections;
    st.disc_cause = app().proxy_disc_cause;
    st.identity_checked = app().identity_checked;
    st.identity_matched = app().identity_matched;
    uint16_t addrs[MESH_PROXY_FILTER_SIZE];
    const uint16_t n = proxy_filter_get(proxy_ctx_id, &st.filter_type, addrs, MESH_PROXY_FILTER_SIZE);
    st.filter.assign(addrs, addrs + (n < MESH_PROXY_FILTER_SIZE ? n : MESH_PROXY_FILTER_SIZE));
    proxy_cfg_status_t cs;
    if (proxy_cfg_status_get(proxy_ctx_id, &cs)) {
        st.status_received = cs.received;
        st.status_filter_type = cs.filter_type;
        st.status_list_size = cs.list_size;
    }
    return st;
}

/* The client's own link of the proxy context, GAP_MAX_LINKS when none. */
static uint8_t client_link()
{
    if (proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID)
        return GAP_MAX_LINKS;
    const uint8_t link = proxy_ctx_get_link(proxy_ctx_id);
    if (link >= GAP_MAX_LINKS || !gap_link_table[link].is_used ||
        gap_link_table[link].role != GAP_LINK_ROLE_MASTER)
        return GAP_MAX_LINKS;
    return link;
}

bool proxy_write_raw(const std::vector<uint8_t> &seg)
{
    const uint8_t link = client_link();
    if (link >= GAP_MAX_LINKS || seg.empty())
        return false;
    return host_bt::gatt::write_data_in(gap_link_table[link].link_id,
                                        host_bt::gatt::Service::Proxy, seg.data(), seg.size());
}

bool proxy_disconnect()
{
    const uint8_t link = client_link();
    return link < GAP_MAX_LINKS && le_disconnect(link) == GAP_CAUSE_SUCCESS;
}

bool proxy_identity(bool on)
{
    if (mesh_node.node_state != PROV_NODE || proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID)
        return false;
    mesh_service_identity_adv_trigger(on);
    if (on)
        mesh_service_identity_adv_start();
    return true;
}

/* Whether a Node Identity (hash, random) was computed for unicast address addr with the
 * identity key of one of this node's subnets, old or new key during a Key Refresh. */
static bool identity_matches(const uint8_t *hash, const uint8_t *random, uint16_t addr)
{
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i) {
        const net_key_list_t &e = mesh_node.net_key_list[i];
        if (e.key_state == MESH_KEY_STATE_INVALID || net_key_is_frnd_key(i))
            continue;
        for (const net_key_t *key : e.pnet_key) {
            uint8_t expect[8];
            if (key == nullptr)
                continue;
            identity_hash_calc(expect, random, key->identity_key, addr);
            if (std::memcmp(expect, hash, sizeof(expect)) == 0)
                return true;
        }
    }
    return false;
}

/* Scanning while looking for a node: Mesh Proxy Service data with Node Identity is
 * type 0x01, the hash (8 octets) and the random (8 octets). */
static void identity_scan_cb(uint8_t *bt_addr, uint8_t bt_addr_type, int8_t rssi,
                             device_info_t *pinfo)
{
    App &a = app();
    if (a.identity_prev_cb != nullptr)
        a.identity_prev_cb(bt_addr, bt_addr_type, rssi, pinfo);
    if (a.identity_target == 0 || pinfo == nullptr || pinfo->type != DEVICE_INFO_PROXY_ADV ||
        pinfo->len != 17 || pinfo->pdata[0] != 0x01)
        return;
    a.identity_checked++;
    if (!identity_matches(pinfo->pdata + 1, pinfo->pdata + 9, a.identity_target))
        return;
    a.identity_matched++;
    const uint16_t mtu = a.identity_mtu;
    a.identity_target = 0;
    if (proxy_ctx_get_link(proxy_ctx_id) != MESH_PROXY_LINK_INVALID)
        return;
    mesh_node.features.proxy = MESH_FEATURE_ENABLE;
    if (mtu != 0)
        host_bt::gatt::set_local_mtu(mtu);
    (void)host_bt::conn::connect(bt_addr, bt_addr_type != 0, 24);
}

bool proxy_find(uint16_t addr, uint16_t mtu)
{
    if (proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID || mesh_node.node_state != PROV_NODE ||
        mesh_addr_type_classify(addr) != MESH_ADDR_TYPE_UNICAST ||
        proxy_ctx_get_link(proxy_ctx_id) != MESH_PROXY_LINK_INVALID)
        return false;
    App &a = app();
    if (pf_device_info_cb != identity_scan_cb) {
        a.identity_prev_cb = pf_device_info_cb;
        pf_device_info_cb = identity_scan_cb;
    }
    a.identity_target = addr;
    a.identity_mtu = mtu;
    return true;
}

}  // namespace sim_app
