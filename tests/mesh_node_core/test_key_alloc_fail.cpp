/*
 * Allocation failure in the key store (host heap fault injection): every allocation of
 * an update can fail; the entry then keeps its previous state, the slot pointer stays
 * null, and nothing leaks.
 */
#include <gtest/gtest.h>

#include <string>

#include "node_fixture.h"

namespace {

const auto kKey1 = hex("7dd7364cd842ad18c17c2b820c84c3d6");
const auto kKey2 = hex("f7a2a44f8e8a8029064f173ddc1e2b00");
const auto kKey3 = hex("63964771734fbd76e3b40519d1d94a48");
const auto kFrndP = hex("01120123450000072f");

enum class Kind { net, app, frnd };

struct FailCase {
    Kind kind;
    mesh_key_state_t start;  /* state before the failing update */
    uint8_t slot;            /* slot the update would fill */
    const char *message;
};

const FailCase kCases[] = {
    {Kind::net, MESH_KEY_STATE_INVALID, 0, "net_key_update: fail to allocate memory for NetKey 1-0 update"},
    {Kind::net, MESH_KEY_STATE_NORMAL1, 1, "net_key_update: fail to allocate memory for NetKey 1-1 update"},
    {Kind::net, MESH_KEY_STATE_NORMAL2, 0, "net_key_update: fail to allocate memory for NetKey 1-0 update"},
    {Kind::app, MESH_KEY_STATE_INVALID, 0, "app_key_update: fail to allocate memory for AppKey 1-0 update"},
    {Kind::app, MESH_KEY_STATE_NORMAL1, 1, "app_key_update: fail to allocate memory for AppKey 1-1 update"},
    {Kind::app, MESH_KEY_STATE_NORMAL2, 0, "app_key_update: fail to allocate memory for AppKey 1-0 update"},
    {Kind::frnd, MESH_KEY_STATE_INVALID, 0, "frnd_key_update: fail to allocate memory for NetKey 1-0 update"},
    {Kind::frnd, MESH_KEY_STATE_NORMAL1, 1, "frnd_key_update: fail to allocate memory for NetKey 1-1 update"},
    {Kind::frnd, MESH_KEY_STATE_NORMAL2, 0, "frnd_key_update: fail to allocate memory for NetKey 1-0 update"},
};

/* Slots a consistent entry has filled in each state. */
void expected_slots(mesh_key_state_t state, bool filled[2])
{
    filled[0] = state != MESH_KEY_STATE_INVALID && state != MESH_KEY_STATE_NORMAL2;
    filled[1] = state != MESH_KEY_STATE_INVALID && state != MESH_KEY_STATE_NORMAL1;
}

void expect_consistent_tables()
{
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i) {
        const net_key_list_t &e = mesh_node.net_key_list[i];
        bool filled[2];
        expected_slots(e.key_state, filled);
        for (int s = 0; s < 2; ++s)
            EXPECT_EQ(e.pnet_key[s] != nullptr, filled[s]) << "net " << i << " slot " << s;
    }
    for (uint16_t i = 0; i < mesh_node.app_key_num; ++i) {
        const app_key_list_t &e = mesh_node.app_key_list[i];
        bool filled[2];
        expected_slots(e.key_state, filled);
        for (int s = 0; s < 2; ++s)
            EXPECT_EQ(e.papp_key[s] != nullptr, filled[s]) << "app " << i << " slot " << s;
    }
}

class KeyAllocFailTest : public NodeCoreTest {
protected:
    void SetUp() override
    {
        NodeCoreTest::SetUp();
        /* Master network key for application and friendship keys. */
        ASSERT_EQ(net_key_add(0x000, kKey1.data()), 0);
    }

    void delete_all()
    {
        for (uint16_t i = 0; i < mesh_node.app_key_num; ++i)
            app_key_delete(i);
        for (uint16_t i = 0; i < mesh_node.net_key_num; ++i)
            net_key_delete(i);
    }

    bool update(Kind kind, const std::vector<uint8_t> &key)
    {
        switch (kind) {
        case Kind::net:
            return net_key_update(1, 0x001, key.data());
        case Kind::app:
            return app_key_update(1, 0, 0x001, key.data());
        case Kind::frnd:
            return frnd_key_update(1, 0, kFrndP.data());
        }
        return false;
    }

    bool refresh(Kind kind)
    {
        return kind == Kind::app ? app_key_refresh(1) : net_key_refresh(1);
    }

