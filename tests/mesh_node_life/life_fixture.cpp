#include "life_fixture.h"

#include <cstdio>

#include "mesh_rpl.h"

namespace {

const auto kDevKey = env::hex("9d6dd0e96eb25dc19a40ed9914f8f03f");
const auto kNetKey = env::hex("7dd7364cd842ad18c17c2b820c84c3d6");
const auto kNetKeyNew = env::hex("f7a2a44f8e8a8029064f173ddc1e2b00");
const auto kNetKey2 = env::hex("efb2255e6422d330088e09bb015ed707");
const auto kAppKey = env::hex("63964771734fbd76e3b40519d1d94a48");
const auto kAppKey2 = env::hex("3216d1509884b533248541792b877f98");
const auto kLabel = env::hex("0073e7e4d8b9440faf8415df4c56c0e1");
const auto kUuid = env::hex("70cf7c9732a345b691494810d2e9cbf4");

int32_t no_pub(mesh_model_info_t *, bool)
{
    return 0;
}

void store(flash_params_type_t type, uint16_t index)
{
    mesh_flash_store(type, &index);
}

/* Each step changes the node and stores what it changed. */
const std::vector<std::function<void(LifeTest &, std::deque<mesh_model_info_t> &)>> &steps()
{
    using Infos = std::deque<mesh_model_info_t>;
    static const std::vector<std::function<void(LifeTest &, Infos &)>> s = {
        [](LifeTest &, Infos &) {
            device_uuid_set(kUuid.data());
            mesh_node.unicast_addr = 0x0100;
            mesh_node.node_state = PROV_NODE;
            mesh_flash_store(MESH_FLASH_PARAMS_NODE_INFO, nullptr);
        },
        [](LifeTest &, Infos &) {
            ASSERT_EQ(dev_key_add(0x0100, 2, kDevKey.data()), 0);
            store(MESH_FLASH_PARAMS_DEV_KEY, 0);
        },
        [](LifeTest &, Infos &) {
            ASSERT_EQ(net_key_add(0x000, kNetKey.data()), 0);
            store(MESH_FLASH_PARAMS_NET_KEY, 0);
        },
        [](LifeTest &, Infos &) {
            iv_index_set(0x12345678);
            mesh_node.iv_update_flag = 1;
            mesh_flash_store(MESH_FLASH_PARAMS_IV_INDEX, nullptr);
        },
        [](LifeTest &, Infos &) {
            mesh_node.seq = 0x1234;
            mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &mesh_node.seq);
        },
        [](LifeTest &, Infos &) {
            ASSERT_EQ(app_key_add(0, 0x010, kAppKey.data()), 0);
            store(MESH_FLASH_PARAMS_APP_KEY, 0);
        },
        [](LifeTest &, Infos &) {
            ASSERT_EQ(net_key_add(0x123, kNetKey2.data()), 1);
            store(MESH_FLASH_PARAMS_NET_KEY, 1);
        },
        [](LifeTest &, Infos &) {
            ASSERT_EQ(app_key_add(1, 0x456, kAppKey2.data()), 1);
            store(MESH_FLASH_PARAMS_APP_KEY, 1);
        },
        [](LifeTest &, Infos &) {
            /* Key Refresh of the primary subnet: new key in slot 1. */
            ASSERT_TRUE(net_key_update(0, 0x000, kNetKeyNew.data()));
            store(MESH_FLASH_PARAMS_NET_KEY, 0);
        },
        [](LifeTest &, Infos &) {
            mesh_node.ttl = 5;
            mesh_flash_store(MESH_FLASH_PARAMS_TTL, nullptr);
        },
        [](LifeTest &, Infos &) {
            mesh_node.features.relay = MESH_FEATURE_DISABLE;
            mesh_flash_store(MESH_FLASH_PARAMS_FEATURES, nullptr);
        },
        [](LifeTest &, Infos &) {
            mesh_node.net_trans_count = 3;
            mesh_node.net_trans_steps = 4;
            mesh_node.relay_retrans_count = 2;
            mesh_node.relay_retrans_steps = 5;
            mesh_flash_store(MESH_FLASH_PARAMS_NWK_TX_PARAMS, nullptr);
        },
        [](LifeTest &, Infos &) {
            /* A label used by a publication and a subscription. */
            ASSERT_EQ(vir_addr_add(kLabel.data()), 0);
            ASSERT_EQ(vir_addr_add(kLabel.data()), 0);
            store(MESH_FLASH_PARAMS_VIR_ADDR, 0);
        },
        [](LifeTest &, Infos &i) {
            mesh_model_pub_params_t p{};
            p.pub_addr = 0xC001;
            p.pub_key_info.app_key_index = 0x010;
            p.pub_ttl = 3;
            p.pub_period.steps = 2;
            p.pub_period.resol = 1;
            p.pub_retrans_info.count = 2;
            p.pub_retrans_info.steps = 3;
            mesh_model_pub_params_set(i[2].pmodel, p);
            store(MESH_FLASH_PARAMS_MODEL_PUB_PARAMS, 2);
        },
        [](LifeTest &, Infos &i) {
            mesh_model_bind_one(&i[2], 0, true);
            store(MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING, 2);
        },
        [](LifeTest &, Infos &i) {
            /* Through the client, into the server's list it shares. */
            ASSERT_TRUE(mesh_model_sub(i[4].pmodel, 0xC002));
            ASSERT_TRUE(mesh_model_sub(i[4].pmodel, 0x8000));
            store(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, 4);
        },
        [](LifeTest &, Infos &i) {
            mesh_model_bind_one(&i[3], 1, true);
            store(MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING, 3);
        },
        [](LifeTest &, Infos &i) {
            ASSERT_TRUE(mesh_model_sub(i[3].pmodel, 0xC003));
            store(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, 3);
        },
        [](LifeTest &, Infos &) {
            ASSERT_EQ(rpl_check(0x12345678, 0x0201, 10, true), 0);
            ASSERT_EQ(rpl_check(0x12345677, 0x0202, 77, true), 0);
            mesh_flash_store(MESH_FLASH_PARAMS_RPL, nullptr);
        },
        [](LifeTest &, Infos &) {
            ASSERT_EQ(rpl_check(0x12345678, 0x0201, 11, true), 0);
            store(MESH_FLASH_PARAMS_RPL_ENTRY, 0);
        },
        [](LifeTest &, Infos &) {
            ASSERT_TRUE(net_key_refresh(0)); /* phase 2 */
            store(MESH_FLASH_PARAMS_NET_KEY, 0);
        },
        [](LifeTest &, Infos &) {
            mesh_model_sub_clear(mesh_model_get(1, 0)); /* the vendor model's list */
            store(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, 3);
        },
        [](LifeTest &, Infos &) {
            mesh_node.seq = 0x1300;
            mesh_node.iv_update_flag = 0;
            mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &mesh_node.seq);
        },
    };
    return s;
}

}  // namespace

