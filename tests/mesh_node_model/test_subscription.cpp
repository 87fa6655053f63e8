/*
 * Subscription lists (add, delete, overwrite, full list, shared lists, virtual
 * entries) and application-key binding.
 */
#include <gtest/gtest.h>

#include <deque>

#include "node_env.h"

namespace {

const auto kLabel = env::hex("0073e7e4d8b9440faf8415df4c56c0e1"); /* virtual address 0xb529 */
const uint16_t kLabelAddr = 0xB529;
const auto kAppKey = env::hex("63964771734fbd76e3b40519d1d94a48");
const auto kNetKey = env::hex("7dd7364cd842ad18c17c2b820c84c3d6");

class SubscriptionTest : public NodeEnvTest {
protected:
    void SetUp() override
    {
        NodeEnvTest::SetUp();
        configure_with_elements({0, 0});
        for (uint32_t id : {0x1000u, 0x1001u, 0x1002u}) {
            infos.emplace_back();
            infos.back().model_id = MESH_MODEL_TRANSFORM(id);
            ASSERT_TRUE(mesh_model_reg(1, &infos.back()));
        }
        a = infos[0].pmodel;
        b = infos[1].pmodel;
        c = infos[2].pmodel;
    }

    std::vector<uint16_t> dump(mesh_model_t *m, uint8_t max = 255)
    {
        std::vector<uint16_t> out(max);
        out.resize(mesh_model_sub_dump(m, out.data(), max));
        return out;
    }

