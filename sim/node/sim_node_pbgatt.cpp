/* PB-GATT of a simulated node (see sim_node_pbgatt.h). */
#include "sim_node_pbgatt.h"

#include <cstring>

#include "bluetooth/gap/gap_le.h"
#include "host_bt_conn.h"
#include "host_rtos.h"
#include "mesh_device_info.h"
#include "mesh_node.h"
#include "mesh_proxy_ctx.h"
#include "mesh_stack.h"
#include "provision_service.h"
#include "sim_node_app.h"

namespace sim_app {
namespace pbgatt {
namespace {

/* sub_type of this module's MESH_APP_MSG messages (beside the node application's). */
enum : uint16_t {
    MSG_FOUND = 0x40,   /* client discovery step ended (parm: link id | step << 16) */
    MSG_CCCD = 0x41,    /* the device answered the CCCD write (parm: link id | error << 16) */
    MSG_NOTIFY = 0x42,  /* device: the client switched Data Out notifications (parm: link
                           id | enabled << 16) */
    MSG_TIMEOUT = 0x43  /* client: the search or the set-up took too long (parm: attempt) */
};

enum class Phase : uint8_t { Idle, Scanning, Connecting, Setup, Open };

/* A device heard advertising the provisioning service. */
struct Seen {
    uint8_t uuid[16];
    uint8_t addr[6];
    bool random;
};

struct Pb {
    bool device = false;      /* this node serves PB-GATT as a device */
    bool client = false;      /* this node is a PB-GATT client */
    Phase phase = Phase::Idle;
    uint8_t conn_id = MESH_PROXY_LINK_INVALID; /* the PB-GATT link */
    uint8_t uuid[16] = {};    /* client: the device looked for */
    uint16_t mtu = 0;         /* client: the ATT_MTU offered */
    uint32_t attempt = 0;     /* client: tells the timeout of an old attempt apart */
    uint32_t connections = 0;
    uint32_t refused = 0;
    std::vector<Seen> seen;
};

constexpr size_t SEEN_MAX = 32;

Pb &pb()
{
    static Pb p;
    return p;
}

bool post(uint16_t sub_type, uint32_t parm)
{
    mesh_inner_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.type = MESH_APP_MSG;
    msg.sub_type = sub_type;
    msg.parm = parm;
    return mesh_inner_msg_send(&msg);
}

/* The provisioning context's link, MESH_PROXY_LINK_INVALID when it has none. */
uint8_t prov_link()
{
    if (prov_proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID)
        return MESH_PROXY_LINK_INVALID;
    return proxy_ctx_get_link(prov_proxy_ctx_id);
}

void bearer_event(prov_generic_cb_type_t type)
{
    if (pf_pb_gatt_cb != nullptr)
        pf_pb_gatt_cb(type, nullptr, 0);
}

/* Client: the link could not be set up; the role hears it as a failed opening. */
void open_failed()
{
    Pb &p = pb();
    p.phase = Phase::Idle;
    p.conn_id = MESH_PROXY_LINK_INVALID;
    p.attempt++;
    bearer_event(PB_GENERIC_CB_LINK_OPEN_FAILED);
}

void arm_timeout()
{
    const uint32_t attempt = pb().attempt;
    host_rtos::schedule_after(host_rtos::ms(OPEN_TIMEOUT_MS),
                              [attempt] { (void)post(MSG_TIMEOUT, attempt); });
}

bool connect_to(const Seen &s)
{
    Pb &p = pb();
    /* Every procedure sets its offer: one asking for none gets the default, not the
     * offer of the procedure before it. */
    host_bt::gatt::set_local_mtu(p.mtu != 0 ? p.mtu : DEFAULT_MTU);
    if (!host_bt::conn::connect(s.addr, s.random, 24))
        return false;
    p.phase = Phase::Connecting;
    return true;
}

const Seen *find_seen(const uint8_t uuid[16])
{
    for (const Seen &s : pb().seen)
        if (std::memcmp(s.uuid, uuid, 16) == 0)
            return &s;
    return nullptr;
}

/* The scanner's service data reports: provisioning advertisements are remembered by
 * UUID (the latest address wins); the device looked for is connected to. */
void device_info(uint8_t *bt_addr, uint8_t bt_addr_type, int8_t rssi, device_info_t *pinfo)
{
    (void)rssi;
    Pb &p = pb();
    if (pinfo == nullptr || pinfo->type != DEVICE_INFO_PROV_ADV || pinfo->len < 16 ||
        pinfo->pdata == nullptr || bt_addr == nullptr)
        return;
    Seen s;
    std::memcpy(s.uuid, pinfo->pdata, 16);
    std::memcpy(s.addr, bt_addr, 6);
    s.random = bt_addr_type != 0;
    bool known = false;
    for (Seen &e : p.seen) {
        if (std::memcmp(e.uuid, s.uuid, 16) == 0) {
            e = s;
            known = true;
        }
    }
    if (!known) {
        if (p.seen.size() >= SEEN_MAX)
            p.seen.erase(p.seen.begin());
        p.seen.push_back(s);
    }
    if (p.phase == Phase::Scanning && std::memcmp(s.uuid, p.uuid, 16) == 0 && !connect_to(s))
        open_failed();
}

/* Device: only the service of the node's state is exposed. */
void expose()
{
    const bool provisioned = mesh_node.node_state == PROV_NODE;
    host_bt::gatt::set_services(!provisioned, provisioned);
}

}  // namespace

void reset()
{
    if (pf_device_info_cb == device_info)
        pf_device_info_cb = nullptr;
    pb() = Pb();
}

void device_enable()
{
    pb().device = true;
    expose();
}

void device_update()
{
    if (pb().device)
        expose();
}

void client_enable()
{
    pb().client = true;
    pf_device_info_cb = device_info;
}

bool client_open(const uint8_t uuid[16], uint16_t mtu)
{
    Pb &p = pb();
    if (!p.client || p.phase != Phase::Idle || prov_link() != MESH_PROXY_LINK_INVALID ||
        prov_proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID)
        return false;
    std::memcpy(p.uuid, uuid, 16);
    p.mtu = mtu;
    p.attempt++;
    if (const Seen *s = find_seen(uuid)) {
        if (!connect_to(*s))
            return false;
    } else {
        p.phase = Phase::Scanning;
    }
    arm_timeout();
    return true;
}

State state()
{
    const Pb &p = pb();
    State s;
    s.link = p.phase != Phase::Idle || prov_link() != MESH_PROXY_LINK_INVALID;
    s.open = p.phase == Phase::Open;
    const uint8_t link = prov_link();
    if (link < GAP_MAX_LINKS && gap_link_table[link].is_used)
        s.mtu = host_bt::gatt::mtu(gap_link_table[link].link_id);
    s.connections = p.connections;
    s.refused = p.refused;
    return s;
}

bool on_connected(uint8_t conn_id)
{
    Pb &p = pb();
    if (conn_id >= GAP_MAX_LINKS || prov_proxy_ctx_id == MESH_PROXY_CTX_ID_INVALID)
        return false;
    const T_LE_LINK &l = gap_link_table[conn_id];
    if (p.client && l.role == GAP_LINK_ROLE_MASTER && p.phase == Phase::Connecting) {
        p.phase = Phase::Setup;
        p.conn_id = conn_id;
        proxy_ctx_set_link(prov_proxy_ctx_id, conn_id);
        (void)host_bt::gatt::exchange_mtu(l.link_id);
        return true;
    }
    if (p.device && l.role == GAP_LINK_ROLE_SLAVE && mesh_node.node_state == UNPROV_DEVICE &&
        mesh_node.features.prov == MESH_FEATURE_ENABLE) {
        if (prov_link() != MESH_PROXY_LINK_INVALID) {
            /* One provisioner at a time: the other central is let go. */
            p.refused++;
            (void)le_disconnect(conn_id);
            return true;
        }
        p.conn_id = conn_id;
        p.phase = Phase::Setup;
        p.connections++;
        proxy_ctx_set_link(prov_proxy_ctx_id, conn_id);
        return true;
    }
    return false;
}

void on_disconnected(uint8_t conn_id)
{
    Pb &p = pb();
    if (p.phase == Phase::Idle || conn_id != p.conn_id)
        return;
    const Phase was = p.phase;
    p.phase = Phase::Idle;
    p.conn_id = MESH_PROXY_LINK_INVALID;
    p.attempt++;
    if (was == Phase::Open)
        bearer_event(PB_GENERIC_CB_LINK_CLOSED);
    else if (p.client)
        bearer_event(PB_GENERIC_CB_LINK_OPEN_FAILED);
}

bool client_link(uint16_t link_id)
{
    const uint8_t conn_id = conn_id_of(link_id);
    return pb().client && conn_id != MESH_PROXY_LINK_INVALID && conn_id == pb().conn_id &&
           conn_id == prov_link();
}

bool owns(uint16_t link_id)
{
    const uint8_t conn_id = conn_id_of(link_id);
    return conn_id != MESH_PROXY_LINK_INVALID && conn_id == prov_link();
}

void services_found(uint16_t link_id, const std::vector<host_bt::gatt::ServiceRange> &found,
                    uint8_t err)
{
    bool prov = false;
    for (const host_bt::gatt::ServiceRange &r : found)
        prov = prov || r.uuid == host_bt::gatt::UUID_MESH_PROVISIONING_SERVICE;
    (void)post(MSG_FOUND, link_id | (err == 0 && prov ? 1u : 0u) << 16);
}

void characteristics_found(uint16_t link_id,
                           const std::vector<host_bt::gatt::Characteristic> &found, uint8_t err)
{
    bool in = false, out = false;
    for (const host_bt::gatt::Characteristic &c : found) {
        in = in || c.uuid == host_bt::gatt::UUID_PROVISIONING_DATA_IN;
        out = out || c.uuid == host_bt::gatt::UUID_PROVISIONING_DATA_OUT;
    }
    (void)post(MSG_FOUND, link_id | (err == 0 && in && out ? 2u : 0u) << 16);
}

void cccd_written(uint16_t link_id, uint8_t err)
{
    (void)post(MSG_CCCD, link_id | static_cast<uint32_t>(err) << 16);
}

void notify_state(uint16_t link_id, bool enabled)
{
    (void)post(MSG_NOTIFY, link_id | (enabled ? 1u : 0u) << 16);
}

bool handle_app_msg(const mesh_inner_msg_t &msg)
{
    Pb &p = pb();
    const uint16_t link_id = static_cast<uint16_t>(msg.parm & 0xFFFFu);
    switch (msg.sub_type) {
    case MSG_FOUND: {
        if (!client_link(link_id) || p.phase != Phase::Setup)
            return true;
        /* The Mesh Provisioning Service (1), then its Data In and Data Out (2), then
         * notifications of Data Out; a device without them is left. */
        const uint32_t step = msg.parm >> 16;
        if (step == 1)
            (void)host_bt::gatt::discover_characteristics(link_id);
        else if (step == 2)
            (void)host_bt::gatt::write_cccd(link_id, host_bt::gatt::Service::Provisioning, true);
        else
            (void)le_disconnect(p.conn_id);
        return true;
    }
    case MSG_CCCD:
        if (!client_link(link_id) || p.phase != Phase::Setup)
            return true;
        if ((msg.parm >> 16) != 0) {
            (void)le_disconnect(p.conn_id);
            return true;
        }
        p.phase = Phase::Open;
        p.connections++;
        bearer_event(PB_GENERIC_CB_LINK_OPENED);
        return true;
    case MSG_NOTIFY:
        /* Device: the client can hear Data Out now; the link is open for the role. */
        if (p.device && owns(link_id) && p.phase == Phase::Setup && (msg.parm >> 16) != 0) {
            p.phase = Phase::Open;
            bearer_event(PB_GENERIC_CB_LINK_OPENED);
        }
        return true;
    case MSG_TIMEOUT:
        if (msg.parm != p.attempt || !p.client)
            return true;
        if (p.phase == Phase::Scanning || p.phase == Phase::Connecting) {
            open_failed();
        } else if (p.phase == Phase::Setup && p.conn_id != MESH_PROXY_LINK_INVALID) {
            /* Connected but the service never got ready: the link is ended, which
             * reports the failed opening. */
            (void)le_disconnect(p.conn_id);
        }
        return true;
    default:
        return false;
    }
}

} // namespace pbgatt
} // namespace sim_app
