#include "fixture.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "mesh_node_model.h"

namespace samples {

const fakes::Bytes net_key = fakes::hex("7dd7364cd842ad18c17c2b820c84c3d6");
const fakes::Bytes app_key = fakes::hex("63964771734fbd76e3b40519d1d94a48");
const fakes::Bytes dev_key_1201 = fakes::hex("9d6dd0e96eb25dc19a40ed9914f8f03f");

namespace {

std::string text(const cJSON *node, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(node, name);
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
}

uint32_t number_hex(const cJSON *node, const char *name)
{
    const std::string t = text(node, name);
    return t.empty() ? 0 : uint32_t(std::stoul(t, nullptr, 16));
}

cJSON *parse_file(const char *path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return cJSON_Parse(ss.str().c_str());
}

std::vector<Message> load_messages()
{
    std::vector<Message> out;
    cJSON *root = parse_file(MESH_TRANSPORT_SAMPLES);
    if (root == nullptr)
        return out;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "messages"))
    {
        Message m;
        m.name = text(item, "name");
        m.iv_index = number_hex(item, "iv_index");
        m.friendship = text(item, "credentials") == "friendship";
        const cJSON *ctl = cJSON_GetObjectItemCaseSensitive(item, "ctl");
        m.ctl = cJSON_IsNumber(ctl) && ctl->valueint != 0;
        m.src = uint16_t(number_hex(item, "src"));
        m.dst = uint16_t(number_hex(item, "dst"));
        m.ttl = uint8_t(number_hex(item, "ttl"));
        const cJSON *control = cJSON_GetObjectItemCaseSensitive(item, "control");
        if (control != nullptr)
            m.parameters = fakes::hex(text(control, "parameters"));
        const cJSON *pdu = nullptr;
        cJSON_ArrayForEach(pdu, cJSON_GetObjectItemCaseSensitive(item, "lower_transport_pdus"))
        {
            m.pdus.push_back(Pdu{number_hex(pdu, "seq"), fakes::hex(text(pdu, "pdu"))});
        }
        out.push_back(m);
    }
    cJSON_Delete(root);
    return out;
}

Credentials load_credentials()
{
    Credentials c;
    cJSON *root = parse_file(MESH_SECURITY_SAMPLES);
    if (root == nullptr)
        return c;
    const cJSON *keys = cJSON_GetObjectItemCaseSensitive(root, "key_derivations");
    const cJSON *fc = cJSON_GetObjectItemCaseSensitive(keys, "friendship_credentials");
    if (fc == nullptr)
        fc = cJSON_GetObjectItemCaseSensitive(root, "friendship_credentials");
    if (fc != nullptr) {
        c.nid = uint8_t(number_hex(fc, "nid"));
        c.encryption_key = fakes::hex(text(fc, "encryption_key"));
        c.privacy_key = fakes::hex(text(fc, "privacy_key"));
    }
    cJSON_Delete(root);
    return c;
}

}  // namespace

const Message &get(const std::string &name)
{
    static const std::vector<Message> all = load_messages();
    for (const Message &m : all) {
        if (m.name == name)
            return m;
    }
    ADD_FAILURE() << "no sample " << name << " in " << MESH_TRANSPORT_SAMPLES;
    static const Message none;
    return none;
}

const Credentials &friendship_credentials()
{
    static const Credentials c = load_credentials();
    EXPECT_FALSE(c.encryption_key.empty()) << "no friendship credentials in "
                                           << MESH_SECURITY_SAMPLES;
    return c;
}

}  // namespace samples

FriendshipTest *current_test = nullptr;

void FriendshipTest::fn_cb(uint8_t lpn_index, fn_cb_type_t type, uint16_t lpn_addr)
{
    if (current_test != nullptr)
        current_test->fn_notices.push_back(Notice{lpn_index, int(type), lpn_addr});
}

void FriendshipTest::lpn_cb(uint8_t fn_index, lpn_cb_type_t type, uint16_t fn_addr)
{
    if (current_test != nullptr)
        current_test->lpn_notices.push_back(Notice{fn_index, int(type), fn_addr});
}

void FriendshipTest::SetUp()
{
    current_test = this;
    host_rtos::reset();
    host_log::reset();
    host_log::print(false);
    host_log::capture(true);
    fakes::reset(task_num);
    mesh_node = mesh_node_t{};
    trans_tx_ctx = trans_tx_ctx_t{};
    fn_ctx = fn_ctx_t{};

    features = mesh_node_features_t{};
    features.relay = MESH_FEATURE_DISABLE;
    features.proxy = MESH_FEATURE_DISABLE;
    features.fn = MESH_FEATURE_DISABLE;
    features.lpn = MESH_FEATURE_DISABLE;

    cfg = mesh_node_cfg_t{};
    cfg.dev_key_num = 2;
    cfg.net_key_num = 5;
    cfg.app_key_num = 3;
    cfg.vir_addr_num = 2;
    cfg.rpl_num = 8;
    cfg.sub_addr_num = 4;
    cfg.proxy_num = 1;

    model_info = mesh_model_info_t{};
    model_info.model_id = MESH_MODEL_TRANSFORM(0x1000);
}

