#include "fixture.h"

#include <cstring>

#include "mesh_node_model.h"

namespace sample_keys {
const fakes::Bytes app_key = fakes::hex("63964771734fbd76e3b40519d1d94a48");
const fakes::Bytes net_key = fakes::hex("7dd7364cd842ad18c17c2b820c84c3d6");
const fakes::Bytes dev_key_1201 = fakes::hex("9d6dd0e96eb25dc19a40ed9914f8f03f");
}  // namespace sample_keys

void TransportTest::SetUp()
{
    host_rtos::reset();
    host_log::reset();
    host_log::print(false);
    host_log::capture(true);
    fakes::reset(task_num);
    mesh_node = mesh_node_t{};
    trans_tx_ctx = trans_tx_ctx_t{};

    features = mesh_node_features_t{};
    features.relay = MESH_FEATURE_ENABLE;
    features.proxy = MESH_FEATURE_ENABLE;
    features.fn = MESH_FEATURE_UNSUPPORTED;
    features.lpn = MESH_FEATURE_UNSUPPORTED;

    cfg = mesh_node_cfg_t{};
    cfg.dev_key_num = 2;
    cfg.net_key_num = 3;
    cfg.app_key_num = 3;
    cfg.vir_addr_num = 3;
    cfg.rpl_num = 8;
    cfg.sub_addr_num = 4;
    cfg.proxy_num = 1;

    model_info = mesh_model_info_t{};
    model_info.model_id = MESH_MODEL_TRANSFORM(0x1000);
    model_info.model_send_cb = fakes::model_send_cb;
}

void TransportTest::make_node(uint16_t addr, uint32_t iv_index, uint32_t seq, uint8_t element_num)
{
    ASSERT_TRUE(mesh_node_cfg(features, &cfg));
    for (uint8_t i = 0; i < element_num; ++i)
        ASSERT_TRUE(mesh_element_create(GATT_NS_DESC_UNKNOWN));
    ASSERT_TRUE(mesh_model_reg(0, &model_info));

    ASSERT_EQ(net_key_add(sample_keys::net_key_index_g, sample_keys::net_key.data()), 0u);
    ASSERT_EQ(app_key_add(0, sample_keys::app_key_index_g, sample_keys::app_key.data()), 0u);
    mesh_model_bind_one(&model_info, 0, true);
    ASSERT_GE(dev_key_add(0x1201, 1, sample_keys::dev_key_1201.data()), 0);

    mesh_node.unicast_addr = addr;
    mesh_node.node_state = PROV_NODE;
    mesh_node.iv_index = iv_index;
    mesh_node.iv_update_flag = 0;
    mesh_seq_set(seq);
    trans_init();
}

uint16_t TransportTest::add_friendship_key()
{
    /* P = 0x01 || LPNAddress || FriendAddress || LPNCounter || FriendCounter */
    const fakes::Bytes p = fakes::hex("01120123450000072f");
    const uint16_t index = 1;
    EXPECT_TRUE(frnd_key_update(index, 0, p.data()));
    return index;
}

uint16_t TransportTest::add_label(const fakes::Bytes &label)
{
    uint16_t index = vir_addr_add(label.data());
    EXPECT_LT(index, mesh_node.vir_addr_num);
    return index;
}

void TransportTest::subscribe(uint16_t addr)
{
    ASSERT_TRUE(mesh_model_sub(model_info.pmodel, addr));
}

mesh_msg_t TransportTest::access_msg(const fakes::Bytes &payload, uint16_t dst, bool akf,
                                     uint8_t ttl, bool szmic)
{
    payloads.push_back(payload);
    payloads.back().resize(payload.size() + 8); /* never read: the transport copies */
    mesh_msg_t msg{};
    mesh_msg_cfg(&msg);
    msg.pmodel_info = &model_info;
    msg.pbuffer = payloads.back().data();
    msg.msg_offset = 0;
    msg.msg_len = uint16_t(payload.size());
    msg.access_opcode = payload.empty() ? 0 : payload[0];
    msg.src = mesh_node.unicast_addr;
    msg.dst = dst;
    msg.seq = mesh_node.seq;
    msg.iv_index = iv_index_get_tx_value();
    msg.ttl = ttl & 0x7F;
    msg.ctl = 0;
    msg.akf = akf;
    msg.szmic = szmic;
    msg.app_key_index = 0;
    msg.net_key_index = 0;
    return msg;
}

mesh_msg_t TransportTest::control_msg(uint8_t opcode, const fakes::Bytes &params, uint16_t dst,
                                      uint8_t ttl)
{
    payloads.push_back(params);
    mesh_msg_t msg{};
    mesh_msg_cfg(&msg);
    msg.pbuffer = payloads.back().data();
    msg.msg_len = uint16_t(params.size());
    msg.src = mesh_node.unicast_addr;
    msg.dst = dst;
    msg.seq = mesh_node.seq;
    msg.iv_index = iv_index_get_tx_value();
    msg.ttl = ttl & 0x7F;
    msg.ctl = 1;
    msg.trans_opcode = opcode & 0x7F;
    msg.net_key_index = 0;
    return msg;
}

void TransportTest::receive(const fakes::Bytes &pdu, uint16_t src, uint16_t dst, uint32_t seq,
                            bool ctl, uint8_t ttl, uint16_t net_key_index, int64_t iv_index)
{
    /* The network layer's buffer: the PDU after a network header, nothing beyond it. */
    fakes::Bytes buffer(9 + pdu.size());
    for (size_t i = 0; i < pdu.size(); ++i)
        buffer[9 + i] = pdu[i];
    pdus.push_back(buffer);
    mesh_msg_t msg{};
    mesh_msg_cfg(&msg);
    msg.pbuffer = pdus.back().data();
    msg.msg_offset = 9;
    msg.msg_len = uint16_t(pdu.size());
    msg.src = src;
    msg.dst = dst;
    msg.seq = seq;
    msg.iv_index = iv_index < 0 ? mesh_node.iv_index : uint32_t(iv_index);
    msg.ttl = ttl & 0x7F;
    msg.ctl = ctl;
    msg.net_key_index = net_key_index;
    msg.rssi = -40;
    const mesh_msg_t before = msg;
    trans_receive(&msg);
    EXPECT_EQ(std::memcmp(&before, &msg, sizeof(msg)), 0) << "trans_receive changed the record";
    EXPECT_EQ(fakes::to_hex(pdus.back()), fakes::to_hex(buffer)) << "trans_receive wrote the PDU";
}

void TransportTest::advance_ms(uint64_t t)
{
    host_rtos::run_for(host_rtos::ms(t));
}

void TransportTest::TearDown()
{
    trans_deinit();
    fakes::drop_tasks();
    fakes::release_held_tasks();
    mesh_node_deinit();
    EXPECT_EQ(host_rtos::heap_live_count(), 0u) << host_rtos::heap_leak_report();
    EXPECT_EQ(host_rtos::heap_bad_frees(), 0u);
    EXPECT_EQ(host_rtos::timer_count(), 0u);
    EXPECT_EQ(fakes::free_task_count(), task_num);
    EXPECT_TRUE(fakes::state.violations.empty()) << fakes::state.violations.front();
}

std::vector<std::string> sent_pdus()
{
    std::vector<std::string> out;
    for (const fakes::Sent &s : fakes::state.sent)
        out.push_back(fakes::to_hex(s.pdu));
    return out;
}