void LifeTest::build_app()
{
    infos.clear();
    ASSERT_TRUE(mesh_element_create(0x0100));
    ASSERT_TRUE(mesh_element_create(0x0101));
    const uint32_t ids[] = {MESH_MODEL_HEALTH_SERVER, MESH_MODEL_TRANSFORM(0x1000),
                            (0x0001u << 16) | 0x005Du, MESH_MODEL_TRANSFORM(0x1001)};
    const uint8_t elements[] = {0, 0, 1, 1};
    infos.emplace_back(); /* slot of the configuration server */
    for (size_t i = 0; i < 4; ++i) {
        infos.emplace_back();
        infos.back().model_id = ids[i];
        infos.back().model_pub_cb = no_pub;
    }
    infos[4].pmodel_bound = &infos[2];
    for (size_t i = 1; i < infos.size(); ++i)
        ASSERT_TRUE(mesh_model_reg(elements[i - 1], &infos[i]));
    infos[0] = mesh_model_info_t{};
    infos[0].pmodel = mesh_model_get(0, 0);
}

void LifeTest::start_node()
{
    ASSERT_TRUE(configure());
    build_app();
}

void LifeTest::provision_by_hand(const std::function<void()> &after)
{
    for (const auto &step : steps()) {
        step(*this, infos);
        if (after)
            after();
    }
}

size_t LifeTest::provision_steps() const
{
    return steps().size();
}

std::string LifeTest::temp_path(const std::string &name)
{
    std::string path = testing::TempDir() + "mesh_node_life_" + name;
    std::remove(path.c_str());
    std::remove((path + ".new").c_str());
    return path;
}