void FriendshipTest::make_node(uint16_t addr, uint32_t seq)
{
    ASSERT_TRUE(mesh_node_cfg(features, &cfg));
    ASSERT_TRUE(mesh_element_create(GATT_NS_DESC_UNKNOWN));
    ASSERT_TRUE(mesh_model_reg(0, &model_info));
    ASSERT_EQ(net_key_add(samples::net_key_index_g, samples::net_key.data()), 0u);
    ASSERT_EQ(app_key_add(0, samples::app_key_index_g, samples::app_key.data()), 0u);
    mesh_model_bind_one(&model_info, 0, true);
    ASSERT_GE(dev_key_add(0x1201, 1, samples::dev_key_1201.data()), 0);
    mesh_node.unicast_addr = addr;
    mesh_node.node_state = PROV_NODE;
    mesh_node.iv_index = samples::iv_index;
    mesh_node.iv_update_flag = 0;
    mesh_seq_set(seq);
    trans_init();
}

void FriendshipTest::make_friend(uint16_t addr, uint8_t lpn_num, uint8_t queue_size)
{
    make_node(addr, 0x014820);
    fn_params_t params{queue_size};
    ASSERT_TRUE(fn_init(lpn_num, &params, fn_cb));
}

void FriendshipTest::make_lpn(uint16_t addr, uint8_t fn_num)
{
    make_node(addr, 0x000001);
    ASSERT_TRUE(lpn_init(fn_num, lpn_cb));
}

void FriendshipTest::receive(const fakes::Bytes &pdu, uint16_t src, uint16_t dst, uint32_t seq,
                             bool ctl, uint8_t ttl, uint16_t net_key_index, int8_t rssi,
                             uint8_t net_key_loop)
{
    /* The network layer's buffer: the PDU after a network header, nothing beyond it. */
    fakes::Bytes buffer(9 + pdu.size());
    std::memcpy(buffer.data() + 9, pdu.data(), pdu.size());
    pdus.push_back(buffer);
    mesh_msg_t msg{};
    mesh_msg_cfg(&msg);
    msg.pbuffer = pdus.back().data();
    msg.msg_offset = 9;
    msg.msg_len = uint16_t(pdu.size());
    msg.src = src;
    msg.dst = dst;
    msg.seq = seq;
    msg.iv_index = mesh_node.iv_index;
    msg.ttl = ttl & 0x7F;
    msg.ctl = ctl;
    msg.net_key_index = net_key_index;
    msg.net_key_loop = net_key_loop & 1;
    msg.rssi = rssi;
    trans_receive(&msg);
}

void FriendshipTest::receive_ctl(uint8_t opcode, const fakes::Bytes &params, uint16_t src,
                                 uint16_t dst, uint32_t seq, uint8_t ttl, uint16_t net_key_index,
                                 int8_t rssi, uint8_t net_key_loop)
{
    fakes::Bytes pdu{uint8_t(opcode & 0x7F)};
    pdu.insert(pdu.end(), params.begin(), params.end());
    receive(pdu, src, dst, seq, true, ttl, net_key_index, rssi, net_key_loop);
}

bool FriendshipTest::handle_ctl(bool fn, uint8_t opcode, const fakes::Bytes &params, uint16_t src,
                                uint16_t dst, uint8_t ttl, uint16_t net_key_index, int8_t rssi)
{
    pdus.push_back(params);
    mesh_msg_t msg{};
    mesh_msg_cfg(&msg);
    msg.pbuffer = pdus.back().data();
    msg.msg_offset = 0;
    msg.msg_len = uint16_t(params.size());
    msg.src = src;
    msg.dst = dst;
    msg.seq = 1;
    msg.iv_index = mesh_node.iv_index;
    msg.ttl = ttl & 0x7F;
    msg.ctl = 1;
    msg.trans_opcode = opcode & 0x7F;
    msg.net_key_index = net_key_index;
    msg.rssi = rssi;
    return fn ? fn_handle_msg(&msg) : lpn_handle_msg(&msg);
}

mesh_key_state_t FriendshipTest::key_state(uint16_t index) const
{
    if (index >= mesh_node.net_key_num)
        return MESH_KEY_STATE_INVALID;
    return mesh_node.net_key_list[index].key_state;
}

const net_key_t *FriendshipTest::tx_key(uint16_t index) const
{
    if (index >= mesh_node.net_key_num)
        return nullptr;
    const net_key_list_t &e = mesh_node.net_key_list[index];
    uint8_t loop = key_state_to_tx_loop(e.key_state);
    return loop < 2 ? e.pnet_key[loop] : nullptr;
}

void FriendshipTest::TearDown()
{
    fn_deinit();
    lpn_deinit();
    trans_deinit();
    fakes::drop_tasks();
    fakes::release_held_tasks();
    mesh_node_deinit();
    current_test = nullptr;
    EXPECT_EQ(host_rtos::heap_live_count(), 0u) << host_rtos::heap_leak_report();
    EXPECT_EQ(host_rtos::heap_bad_frees(), 0u);
    EXPECT_EQ(host_rtos::timer_count(), 0u);
    EXPECT_EQ(fakes::free_task_count(), task_num);
    EXPECT_TRUE(fakes::state.violations.empty()) << fakes::state.violations.front();
}
