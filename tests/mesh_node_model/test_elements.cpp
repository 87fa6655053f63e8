/*
 * Elements, model registration and lookup, and Composition Data page 0.
 */
#include <gtest/gtest.h>

#include <deque>

#include "node_env.h"

namespace {

class ElementTest : public NodeEnvTest {
protected:
    /* Model information that outlives the node (owned by the "application"). */
    mesh_model_info_t *info(uint32_t model_id)
    {
        infos.emplace_back();
        infos.back().model_id = model_id;
        return &infos.back();
    }

    std::deque<mesh_model_info_t> infos;
};

TEST_F(ElementTest, FirstElementRegistersTheConfigurationServerOnce)
{
    ASSERT_TRUE(configure());
    ASSERT_TRUE(mesh_element_create(GATT_NS_DESC_FIRST));
    ASSERT_TRUE(mesh_element_create(0x0002));
    ASSERT_TRUE(mesh_element_create(GATT_NS_DESC_FRONT));
    size_t cfg_servers = 0;
    for (uint8_t e = 0; e < 3; ++e)
        for (uint8_t m = 0; mesh_model_get(e, m) != nullptr; ++m)
            cfg_servers += mesh_model_get(e, m)->pmodel_info->model_id == MESH_MODEL_CFG_SERVER;
    EXPECT_EQ(cfg_servers, 1u);

    mesh_element_t *e0 = mesh_element_get(0);
    mesh_element_t *e1 = mesh_element_get(1);
    ASSERT_NE(e0, nullptr);
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(e0->element_index, 0);
    EXPECT_EQ(e1->element_index, 1);
    EXPECT_EQ(e1->loc, 0x0002);
    EXPECT_EQ(mesh_element_get(2)->loc, GATT_NS_DESC_FRONT);
    EXPECT_EQ(mesh_element_get(3), nullptr);

    /* The configuration server sits on the primary element only. */
    ASSERT_EQ(e0->model_queue.count, 1u);
    EXPECT_EQ(e1->model_queue.count, 0u);
    EXPECT_EQ(mesh_model_get(0, 0)->pmodel_info, host_mesh::cfg_server_info());
    EXPECT_EQ(host_mesh::cfg_server_info()->model_id, MESH_MODEL_CFG_SERVER);
}

TEST_F(ElementTest, ElementByAddress)
{
    configure_with_elements({1, 2, 3});
    mesh_node.unicast_addr = 0x0100;
    struct Case {
        uint16_t addr;
        int element;  /* -1: none */
    } cases[] = {{0x00FF, -1}, {0x0100, 0}, {0x0101, 1}, {0x0102, 2}, {0x0103, -1}, {0xFFFF, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        mesh_element_t *e = mesh_element_get_by_addr(c.addr);
        if (c.element < 0)
            EXPECT_EQ(e, nullptr);
        else
            EXPECT_EQ(e, mesh_element_get(uint8_t(c.element)));
    }
}

TEST_F(ElementTest, RegistrationFillsTheInformationAndNumbersModelsNodeWide)
{
    configure_with_elements({1, 2});
    mesh_model_info_t *a = info(MESH_MODEL_TRANSFORM(0x1000));
    mesh_model_info_t *b = info(MESH_MODEL_TRANSFORM(0x1000));
    mesh_model_info_t *v = info(0x00011234);
    mesh_model_info_t *c = info(MESH_MODEL_TRANSFORM(0x1002));

    ASSERT_TRUE(mesh_model_reg(0, a));
    /* The same SIG id again on the same element fails, on another element it works. */
    EXPECT_FALSE(mesh_model_reg(0, b));
    EXPECT_EQ(log_count("mesh_model_reg: model id " + std::to_string(MESH_MODEL_TRANSFORM(0x1000)) +
                        " exists on element index 0!"),
              1u);
    ASSERT_TRUE(mesh_model_reg(1, b));
    ASSERT_TRUE(mesh_model_reg(1, v));
    ASSERT_TRUE(mesh_model_reg(0, c));
    EXPECT_FALSE(mesh_model_reg(2, info(MESH_MODEL_TRANSFORM(0x1300))));
    EXPECT_EQ(log_count("mesh_model_reg: wrong element index 2!"), 1u);

    /* Configuration server first (number 0), then registration order. */
    EXPECT_EQ(mesh_node.model_num, 5);
    EXPECT_EQ(mesh_model_num(), 5);
    EXPECT_EQ(mesh_model_get_index(a->pmodel), 1);
    EXPECT_EQ(mesh_model_get_index(b->pmodel), 2);
    EXPECT_EQ(mesh_model_get_index(v->pmodel), 3);
    EXPECT_EQ(mesh_model_get_index(c->pmodel), 4);

    EXPECT_EQ(a->element_index, 0);
    EXPECT_EQ(a->model_index, 1);
    EXPECT_EQ(c->model_index, 2);
    EXPECT_EQ(b->element_index, 1);
    EXPECT_EQ(b->model_index, 0);
    EXPECT_EQ(v->model_index, 1);
    EXPECT_EQ(b->pelement, mesh_element_get(1));
    EXPECT_EQ(b->pmodel->pmodel_info, b);
    EXPECT_EQ(b->pmodel->pub_params.pub_ttl, 7);
    EXPECT_EQ(b->pmodel->pub_params.pub_addr, 0);
    EXPECT_EQ(b->pmodel->pub_timer, nullptr);

    /* Lookups. */
    EXPECT_EQ(mesh_model_get(0, 2), c->pmodel);
    EXPECT_EQ(mesh_model_get(0, 3), nullptr);
    EXPECT_EQ(mesh_model_get(2, 0), nullptr);
    /* By number the models count in element order: element 0 holds cfg, a, c. */
    EXPECT_EQ(mesh_model_get_by_num(2), c->pmodel);
    EXPECT_EQ(mesh_model_get_by_num(3), b->pmodel);
    EXPECT_EQ(mesh_model_get_by_num(5), nullptr);
    EXPECT_EQ(mesh_model_get_by_index(4), c->pmodel);
    EXPECT_EQ(mesh_model_get_by_index(5), nullptr);
    EXPECT_EQ(mesh_model_get_by_model_id(mesh_element_get(1), 0x00011234), v->pmodel);
    EXPECT_EQ(mesh_model_get_by_model_id(mesh_element_get(1), MESH_MODEL_CFG_SERVER), nullptr);
    EXPECT_EQ(mesh_model_get_by_model_id(nullptr, 0x00011234), nullptr);
    EXPECT_EQ(mesh_model_info_get_by_model_id(0, MESH_MODEL_TRANSFORM(0x1002)), c);
    EXPECT_EQ(mesh_model_info_get_by_model_id(1, MESH_MODEL_TRANSFORM(0x1002)), nullptr);
    EXPECT_EQ(mesh_model_info_get_by_model_id(7, MESH_MODEL_TRANSFORM(0x1002)), nullptr);
}

TEST_F(ElementTest, SigAndVendorModelIds)
{
    EXPECT_EQ(MESH_MODEL_TRANSFORM(0x1000), 0x1000FFFFu);
    EXPECT_TRUE(MESH_IS_SIG_MODEL(MESH_MODEL_TRANSFORM(0x0002)));
    EXPECT_FALSE(MESH_IS_SIG_MODEL(0x00011234u));
}

TEST_F(ElementTest, AllocationFailuresLeaveNothingBehind)
{
    configure_with_elements({1});
    struct Case {
        uint64_t fail_nth;
        const char *message;
    } cases[] = {
        {1, "mesh_model_reg: fail to allocate memory for the new model!"},
        {2, "mesh_model_reg: fail to allocate memory1 for the new model!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        size_t blocks = host_rtos::heap_live_count();
        mesh_model_info_t *m = info(MESH_MODEL_TRANSFORM(0x1000));
        host_rtos::heap_fail_nth(c.fail_nth);
        EXPECT_FALSE(mesh_model_reg(0, m));
        EXPECT_EQ(log_count(c.message), 1u);
        EXPECT_EQ(host_rtos::heap_live_count(), blocks);
        EXPECT_EQ(mesh_element_get(0)->model_queue.count, 1u);
        EXPECT_EQ(mesh_node.model_num, 1);
        EXPECT_EQ(m->pmodel, nullptr);
    }
    host_rtos::heap_fail_nth(1);
    EXPECT_FALSE(mesh_element_create(2));
    EXPECT_EQ(log_count("mesh_element_create: fail to allocate memory for the new element!"), 1u);
    EXPECT_EQ(mesh_node.element_queue.count, 1u);
    /* The next element still gets the next position. */
    ASSERT_TRUE(mesh_element_create(2));
    EXPECT_EQ(mesh_element_get(1)->element_index, 1);
}

TEST_F(ElementTest, NodeWithoutApplicationKeysStillRegistersModels)
{
    cfg.app_key_num = 0;
    configure_with_elements({1});
    EXPECT_TRUE(mesh_model_reg(0, info(MESH_MODEL_HEALTH_SERVER)));
    EXPECT_EQ(mesh_model_get_available_key(infos.back().pmodel->pmodel_info), -1);
}

/* ---- Composition Data page 0 ---- */

class CompoDataTest : public ElementTest {
protected:
    std::vector<uint8_t> page() const
    {
        return std::vector<uint8_t>(mesh_node.compo_data[0],
                                    mesh_node.compo_data[0] + mesh_node.compo_data_size[0]);
    }
};

TEST_F(CompoDataTest, SingleElementOfThePublishedExample)
{
    configure_with_elements({GATT_NS_DESC_FRONT});
    ASSERT_TRUE(mesh_model_reg(0, info(MESH_MODEL_HEALTH_SERVER)));
    ASSERT_TRUE(mesh_model_reg(0, info((0x0001u << 16) | 0x1234u)));
    compo_data_page0_header_t header{0x0000, 0x0000, 0x0000};
    ASSERT_TRUE(compo_data_page0_gen(&header));
    std::vector<uint8_t> p = page();
    ASSERT_EQ(p.size(), 22u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 10, p.end()),
              env::hex("000102010000020034120100"));
}

TEST_F(CompoDataTest, SeveralElementsWithSigAndVendorModels)
{
    /* relay enabled, proxy disabled, friend and low power not supported. */
    features.relay = MESH_FEATURE_ENABLE;
    features.proxy = MESH_FEATURE_DISABLE;
    features.fn = MESH_FEATURE_UNSUPPORTED;
    features.lpn = MESH_FEATURE_UNSUPPORTED;
    configure_with_elements({0x0100, 0x0101, 0x0000});
    /* Element 0: configuration server (at creation), then a vendor model registered
     * before two SIG models - SIG ids come first in the page, each kind in
     * registration order. */
    ASSERT_TRUE(mesh_model_reg(0, info((0x0001u << 16) | 0x005Du)));
    ASSERT_TRUE(mesh_model_reg(0, info(MESH_MODEL_HEALTH_SERVER)));
    ASSERT_TRUE(mesh_model_reg(0, info(MESH_MODEL_TRANSFORM(0x1000))));
    ASSERT_TRUE(mesh_model_reg(1, info((0x0002u << 16) | 0x005Du)));
    ASSERT_TRUE(mesh_model_reg(1, info(MESH_MODEL_TRANSFORM(0x1000))));
    ASSERT_TRUE(mesh_model_reg(1, info((0x0003u << 16) | 0x0136u)));
    ASSERT_TRUE(mesh_model_reg(2, info((0xABCDu << 16) | 0x1234u)));

    compo_data_page0_header_t header{0x005D, 0x0001, 0x0002};
    ASSERT_TRUE(compo_data_page0_gen(&header));
    /* Worked out by hand from the layout. */
    const std::string expected =
        "5d00" "0100" "0200" "0800" "0300"          /* CID PID VID CRPL(8) features */
        "0001" "03" "01" "0000" "0200" "0010" "5d000100" /* element 0 */
        "0101" "01" "02" "0010" "5d000200" "36010300"    /* element 1 */
        "0000" "00" "01" "3412cdab";                     /* element 2 */
    EXPECT_EQ(page(), env::hex(expected));
    EXPECT_EQ(mesh_node.compo_data_size[0], 46);
    EXPECT_EQ(log_count("compo_data_page0_gen: len = 46, value ="), 1u);
    const host_log::Record *dump = nullptr;
    for (const host_log::Record &r : host_log::records()) {
        if (!r.dump.empty())
            dump = &r;
    }
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(dump->dump, page());

    /* A second page replaces the first (the heap check of TearDown sees a leak
     * otherwise). */
    header.version_id = 0x0003;
    ASSERT_TRUE(compo_data_page0_gen(&header));
    EXPECT_EQ(page()[4], 0x03);
}

TEST_F(CompoDataTest, FeatureBits)
{
    struct Case {
        uint8_t relay, proxy, fn, lpn;
        uint8_t bits;
    } cases[] = {
        {0, 0, 0, 0, 0x0F}, {1, 1, 1, 1, 0x0F}, {2, 2, 2, 2, 0x00},
        {1, 2, 2, 2, 0x01}, {2, 0, 2, 2, 0x02}, {2, 2, 1, 2, 0x04}, {2, 2, 2, 0, 0x08},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.bits));
        features.relay = c.relay;
        features.proxy = c.proxy;
        features.fn = c.fn;
        features.lpn = c.lpn;
        configure_with_elements({0});
        ASSERT_TRUE(mesh_model_reg(0, info(MESH_MODEL_HEALTH_SERVER)));
        compo_data_page0_header_t header{};
        ASSERT_TRUE(compo_data_page0_gen(&header));
        EXPECT_EQ(page()[8], c.bits);
        EXPECT_EQ(page()[9], 0);
        mesh_node_deinit();
    }
}

