#include "role_fixture.h"

#include <cstdio>
#include <cstring>

#include "host_mesh.h"
#include "mesh_beacon.h"
#include "sim_node_app.h"

namespace role_test {

namespace {

RoleTest *current = nullptr;

}  // namespace

NodeSetup::NodeSetup()
{
    features.role = MESH_ROLE_DEVICE;
    features.relay = MESH_FEATURE_ENABLE;
    features.proxy = MESH_FEATURE_ENABLE;
    features.fn = MESH_FEATURE_UNSUPPORTED;
    features.lpn = MESH_FEATURE_UNSUPPORTED;
    features.prov = MESH_FEATURE_ENABLE;
    features.udb = 1;
    features.snb = 1;
    features.bg_scan = 1;
    features.flash = 1;
    cfg.dev_key_num = 1;
    cfg.net_key_num = 2;
    cfg.app_key_num = 2;
    cfg.vir_addr_num = 1;
    cfg.rpl_num = 4;
    cfg.sub_addr_num = 2;
    cfg.proxy_num = 2;
    uuid = prov_samples::sample().device_uuid;
}

std::string hex(const uint8_t *p, size_t n)
{
    return prov_samples::to_hex(p, n);
}

std::string hex(const Bytes &b)
{
    return prov_samples::to_hex(b);
}

bool RoleTest::app_cb(prov_cb_type_t type, prov_cb_data_t data)
{
    RoleTest *t = current;
    if (t == nullptr)
        return true;
    Cb c;
    c.type = type;
    c.at = host_rtos::now();
    switch (type) {
    case PROV_CB_TYPE_PB_ADV_LINK_STATE:
        c.link = static_cast<uint8_t>(data.pb_generic_cb_type);
        break;
    case PROV_CB_TYPE_FAIL:
        c.fail_type = data.prov_fail.fail_type;
        c.detail = data.prov_fail.bearer_type;
        break;
    case PROV_CB_TYPE_START:
    case PROV_CB_TYPE_AUTH_DATA:
        if (data.pprov_start != nullptr)
            c.start = *data.pprov_start;
        break;
    case PROV_CB_TYPE_PATH_CHOOSE:
        if (data.pprov_capabilities != nullptr)
            std::memcpy(&c.caps, data.pprov_capabilities, sizeof(c.caps));
        break;
    case PROV_CB_TYPE_COMPLETE:
        if (data.pprov_data != nullptr)
            std::memcpy(&c.data, data.pprov_data, sizeof(c.data));
        break;
    default:
        break;
    }
    t->cbs.push_back(c);
    if (t->app)
        return t->app(type, data);
    return true;
}

void RoleTest::boot()
{
    /* The modules' state outlives a test; its handles belong to the RTOS instance that
     * the boot below forgets. */
    std::memset(&prov_ctx, 0, sizeof(prov_ctx));
    std::memset(&pb_adv_ctx, 0, sizeof(pb_adv_ctx));
    std::memset(&mesh_node, 0, sizeof(mesh_node));
    pf_pb_gatt_cb = nullptr;
    sim_app::Config cfg;
    cfg.bg_scan = true;
    sim_app::boot(cfg);
    host_log::capture(true);
    doubles::reset();
    role_env::reset();
    run_ms(5);
}

void RoleTest::SetUp()
{
    current = this;
    cbs.clear();
    boot();
}

void RoleTest::configure(const NodeSetup &setup)
{
    /* The test's configuration replaces the simulator node's default one. */
    mesh_node_deinit();
    ASSERT_TRUE(mesh_node_cfg(setup.features, &setup.cfg));
    for (uint8_t i = 0; i < setup.elements; ++i)
        ASSERT_TRUE(mesh_element_create(GATT_NS_DESC_UNKNOWN));
    ASSERT_EQ(setup.uuid.size(), 16u);
    device_uuid_set(setup.uuid.data());
    /* Transactions are repeated every 300 ms (one segment) to 500 ms (three). */
    mesh_node.pb_adv_retrans_count = 2;
    mesh_node.pb_adv_retrans_steps = 4;
    prov_capabilities_t caps = setup.caps;
    ASSERT_TRUE(prov_params_set(PROV_PARAMS_CAPABILITIES, &caps, sizeof(caps)));
    ASSERT_TRUE(prov_params_set(PROV_PARAMS_CALLBACK_FUN, reinterpret_cast<void *>(app_cb),
                                sizeof(prov_cb_pf)));
    /* Start-up of the firmware: what was stored, then the role. */
    mesh_node_restore();
    prov_init();
    if (mesh_node.node_state == UNPROV_DEVICE && mesh_node.features.role == MESH_ROLE_DEVICE) {
        if (mesh_node.features.udb)
            beacon_start();
        if (mesh_node.features.prov == MESH_FEATURE_ENABLE)
            mesh_service_adv_start();
    }
}

bool RoleTest::run_until(const std::function<bool()> &cond, uint64_t limit_ms)
{
    for (uint64_t t = 0; t < limit_ms; t += 10) {
        if (cond())
            return true;
        run_ms(10);
    }
    return cond();
}

std::vector<Cb> RoleTest::of(prov_cb_type_t type) const
{
    std::vector<Cb> out;
    for (const auto &c : cbs)
        if (c.type == type)
            out.push_back(c);
    return out;
}

std::vector<prov_cb_type_t> RoleTest::flow() const
{
    std::vector<prov_cb_type_t> out;
    for (const auto &c : cbs)
        if (c.type != PROV_CB_TYPE_PB_ADV_LINK_STATE)
            out.push_back(c.type);
    return out;
}

size_t RoleTest::prov_blocks()
{
    size_t n = 0;
    for (const auto &b : host_rtos::heap_live_blocks())
        if (b.func.rfind("prov_", 0) == 0)
            n++;
    return n;
}

size_t RoleTest::pb_adv_blocks()
{
    size_t n = 0;
    for (const auto &b : host_rtos::heap_live_blocks())
        if (b.func.rfind("pb_adv_", 0) == 0)
            n++;
    return n;
}

void RoleTest::release()
{
    pb_adv_deinit();
    prov_free();
    beacon_deinit();
    mesh_node_deinit();
    std::memset(&prov_ctx, 0, sizeof(prov_ctx));
    run_ms(200);
    host_mesh::rpl_free();
    const std::string leaks = sim_app::shutdown();
    EXPECT_EQ(leaks, "");
    EXPECT_EQ(host_rtos::heap_bad_frees(), 0u);
}

void RoleTest::power_cycle(const NodeSetup &setup)
{
    const std::vector<uint8_t> image = host_mesh::flash_image();
    release();
    cbs.clear();
    boot();
    host_mesh::flash_load_image(image);
    configure(setup);
}

void RoleTest::TearDown()
{
    release();
    doubles::reset();
    current = nullptr;
}

}  // namespace role_test
