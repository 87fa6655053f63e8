/*
 * The provisioning part of a simulated node: the firmware's start around the role and the
 * provisioning application, for the device image (SIM_NODE_PROVISIONER 0, linked with
 * lattice_prov_device) and the provisioner image (SIM_NODE_PROVISIONER 1, linked with
 * lattice_prov_provisioner).
 *
 * Device: an unprovisioned device with the UUID, capabilities and values it was given
 * (kept like firmware constants across power cycles); it sends unprovisioned device
 * beacons, accepts the provisioner's Start, shows its output value or takes the typed
 * input when asked, and keeps what provisioning gives it in its flash. After a power cycle
 * it restores that and runs as a provisioned node.
 *
 * Provisioner: a provisioned node (given its network through mesh_setup) that opens a
 * PB-ADV link to a device on request, invites it once the link is open, chooses the
 * requested method, gives its value when asked (or never, when told not to answer),
 * and closes the link a little after completion.
 *
 * Either role may use PB-GATT instead (sim_node_pbgatt.cpp): the device then advertises
 * the Mesh Provisioning Service beside its beacons and switches to the proxy service once
 * provisioned; the provisioner connects to the device it is asked for. A device with an
 * OOB public key hands its key pair to the role when asked; the provisioner is told the
 * device's public key with the request.
 *
 * Every outcome is recorded for the runner (sim_prov_status_t).
 */
#include <cstring>

#include "host_rtos.h"
#include "mesh_beacon.h"
#include "mesh_node.h"
#include "mesh_provision.h"
#include "provision_adv.h"
#include "provision_role_links.h"
#include "sim_node_pbgatt.h"
#include "sim_node_prov.h"
#include "provision_service.h"
#if SIM_NODE_PROVISIONER
#include "provision_provisioner.h"
#else
#include "provision_device.h"
#endif

