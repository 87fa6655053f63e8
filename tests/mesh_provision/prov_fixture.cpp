#include "prov_fixture.h"

#include <cstring>
#include <memory>

#include "host_mesh.h"
#include "mesh_node.h"
#include "sim_node_app.h"

namespace prov_test {

void ProvTest::SetUp()
{
    /* The modules' state outlives a test; its handles belong to the RTOS instance that
     * the boot below forgets. */
    std::memset(&prov_ctx, 0, sizeof(prov_ctx));
    std::memset(&pb_adv_ctx, 0, sizeof(pb_adv_ctx));
    std::memset(&mesh_node, 0, sizeof(mesh_node));

    sim_app::Config cfg;
    cfg.bg_scan = true;
    sim_app::boot(cfg);
    host_log::capture(true);
    doubles::reset();
    device_role::callbacks.clear();
    host_mesh::set_handler(MESH_PB_ADV_TIMEOUT,
                           [](const mesh_inner_msg_t &msg) { pb_adv_handle_timeout(msg.parm); });
    host_mesh::set_handler(MESH_PROVISIONING_TIMEOUT,
                           [](const mesh_inner_msg_t &) { prov_handle_timeout(); });

    mesh_node.node_state = UNPROV_DEVICE;
    if (s.device_uuid.size() == sizeof(mesh_node.dev_uuid))
        std::memcpy(mesh_node.dev_uuid, s.device_uuid.data(), sizeof(mesh_node.dev_uuid));
    /* Transactions are repeated every 300 ms (one segment) to 500 ms (three). */
    mesh_node.pb_adv_retrans_count = 2;
    mesh_node.pb_adv_retrans_steps = 4;
    run_ms(5);
    taken_ = 0;
}

void ProvTest::TearDown()
{
    pb_adv_deinit();
    prov_free();
    std::memset(&prov_ctx, 0, sizeof(prov_ctx));
    run_ms(200);
    const std::string leaks = sim_app::shutdown();
    EXPECT_EQ(leaks, "");
    EXPECT_EQ(host_rtos::heap_bad_frees(), 0u);
    doubles::reset();
}

void ProvTest::deliver(const Bytes &pdu)
{
    /* A heap block of exactly the PDU's size: a read past it is caught by the
     * sanitizers. */
    std::unique_ptr<uint8_t[]> copy(new uint8_t[pdu.empty() ? 1 : pdu.size()]);
    if (!pdu.empty())
        std::memcpy(copy.get(), pdu.data(), pdu.size());
    pb_adv_receive(copy.get(), static_cast<uint8_t>(pdu.size()));
}

void ProvTest::start_sample_device()
{
    doubles::script_rand(prov_samples::reversed(s.device_private_key));
    prov_capabilities_t cap;
    std::memset(&cap, 0, sizeof(cap));
    cap.element_num = 1;
    cap.algorithm = PROV_CAP_ALGO_FIPS_P256_ELLIPTIC_CURVE;
    ASSERT_TRUE(prov_params_set(PROV_PARAMS_CAPABILITIES, &cap, sizeof(cap)));
    device_role::reset();
    prov_init();
    ASSERT_NE(prov_ctx.pctx_tmp, nullptr);
    ASSERT_EQ(prov_samples::to_hex(prov_ctx.pctx_tmp->public_key, PROV_PUBLIC_KEY_SIZE),
              prov_samples::to_hex(s.device_public_key));
    doubles::script_rand(s.device_random);
}

std::vector<Bytes> ProvTest::take_sent()
{
    std::vector<Bytes> all = doubles::pb_adv_packets();
    std::vector<Bytes> out(all.begin() + static_cast<long>(taken_), all.end());
    taken_ = all.size();
    return out;
}

size_t ProvTest::prov_blocks()
{
    size_t n = 0;
    for (const auto &b : host_rtos::heap_live_blocks())
        if (b.func.rfind("prov_", 0) == 0 || b.func.rfind("pb_adv_", 0) == 0)
            n++;
    return n;
}

std::string rx_fail(int ret)
{
    return "pb_adv_receive: fail, ret = " + std::to_string(ret);
}

}  // namespace prov_test