    std::deque<mesh_model_info_t> infos;
    mesh_model_t *a = nullptr, *b = nullptr, *c = nullptr;
};

TEST_F(SubscriptionTest, AddressesThatCannotBeSubscribed)
{
    for (uint16_t addr : {0x0000, 0x0001, 0x7FFF, 0xFFFF}) {
        SCOPED_TRACE(addr);
        EXPECT_FALSE(mesh_model_sub(a, addr));
        EXPECT_FALSE(mesh_model_sub_check(a, addr));
        EXPECT_FALSE(mesh_node_sub_check(addr));
    }
    EXPECT_EQ(a->sub_queue.count, 0u);
    /* Other fixed group addresses are ordinary group addresses here. */
    EXPECT_TRUE(mesh_model_sub(a, 0xFFFC));
    EXPECT_FALSE(mesh_model_sub_check(nullptr, 0xC000));
    EXPECT_FALSE(mesh_model_sub(nullptr, 0xC000));
}

TEST_F(SubscriptionTest, AddDeleteOverwriteAndFullList)
{
    ASSERT_EQ(mesh_node.sub_addr_num, 4);
    EXPECT_TRUE(mesh_model_sub(a, 0xC001));
    EXPECT_TRUE(mesh_model_sub(a, 0xC002));
    /* Adding an address again succeeds without a second entry. */
    EXPECT_TRUE(mesh_model_sub(a, 0xC001));
    EXPECT_EQ(dump(a), (std::vector<uint16_t>{0xC001, 0xC002}));
    EXPECT_TRUE(mesh_model_sub(a, 0xC003));
    EXPECT_TRUE(mesh_model_sub(a, 0xC004));
    /* The (sub_addr_num + 1)-th address fails, one already there still succeeds. */
    size_t blocks = host_rtos::heap_live_count();
    EXPECT_FALSE(mesh_model_sub(a, 0xC005));
    EXPECT_TRUE(mesh_model_sub(a, 0xC004));
    EXPECT_EQ(host_rtos::heap_live_count(), blocks);
    EXPECT_EQ(dump(a), (std::vector<uint16_t>{0xC001, 0xC002, 0xC003, 0xC004}));
    EXPECT_EQ(dump(a, 2), (std::vector<uint16_t>{0xC001, 0xC002}));
    EXPECT_TRUE(mesh_model_sub_check(a, 0xC003));
    EXPECT_TRUE(mesh_node_sub_check(0xC003));
    EXPECT_FALSE(mesh_model_sub_check(b, 0xC003));

    /* Delete: the first matching entry goes, order of the rest is kept. */
    EXPECT_TRUE(mesh_model_unsub(a, 0xC002));
    EXPECT_FALSE(mesh_model_unsub(a, 0xC002));
    EXPECT_EQ(dump(a), (std::vector<uint16_t>{0xC001, 0xC003, 0xC004}));
    EXPECT_TRUE(mesh_model_unsub(a, 0xC004));
    EXPECT_TRUE(mesh_model_sub(a, 0xC005)); /* appended at the new tail */
    EXPECT_EQ(dump(a), (std::vector<uint16_t>{0xC001, 0xC003, 0xC005}));

    /* Overwrite, as the configuration server does it: clear, then add. */
    mesh_model_sub_clear(a);
    EXPECT_TRUE(mesh_model_sub(a, 0xC100));
    EXPECT_EQ(dump(a), (std::vector<uint16_t>{0xC100}));
    EXPECT_FALSE(mesh_node_sub_check(0xC001));

    /* Delete all. */
    mesh_model_sub_clear(a);
    EXPECT_TRUE(dump(a).empty());
    EXPECT_EQ(a->sub_queue.pfirst, nullptr);
    EXPECT_TRUE(mesh_model_sub(a, 0xC200));
    EXPECT_EQ(dump(a), (std::vector<uint16_t>{0xC200}));
}

TEST_F(SubscriptionTest, AllocationFailureLeavesTheListAsItWas)
{
    ASSERT_TRUE(mesh_model_sub(a, 0xC001));
    host_rtos::heap_fail_nth(1);
    EXPECT_FALSE(mesh_model_sub(a, 0xC002));
    EXPECT_EQ(log_count("mesh_model_sub: failed to allocate memory for the new group addr!"), 1u);
    EXPECT_EQ(dump(a), (std::vector<uint16_t>{0xC001}));
}

TEST_F(SubscriptionTest, BoundModelsShareTheEndOfTheChain)
{
    /* c -> b -> a: all three work on a's list. */
    infos[1].pmodel_bound = &infos[0];
    infos[2].pmodel_bound = &infos[1];
    EXPECT_TRUE(mesh_model_sub(c, 0xC001));
    EXPECT_TRUE(mesh_model_sub(b, 0xC002));
    EXPECT_EQ(a->sub_queue.count, 2u);
    EXPECT_EQ(b->sub_queue.count, 0u);
    EXPECT_EQ(c->sub_queue.count, 0u);
    EXPECT_EQ(dump(c), (std::vector<uint16_t>{0xC001, 0xC002}));
    EXPECT_TRUE(mesh_model_sub_check(b, 0xC001));
    EXPECT_TRUE(mesh_model_sub_check_internal(c, 0xC002));
    EXPECT_TRUE(mesh_model_unsub(c, 0xC002));
    EXPECT_EQ(dump(a), (std::vector<uint16_t>{0xC001}));
    mesh_model_sub_clear(b);
    EXPECT_EQ(a->sub_queue.count, 0u);
}

TEST_F(SubscriptionTest, VirtualEntries)
{
    uint16_t index = vir_addr_add(kLabel.data());
    ASSERT_EQ(index, 0);
    ASSERT_EQ(vir_addr_get(index), kLabelAddr);
    const uint16_t stored = uint16_t(0x8000 | index);

    EXPECT_TRUE(mesh_model_sub(a, stored));
    EXPECT_TRUE(mesh_model_sub(a, 0xC001));
    /* Matched through the virtual address of the entry it indexes ... */
    EXPECT_TRUE(mesh_model_sub_check(a, kLabelAddr));
    EXPECT_TRUE(mesh_node_sub_check(kLabelAddr));
    EXPECT_FALSE(mesh_model_sub_check(a, stored));
    /* ... or by the stored value itself. */
    EXPECT_TRUE(mesh_model_sub_check_internal(a, stored));
    EXPECT_FALSE(mesh_model_sub_check_internal(a, kLabelAddr));
    /* The dump gives the virtual address. */
    EXPECT_EQ(dump(a), (std::vector<uint16_t>{kLabelAddr, 0xC001}));
    /* Subscribing the same label again finds it. */
    EXPECT_TRUE(mesh_model_sub(a, kLabelAddr));
    EXPECT_EQ(a->sub_queue.count, 2u);

    /* One user of the label: its last one is in this list. */
    EXPECT_TRUE(mesh_model_sub_vir_addr_available(a));
    EXPECT_FALSE(mesh_model_sub_vir_addr_available(b));
    vir_addr_add(kLabel.data());
    EXPECT_FALSE(mesh_model_sub_vir_addr_available(a));

    /* Clearing gives up the label (count 2 -> 1) and stores the entry. */
    host_mesh::flash_events_clear();
    mesh_model_sub_clear(a);
    EXPECT_EQ(mesh_node.vir_addr_list[0].count, 1);
    EXPECT_EQ(vir_addr_get(0), kLabelAddr);
    EXPECT_EQ(host_mesh::flash_store_count(MESH_FLASH_PARAMS_VIR_ADDR), 1u);
    EXPECT_TRUE(mesh_model_sub(b, stored));
    mesh_model_sub_clear(b);
    EXPECT_EQ(vir_addr_get(0), 0); /* the last user freed it */
    EXPECT_FALSE(mesh_node_sub_check(kLabelAddr));
}

TEST_F(SubscriptionTest, AllModelsAndLoad)
{
    /* The configuration server on element 0 and the three models. */
    EXPECT_EQ(mesh_model_sub_all(0xC00A), 4);
    infos[2].pmodel_bound = &infos[0];
    /* c shares a's list, which already holds it: success without a new entry. */
    EXPECT_EQ(mesh_model_sub_all(0xC00B), 4);
    EXPECT_EQ(a->sub_queue.count, 2u);
    EXPECT_EQ(c->sub_queue.count, 1u);

    const uint16_t list[] = {0xC100, 0x0001, 0xC101, 0xC100, 0xC102, 0xC103};
    mesh_model_sub_load(b, list, 6);
    /* Invalid and repeated values are left out, the list stops at its size. */
    EXPECT_EQ(dump(b), (std::vector<uint16_t>{0xC00A, 0xC00B, 0xC100, 0xC101}));
}

class BindingTest : public SubscriptionTest {
protected:
    void SetUp() override
    {
        SubscriptionTest::SetUp();
        ASSERT_EQ(net_key_add(0x000, kNetKey.data()), 0);
        /* Entries 0, 1 and 3 in use with global indexes 0x010, 0x011 and 0x013. */
        for (uint16_t i = 0; i < 4; ++i)
            ASSERT_EQ(app_key_add(0, uint16_t(0x010 + i), kAppKey.data()), i);
        app_key_delete(2);
    }