namespace {

struct Prov {
    bool device_set = false; /* the device's settings were given */
    sim_prov_device_t dev{};
    sim_prov_req_t req{};
    sim_prov_status_t st{};
};

Prov &prov()
{
    static Prov p;
    return p;
}

/* The device key the node holds for addr (the device's own one in slot 0). */
void dev_key_copy(uint16_t addr, uint8_t out[16])
{
    std::memset(out, 0, 16);
    for (uint16_t i = 0; i < mesh_node.dev_key_num; ++i) {
        const dev_key_t &k = mesh_node.dev_key_list[i];
        if (k.used && k.unicast_addr == addr) {
            std::memcpy(out, k.dev_key, 16);
            return;
        }
    }
}

/* The value the application gives when asked, a moment later (a user types input). */
void give_value(const uint8_t *value, uint8_t len, uint64_t delay_ms)
{
    uint8_t v[16];
    const uint8_t n = len < sizeof(v) ? len : sizeof(v);
    std::memcpy(v, value, n);
    host_rtos::schedule_after(host_rtos::ms(delay_ms), [v, n]() mutable {
        if (!prov_auth_value_set(v, n))
            prov().st.auth_refused++;
    });
}

bool app_cb(prov_cb_type_t type, prov_cb_data_t data)
{
    Prov &p = prov();
    switch (type) {
    case PROV_CB_TYPE_PB_ADV_LINK_STATE:
        if (data.pb_generic_cb_type == PB_GENERIC_CB_LINK_OPENED) {
            p.st.links_opened++;
#if SIM_NODE_PROVISIONER
            host_rtos::schedule_after(0, [] {
                if (!prov_invite(prov().req.attention))
                    (void)prov_disconnect(PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
            });
#endif
        } else if (data.pb_generic_cb_type == PB_GENERIC_CB_LINK_OPEN_FAILED) {
            p.st.link_open_failed++;
            if (p.st.state == SIM_PROV_RUNNING)
                p.st.state = SIM_PROV_IDLE;
        } else if (data.pb_generic_cb_type == PB_GENERIC_CB_LINK_CLOSED) {
            p.st.links_closed++;
        }
        break;
    case PROV_CB_TYPE_START:
        p.st.state = SIM_PROV_RUNNING;
        break;
    case PROV_CB_TYPE_PUBLIC_KEY:
        p.st.public_key_asked++;
#if SIM_NODE_PROVISIONER
        /* The device's key read out of band (its label, a QR code) is given a moment
         * later; a key the role does not take ends the procedure. */
        host_rtos::schedule_after(host_rtos::ms(5), [] {
            uint8_t key[64];
            std::memcpy(key, prov().req.device_key, sizeof(key));
            if (!prov_device_public_key_set(key)) {
                prov().st.auth_refused++;
                (void)prov_reject();
            }
        });
#else
        /* The device's own key pair, the one its label shows. */
        if (p.dev.oob_key) {
            (void)prov_params_set(PROV_PARAMS_PUBLIC_KEY, p.dev.public_key,
                                  sizeof(p.dev.public_key));
            (void)prov_params_set(PROV_PARAMS_PRIVATE_KEY, p.dev.private_key,
                                  sizeof(p.dev.private_key));
        }
#endif
        break;
#if SIM_NODE_PROVISIONER
    case PROV_CB_TYPE_PATH_CHOOSE:
        host_rtos::schedule_after(host_rtos::ms(5), [] {
            const sim_prov_req_t &r = prov().req;
            /* Invite let the slot go: the requested one is taken again before the Data. */
            if (r.dev_key_slot >= 0 || r.addr != 0)
                (void)prov_assign(r.dev_key_slot, r.addr);
            prov_start_t start;
            std::memcpy(&start, prov().req.start, sizeof(start));
            if (!prov_path_choose(&start))
                (void)prov_reject();
        });
        break;
#endif
    case PROV_CB_TYPE_AUTH_DATA:
        p.st.auth_asked++;
#if SIM_NODE_PROVISIONER
        if (p.req.answer)
            give_value(p.req.auth, p.req.auth_len, 5);
#else
        if (data.pprov_start->auth_method == PROV_AUTH_METHOD_STATIC_OOB)
            give_value(p.dev.static_oob, p.dev.static_oob_len, 0);
        else if (data.pprov_start->auth_method == PROV_AUTH_METHOD_INPUT_OOB)
            give_value(p.dev.output, p.dev.output_len, 2000);
        else
            give_value(p.dev.output, p.dev.output_len, 0);
#endif
        break;
    case PROV_CB_TYPE_COMPLETE:
        p.st.state = SIM_PROV_COMPLETE;
        p.st.completed++;
        p.st.addr = data.pprov_data != nullptr ? data.pprov_data->unicast_address : 0;
        dev_key_copy(p.st.addr, p.st.dev_key);
#if !SIM_NODE_PROVISIONER
        sim_app::pbgatt::device_update();
#endif
#if SIM_NODE_PROVISIONER
        /* The link stays open after completion; the application closes it. */
        host_rtos::schedule_after(host_rtos::ms(100),
                                  [] { (void)prov_disconnect(PB_ADV_LINK_CLOSE_SUCCESS); });
#endif
        break;
    case PROV_CB_TYPE_FAIL:
        p.st.state = SIM_PROV_FAILED;
        p.st.failed++;
        p.st.fail_type = data.prov_fail.fail_type;
        p.st.fail_detail = data.prov_fail.bearer_type;
        break;
    default:
        break;
    }
    return true;
}

void configure(sim_app::Config &cfg)
{
#if SIM_NODE_PROVISIONER
    /* Its own device key and those of the devices it provisions. */
    cfg.dev_key_num = 16;
#else
    cfg.prov_device = true;
#endif
}

/* The firmware's start with the role: settings, what was stored, the role, beacons. */
void firmware_start()
{
    Prov &p = prov();
    std::memset(&p.st, 0, sizeof(p.st));
#if SIM_NODE_PROVISIONER
    p.st.role = SIM_PROV_ROLE_PROVISIONER;
    sim_app::pbgatt::client_enable();
#else
    p.st.role = SIM_PROV_ROLE_DEVICE;
    if (!p.device_set)
        return;
    device_uuid_set(p.dev.uuid);
    prov_capabilities_t caps;
    prov_capabilities_parse(&caps, p.dev.caps);
    (void)prov_params_set(PROV_PARAMS_CAPABILITIES, &caps, sizeof(caps));
    uint16_t oob = p.dev.oob_info;
    (void)prov_params_set(PROV_PARAMS_OOB_INFO, &oob, sizeof(oob));
    /* A device serving PB-GATT is a proxy once provisioned. */
    if (p.dev.pb_gatt)
        mesh_node.features.proxy = MESH_FEATURE_ENABLE;
#endif
    mesh_node.pb_adv_retrans_count = 2;
    mesh_node.pb_adv_retrans_steps = 4;
    (void)prov_params_set(PROV_PARAMS_CALLBACK_FUN, reinterpret_cast<void *>(app_cb),
                          sizeof(prov_cb_pf));
    mesh_node_restore();
#if !SIM_NODE_PROVISIONER
    if (p.dev.snb_interval != 0)
        mesh_node.snb_interval = p.dev.snb_interval;
#endif
    prov_init();
#if !SIM_NODE_PROVISIONER
    /* Unprovisioned: beacons for PB-ADV, the provisioning service for PB-GATT. */
    if (mesh_node.node_state == UNPROV_DEVICE) {
        beacon_start();
        if (p.dev.pb_gatt)
            mesh_service_adv_start();
    }
    if (p.dev.pb_gatt)
        sim_app::pbgatt::device_enable();
#endif
}

void shutdown()
{
    pb_adv_deinit();
    prov_free();
    beacon_deinit();
    std::memset(&prov_ctx, 0, sizeof(prov_ctx));
}

int prov_device(const sim_prov_device_t *dev)
{
#if SIM_NODE_PROVISIONER
    (void)dev;
    return -1;
#else
    if (dev == nullptr || mesh_node.node_state == PROV_NODE || prov_ctx.fsm != 0)
        return -1;
    Prov &p = prov();
    p.dev = *dev;
    p.device_set = true;
    firmware_start();
    return 0;
#endif
}

int prov_start(const sim_prov_req_t *req)
{
#if SIM_NODE_PROVISIONER
    if (req == nullptr)
        return -1;
    Prov &p = prov();
    if (prov_ctx.fsm != 0 || pb_adv_link_check() || sim_app::pbgatt::state().link)
        return -1;
    if (req->bearer != SIM_PROV_BEARER_ADV && req->bearer != SIM_PROV_BEARER_GATT)
        return -1;
    p.req = *req;
    uint8_t uuid[16];
    std::memcpy(uuid, req->uuid, sizeof(uuid));
    if (req->bearer == SIM_PROV_BEARER_GATT) {
        if (!sim_app::pbgatt::client_open(uuid, req->mtu))
            return -1;
    } else if (!pb_adv_link_open(0, uuid)) {
        return -1;
    }
    p.st.state = SIM_PROV_RUNNING;
    return 0;
#else
    (void)req;
    return -1;
#endif
}

void prov_status(sim_prov_status_t *out)
{
    *out = prov().st;
    out->fsm = prov_ctx.fsm;
    const sim_app::pbgatt::State g = sim_app::pbgatt::state();
    out->link = pb_adv_link_check() || g.link ? 1 : 0;
    out->gatt_link = g.link ? 1 : 0;
    out->gatt_mtu = g.mtu;
    out->gatt_connections = g.connections;
    out->gatt_refused = g.refused;
    out->scratch = prov_ctx.pctx_tmp != nullptr ? 1 : 0;
    out->provisioned = mesh_node.node_state == PROV_NODE ? 1 : 0;
    out->prov_blocks = 0;
    out->pb_adv_blocks = 0;
    for (const auto &b : host_rtos::heap_live_blocks()) {
        if (b.func.rfind("prov_", 0) == 0)
            out->prov_blocks++;
        if (b.func.rfind("pb_adv_", 0) == 0)
            out->pb_adv_blocks++;
    }
}

int app_prov_disconnect()
{
    return prov_disconnect(PB_ADV_LINK_CLOSE_PROVISIONING_FAIL) ? 0 : -1;
}

void bind(sim_node_api_t *api)
{
    api->prov_disconnect = app_prov_disconnect;
    api->prov_device = prov_device;
    api->prov_start = prov_start;
    api->prov_status = prov_status;
}

const SimProvHooks hooks = {configure, firmware_start, shutdown, bind};

}  // namespace

const SimProvHooks *sim_node_prov_hooks()
{
    return &hooks;
}