TEST_F(CompoDataTest, PrimaryElementWithoutHealthServer)
{
    configure_with_elements({0, 0});
    ASSERT_TRUE(mesh_model_reg(1, info(MESH_MODEL_HEALTH_SERVER)));
    compo_data_page0_header_t header{};
    EXPECT_FALSE(compo_data_page0_gen(&header));
    EXPECT_EQ(log_count("compo_data_page0_gen: health server model is mandatary for the primary element!"),
              1u);
    /* The buffer stays allocated with its length (freed by the tear-down). */
    EXPECT_NE(mesh_node.compo_data[0], nullptr);
    EXPECT_EQ(mesh_node.compo_data_size[0], 10 + 4 + 2 + 4 + 2);
}

TEST_F(CompoDataTest, AllocationFailure)
{
    configure_with_elements({0});
    ASSERT_TRUE(mesh_model_reg(0, info(MESH_MODEL_HEALTH_SERVER)));
    compo_data_page0_header_t header{};
    host_rtos::heap_fail_nth(1);
    EXPECT_FALSE(compo_data_page0_gen(&header));
    EXPECT_EQ(mesh_node.compo_data[0], nullptr);
    EXPECT_EQ(mesh_node.compo_data_size[0], 0);
    EXPECT_EQ(log_count("compo_data_page0_gen: failed to allocate memory for the composition data page 0!"),
              1u);
}

}  // namespace