    /* Drives entry 1 of the kind's table into the state. */
    void prepare(Kind kind, mesh_key_state_t state)
    {
        if (state == MESH_KEY_STATE_INVALID)
            return;
        ASSERT_TRUE(update(kind, kKey2));
        if (state == MESH_KEY_STATE_NORMAL2) {
            ASSERT_TRUE(update(kind, kKey3));
            ASSERT_TRUE(refresh(kind));
            ASSERT_TRUE(refresh(kind));
        }
        ASSERT_EQ(state_of(kind), state);
    }

    mesh_key_state_t state_of(Kind kind)
    {
        return kind == Kind::app ? mesh_node.app_key_list[1].key_state
                                 : mesh_node.net_key_list[1].key_state;
    }

    void *slot_of(Kind kind, int slot)
    {
        return kind == Kind::app ? static_cast<void *>(mesh_node.app_key_list[1].papp_key[slot])
                                 : static_cast<void *>(mesh_node.net_key_list[1].pnet_key[slot]);
    }
};

TEST_F(KeyAllocFailTest, EachUpdateRestoresStateAndLeavesSlotNull)
{
    for (const FailCase &c : kCases) {
        SCOPED_TRACE(c.message);
        prepare(c.kind, c.start);
        void *other = slot_of(c.kind, 1 - c.slot);
        size_t blocks = host_rtos::heap_live_count();
        host_log::clear();
        uint64_t injected = host_rtos::heap_injected_failures();

        host_rtos::heap_fail_nth(1);
        EXPECT_FALSE(update(c.kind, kKey3));

        EXPECT_EQ(host_rtos::heap_injected_failures(), injected + 1);
        EXPECT_EQ(state_of(c.kind), c.start);
        EXPECT_EQ(slot_of(c.kind, c.slot), nullptr);
        EXPECT_EQ(slot_of(c.kind, 1 - c.slot), other);
        EXPECT_EQ(host_rtos::heap_live_count(), blocks);
        EXPECT_EQ(log_count(c.message), 1u);
        expect_consistent_tables();

        /* The entry still works once memory is back. */
        EXPECT_TRUE(update(c.kind, kKey3));
        if (c.kind == Kind::app)
            app_key_delete(1);
        else
            net_key_delete(1);
    }
}

TEST_F(KeyAllocFailTest, AddReturnsTheEntryEvenWhenItsUpdateFailed)
{
    host_rtos::heap_fail_nth(1);
    EXPECT_EQ(net_key_add(0x002, kKey2.data()), 1);
    EXPECT_EQ(mesh_node.net_key_list[1].key_state, MESH_KEY_STATE_INVALID);
    EXPECT_EQ(mesh_node.net_key_list[1].pnet_key[0], nullptr);
    EXPECT_EQ(net_key_index_from_global(0x002), mesh_node.net_key_num);

    host_rtos::heap_fail_nth(1);
    EXPECT_EQ(app_key_add(0, 0x003, kKey3.data()), 0);
    EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_INVALID);
    EXPECT_EQ(mesh_node.app_key_list[0].papp_key[0], nullptr);
    EXPECT_EQ(app_key_index_from_global(0x003), mesh_node.app_key_num);
}

/*
 * A whole Key Refresh scenario run once per allocation, failing that allocation: the
 * tables stay consistent (slots filled exactly as the states say), and deleting every
 * key afterwards gives back every block.
 */
TEST_F(KeyAllocFailTest, FailingEveryAllocationOfAScenarioInTurn)
{
    delete_all();
    size_t baseline = host_rtos::heap_live_count();
    auto scenario = []() {
        net_key_add(0x000, kKey1.data());
        app_key_add(0, 0x010, kKey2.data());
        app_key_add(0, 0x011, kKey3.data());
        frnd_key_update(2, 0, kFrndP.data());
        net_key_update(0, 0x000, kKey2.data());
        app_key_update(0, 0, 0x010, kKey3.data());
        app_key_update(1, 0, 0x011, kKey1.data());
        frnd_key_update(2, 0, kFrndP.data());
        mesh_key_refresh(2, 0);
        net_key_refresh(2);
        net_key_refresh(2);
    };

    /* Without failures: count the allocations. */
    uint64_t before = host_rtos::heap_alloc_count();
    scenario();
    uint64_t allocations = host_rtos::heap_alloc_count() - before;
    EXPECT_EQ(allocations, 8u);
    expect_consistent_tables();
    delete_all();

    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        uint64_t injected = host_rtos::heap_injected_failures();
        host_rtos::heap_fail_nth(n);
        scenario();
        host_rtos::heap_fail_clear();
        EXPECT_EQ(host_rtos::heap_injected_failures(), injected + 1);
        expect_consistent_tables();
        delete_all();
        EXPECT_EQ(host_rtos::heap_live_count(), baseline) << host_rtos::heap_leak_report();
    }
}

}  // namespace