    std::vector<uint16_t> bound(mesh_model_info_t &info, uint16_t max = 16)
    {
        std::vector<uint16_t> out(max);
        out.resize(mesh_model_bind_dump(&info, out.data(), max));
        return out;
    }
};

TEST_F(BindingTest, BindAndUnbindOneKey)
{
    EXPECT_EQ(mesh_model_get_available_key(&infos[0]), -1);
    EXPECT_TRUE(bound(infos[0]).empty());
    mesh_model_bind_one(&infos[0], 3, true);
    mesh_model_bind_one(&infos[0], 1, true);
    EXPECT_EQ(a->app_key_binding[0], 0x0A);
    EXPECT_EQ(mesh_model_get_available_key(&infos[0]), 1);
    EXPECT_EQ(bound(infos[0]), (std::vector<uint16_t>{0x011, 0x013}));
    EXPECT_EQ(bound(infos[0], 1), (std::vector<uint16_t>{0x011}));
    /* A bound entry that is no longer in use does not count. */
    mesh_model_bind_one(&infos[0], 2, true);
    EXPECT_EQ(bound(infos[0]), (std::vector<uint16_t>{0x011, 0x013}));
    mesh_model_bind_one(&infos[0], 1, false);
    EXPECT_EQ(mesh_model_get_available_key(&infos[0]), 3);
    EXPECT_EQ(a->app_key_binding[0], 0x0C);
    /* Indexes outside the table change nothing. */
    mesh_model_bind_one(&infos[0], 4, true);
    mesh_model_bind_one(&infos[0], 0xFFF, true);
    EXPECT_EQ(a->app_key_binding[0], 0x0C);
    /* Other models are untouched. */
    EXPECT_EQ(b->app_key_binding[0], 0x00);
}

TEST_F(BindingTest, BindAllAndEveryModel)
{
    mesh_model_bind_all(&infos[1], true);
    EXPECT_EQ(b->app_key_binding[0], 0xFF);
    EXPECT_EQ(bound(infos[1]), (std::vector<uint16_t>{0x010, 0x011, 0x013}));
    EXPECT_EQ(mesh_model_get_available_key(&infos[1]), 0);
    mesh_model_bind_all(&infos[1], false);
    EXPECT_EQ(b->app_key_binding[0], 0x00);

    mesh_model_bind_all_key();
    for (mesh_model_t *m : {mesh_model_get(0, 0), a, b, c})
        EXPECT_EQ(m->app_key_binding[0], 0xFF);
    mesh_model_bind(false);
    for (mesh_model_t *m : {mesh_model_get(0, 0), a, b, c})
        EXPECT_EQ(m->app_key_binding[0], 0x00);
}

TEST_F(BindingTest, PoolOfMoreThanOneOctet)
{
    /* A node with twelve application keys has a two-octet pool. */
    mesh_node_deinit();
    infos.clear();
    cfg.app_key_num = 12;
    configure_with_elements({0});
    infos.emplace_back();
    infos.back().model_id = MESH_MODEL_TRANSFORM(0x1000);
    ASSERT_TRUE(mesh_model_reg(0, &infos.back()));
    ASSERT_EQ(net_key_add(0x000, kNetKey.data()), 0);
    for (uint16_t i = 0; i < 12; ++i)
        ASSERT_EQ(app_key_add(0, uint16_t(0x100 + i), kAppKey.data()), i);
    mesh_model_bind_one(&infos.back(), 11, true);
    mesh_model_bind_one(&infos.back(), 9, true);
    EXPECT_EQ(infos.back().pmodel->app_key_binding[1], 0x0A);
    EXPECT_EQ(bound(infos.back()), (std::vector<uint16_t>{0x109, 0x10B}));
    EXPECT_EQ(mesh_model_get_available_key(&infos.back()), 9);
    mesh_model_bind_all(&infos.back(), true);
    EXPECT_EQ(bound(infos.back()).size(), 12u);
}

}  // namespace
