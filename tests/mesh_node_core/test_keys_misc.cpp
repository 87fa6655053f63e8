/*
 * Key tables outside the refresh procedure: adding and finding network and application
 * keys, friendship entries in the global index space, device keys and their address
 * ranges, virtual addresses with reference counts, address classification and the
 * fixed group address checks.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mesh_security.h"
#include "node_fixture.h"

namespace {

// Sample network key; the test at DerivedMaterialOfTheSampleKey checks the material derived from
// it.
const auto kKey = hex("7dd7364cd842ad18c17c2b820c84c3d6");
const auto kKey2 = hex("f7a2a44f8e8a8029064f173ddc1e2b00");
// Friendship parameters passed unchanged to frnd_key_update.
const auto kFrndP = hex("01120123450000072f");

class NetKeyTableTest : public NodeCoreTest {};

// net_key_add returns the entry index it filled, so entries are used from 0 upward. When the table
// is full it returns net_key_num.
TEST_F(NetKeyTableTest, AddFillsEntriesInOrderAndAFullTableChangesNothing)
{
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i)
        EXPECT_EQ(net_key_add(uint16_t(0x100 + i), kKey.data()), i);
    EXPECT_EQ(net_key_available(), mesh_node.net_key_num);
    // Heap snapshot, so the test can show that the refused add allocates nothing.
    size_t blocks = host_rtos::heap_live_count();
    EXPECT_EQ(net_key_add(0x200, kKey2.data()), mesh_node.net_key_num);
    EXPECT_EQ(host_rtos::heap_live_count(), blocks);
    // Lookups that find nothing answer net_key_num. The refused global index must not be findable.
    EXPECT_EQ(net_key_index_from_global(0x200), mesh_node.net_key_num);
    EXPECT_EQ(net_key_valid_num(), mesh_node.net_key_num);

    net_key_delete(2);
    // net_key_available gives the first free entry. Once entry 2 is freed it answers 2, and the
    // next add fills that entry.
    EXPECT_EQ(net_key_available(), 2);
    EXPECT_EQ(net_key_valid_num(), mesh_node.net_key_num - 1);
    EXPECT_EQ(net_key_add(0x200, kKey2.data()), 2);
    EXPECT_EQ(net_key_index_to_global(2), 0x200);
}

TEST_F(NetKeyTableTest, DerivedMaterialOfTheSampleKey)
{
    uint16_t i = net_key_add(0x000, kKey.data());
    // After an add, slot 0 of the entry holds the derived material and slot 1 is not used.
    const net_key_t *k = mesh_node.net_key_list[i].pnet_key[0];
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->nid, 0x68);
    EXPECT_EQ(std::memcmp(k->encrypt_key, hex("095f563ce7c380d016906de049ac51f7").data(), 16), 0);
    EXPECT_EQ(std::memcmp(k->privacy_key, hex("8b84eedec100067d670971dd2aa700cf").data(), 16), 0);
    EXPECT_EQ(std::memcmp(k->net_id, hex("3ecaff672f673370").data(), 8), 0);
    EXPECT_EQ(std::memcmp(k->identity_key, hex("84396c435ac48560b5965385253e210c").data(), 16), 0);
    EXPECT_EQ(std::memcmp(k->beacon_key, hex("5423d967da639a99cb02231a83f7d254").data(), 16), 0);
    // The add runs through net_key_update, which logs exactly once for the first entry.
    EXPECT_EQ(log_count("net_key_update: update NetKey 0-0"), 1u);
}

TEST_F(NetKeyTableTest, FriendshipEntriesInTheGlobalIndexSpace)
{
    ASSERT_EQ(net_key_add(0x123, kKey.data()), 0);
    ASSERT_EQ(net_key_add(0x000, kKey2.data()), 1);
    // This fills entry 3 as a friendship entry built from entry 1.
    ASSERT_TRUE(frnd_key_update(3, 1, kFrndP.data()));

    // Entry 3 reports global index 0x8001 in both directions. 0x8000 and 0x0001 match no entry.
    EXPECT_EQ(net_key_index_from_global(0x8001), 3);
    EXPECT_EQ(net_key_index_from_global(0x8000), mesh_node.net_key_num);
    EXPECT_EQ(net_key_index_from_global(0x0001), mesh_node.net_key_num);
    EXPECT_EQ(net_key_index_to_global(3), 0x8001);
    EXPECT_TRUE(net_key_is_frnd_key(3));
    EXPECT_TRUE(frnd_key_check(3));
    EXPECT_FALSE(net_key_is_frnd_key(1));
    EXPECT_FALSE(frnd_key_check(0));
    // The friendship entry counts as valid next to the two ordinary ones.
    EXPECT_EQ(net_key_valid_num(), 3);

    uint16_t dump[4] = {};
    // The dump writes global indices in entry order, friendship entry included, and returns how
    // many it wrote.
    ASSERT_EQ(net_key_dump(dump), 3);
    EXPECT_EQ(dump[0], 0x123);
    EXPECT_EQ(dump[1], 0x000);
    EXPECT_EQ(dump[2], 0x8001);
}

TEST_F(NetKeyTableTest, PrimarySubnetAndDeletion)
{
    // The check is true only while some entry holds global index 0x000. An empty table and a table
    // holding only 0x001 both answer false.
    EXPECT_FALSE(net_key_primary_subnet_check());
    ASSERT_EQ(net_key_add(0x001, kKey.data()), 0);
    EXPECT_FALSE(net_key_primary_subnet_check());
    ASSERT_EQ(net_key_add(0x000, kKey2.data()), 1);
    EXPECT_TRUE(net_key_primary_subnet_check());

    /* Delete in the middle of a refresh: both slots go. */
    ASSERT_TRUE(net_key_update(1, 0x000, kKey.data()));
    net_key_delete(1);
    EXPECT_EQ(mesh_node.net_key_list[1].key_state, MESH_KEY_STATE_INVALID);
    EXPECT_EQ(mesh_node.net_key_list[1].pnet_key[0], nullptr);
    EXPECT_EQ(mesh_node.net_key_list[1].pnet_key[1], nullptr);
    EXPECT_FALSE(net_key_primary_subnet_check());
    EXPECT_EQ(net_key_index_from_global(0x000), mesh_node.net_key_num);
}

// app_key_add takes (network entry, global index, key) and returns the application entry it used.
// The fourth add fails, so this table holds three entries.
TEST_F(NetKeyTableTest, ApplicationKeysPerSubnet)
{
    ASSERT_EQ(net_key_add(0x000, kKey.data()), 0);
    ASSERT_EQ(net_key_add(0x001, kKey2.data()), 1);
    EXPECT_EQ(app_key_add(0, 0x010, kKey.data()), 0);
    EXPECT_EQ(app_key_add(1, 0x020, kKey2.data()), 1);
    EXPECT_EQ(app_key_add(0, 0x011, kKey2.data()), 2);
    EXPECT_EQ(app_key_add(0, 0x012, kKey2.data()), mesh_node.app_key_num);

    // The AID stored in slot 0 is mesh_k4 of the raw key.
    EXPECT_EQ(mesh_node.app_key_list[0].papp_key[0]->aid, mesh_k4(kKey.data()));
    // net_key_binding holds the network entry index passed to the add, not a global index.
    EXPECT_EQ(mesh_node.app_key_list[1].net_key_binding, 1);
    EXPECT_EQ(app_key_index_from_global(0x011), 2);
    EXPECT_EQ(app_key_index_from_global(0x012), mesh_node.app_key_num);
    EXPECT_EQ(app_key_index_to_global(1), 0x020);

    uint16_t dump[3] = {};
    // app_key_dump lists, in entry order, the global indices of the keys bound to one network
    // entry, and returns the count.
    ASSERT_EQ(app_key_dump(0, dump), 2);
    EXPECT_EQ(dump[0], 0x010);
    EXPECT_EQ(dump[1], 0x011);
    ASSERT_EQ(app_key_dump(1, dump), 1);
    EXPECT_EQ(dump[0], 0x020);

    app_key_delete(0);
    EXPECT_EQ(app_key_index_from_global(0x010), mesh_node.app_key_num);
    ASSERT_EQ(app_key_dump(0, dump), 1);
    EXPECT_EQ(dump[0], 0x011);
    // The log line from adding the third application key appears once.
    EXPECT_EQ(log_count("app_key_update: update AppKey 2-0"), 1u);
}

/* ---- device keys ---- */

class DevKeyTest : public NodeCoreTest {};

// dev_key_add returns the entry index, -1 when [addr, addr+count) overlaps an existing range, or
// -2 when no entry is free.
TEST_F(DevKeyTest, AddRefusesOverlappingRanges)
{
    ASSERT_EQ(dev_key_add(0x0102, 1, kKey.data()), 0);

    struct Row {
        uint16_t addr;
        uint8_t count;
        int result;
    };
    /* Against the entry covering [0x0102, 0x0103). */
    const Row rows[] = {
        {0x0100, 3, -1}, /* [0x100, 0x103) holds 0x102 */
        {0x0102, 1, -1},
        {0x0101, 2, -1},
        {0x00F0, 0x13, -1},
        {0x0100, 2, 1}, /* ends right before it */
        {0x0103, 1, 2}, /* starts right after it */
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.addr << "+" << int(r.count));
        EXPECT_EQ(dev_key_add(r.addr, r.count, kKey2.data()), r.result);
    }
    /* The table (3 entries) is full now; a free range gets -2. */
    EXPECT_EQ(dev_key_add(0x0200, 1, kKey2.data()), -2);
    /* An overlap is reported before fullness. */
    EXPECT_EQ(dev_key_add(0x0102, 1, kKey2.data()), -1);
}

TEST_F(DevKeyTest, FindAvailableSetGetDelete)
{
    // dev_key_get_available_idx gives the lowest free entry.
    EXPECT_EQ(dev_key_get_available_idx(), 0);
    EXPECT_EQ(dev_key_find(0x0100), -1);
    ASSERT_EQ(dev_key_add(0x0100, 3, kKey.data()), 0);
    ASSERT_EQ(dev_key_add(0x0200, 1, kKey2.data()), 1);
    EXPECT_EQ(dev_key_find(0x00FF), -1);
    EXPECT_EQ(dev_key_find(0x0100), 0);
    // Count 3 at 0x0100 covers 0x0100 to 0x0102. 0x0103 is already outside the range.
    EXPECT_EQ(dev_key_find(0x0102), 0);
    EXPECT_EQ(dev_key_find(0x0103), -1);
    EXPECT_EQ(dev_key_find(0x0200), 1);
    EXPECT_EQ(dev_key_get_available_idx(), 2);

    uint8_t out[16] = {};
    dev_key_get(1, out);
    EXPECT_EQ(std::memcmp(out, kKey2.data(), 16), 0);

    /* An entry without elements counts as free and is never found. */
    dev_key_set(2, 0x0300, 0, kKey.data());
    // Entry 2 holds a key but has a count of 0, so it is still reported free.
    EXPECT_EQ(dev_key_get_available_idx(), 2);
    EXPECT_EQ(dev_key_find(0x0300), -1);

    dev_key_delete(0);
    EXPECT_EQ(dev_key_find(0x0101), -1);
    // Deleting entry 0 frees its whole range. The next add of 0x0101 is accepted and takes index 0
    // again.
    EXPECT_EQ(dev_key_get_available_idx(), 0);
    EXPECT_EQ(dev_key_add(0x0101, 1, kKey.data()), 0);
}

TEST_F(DevKeyTest, RangeAtTheTopOfTheAddressSpace)
{
    ASSERT_EQ(dev_key_add(0x7FFE, 2, kKey.data()), 0);
    EXPECT_EQ(dev_key_find(0x7FFF), 0);
    // 0x7FFE with count 2 already covers 0x7FFF, so this add overlaps.
    EXPECT_EQ(dev_key_add(0x7FFF, 1, kKey2.data()), -1);
    // A one-address range at 0xFFFF is accepted and found, so ranges need not be unicast.
    ASSERT_EQ(dev_key_add(0xFFFF, 1, kKey2.data()), 1);
    EXPECT_EQ(dev_key_find(0xFFFF), 1);
}

TEST_F(DevKeyTest, IndexesOutOfRangeAreIgnored)
{
    uint8_t out[16];
    // The 0xA5 fill shows whether dev_key_get wrote anything for an index past the table.
    std::memset(out, 0xA5, sizeof(out));
    dev_key_set(mesh_node.dev_key_num, 0x0100, 1, kKey.data());
    dev_key_get(mesh_node.dev_key_num, out);
    dev_key_delete(mesh_node.dev_key_num);
    EXPECT_EQ(out[0], 0xA5);
    // The ignored set stored no range, so 0x0100 is not found.
    EXPECT_EQ(dev_key_find(0x0100), -1);
}

/* ---- virtual addresses ---- */

class VirAddrTest : public NodeCoreTest {};

const auto kLabel = hex("0073e7e4d8b9440faf8415df4c56c0e1"); /* sample label, address 0xb529 */
const auto kLabel2 = hex("f4a002c7fb1e4ca0a469a021de0db875");
const auto kLabel3 = hex("00000000000000000000000000000001");
const auto kLabel4 = hex("00000000000000000000000000000002");

TEST_F(VirAddrTest, SameLabelTwiceIsCountedAndFreedWithTheLastUser)
{
    // vir_addr_add returns the entry index. The same label adds one to that entry's count instead
    // of taking a new entry.
    uint16_t i = vir_addr_add(kLabel.data());
    ASSERT_EQ(i, 0);
    EXPECT_EQ(vir_addr_get(i), 0xb529);
    EXPECT_EQ(vir_addr_add(kLabel.data()), i);
    EXPECT_EQ(mesh_node.vir_addr_list[i].count, 2);
    EXPECT_EQ(vir_addr_get_index(kLabel.data()), i);

    // Cleared here, so only the two deletes are counted below.
    host_mesh::flash_events_clear();
    vir_addr_delete(i);
    // While the count is above zero, the entry keeps its address.
    EXPECT_EQ(vir_addr_get(i), 0xb529);
    EXPECT_EQ(mesh_node.vir_addr_list[i].count, 1);
    vir_addr_delete(i);
    // At count zero the address reads 0, and a label lookup answers vir_addr_num.
    EXPECT_EQ(vir_addr_get(i), 0);
    EXPECT_EQ(mesh_node.vir_addr_list[i].count, 0);
    EXPECT_EQ(vir_addr_get_index(kLabel.data()), mesh_node.vir_addr_num);

    /* Every delete stores the entry. */
    ASSERT_EQ(host_mesh::flash_events().size(), 2u);
    for (const auto &e : host_mesh::flash_events()) {
        EXPECT_EQ(e.type, MESH_FLASH_PARAMS_VIR_ADDR);
        EXPECT_EQ(e.value, i);
        EXPECT_TRUE(e.accepted);
    }
}

TEST_F(VirAddrTest, FullTableAndFreeEntries)
{
    // The fourth distinct label is refused, so this table has three entries.
    EXPECT_TRUE(vir_addr_available());
    EXPECT_EQ(vir_addr_add(kLabel.data()), 0);
    EXPECT_EQ(vir_addr_add(kLabel2.data()), 1);
    EXPECT_EQ(vir_addr_add(kLabel3.data()), 2);
    EXPECT_FALSE(vir_addr_available());
    EXPECT_EQ(vir_addr_add(kLabel4.data()), mesh_node.vir_addr_num);
    /* A known label is still counted in a full table. */
    EXPECT_EQ(vir_addr_add(kLabel2.data()), 1);
    // An index past the table reads address 0.
    EXPECT_EQ(vir_addr_get(mesh_node.vir_addr_num), 0);

    vir_addr_delete(0);
    EXPECT_TRUE(vir_addr_available());
    // Entry 0 had a count of 1, so one delete frees it and a new label takes it.
    EXPECT_EQ(vir_addr_add(kLabel4.data()), 0);
    EXPECT_EQ(vir_addr_get(0), vir_addr_gen(kLabel4.data()));
    // Generated addresses have the top two bits 10, which places them in 0x8000 to 0xBFFF, the
    // virtual range.
    EXPECT_EQ(vir_addr_get(0) & 0xC000, 0x8000);
}

TEST_F(VirAddrTest, DeletingAFreeEntryLeavesItsCountAtZero)
{
    vir_addr_delete(1);
    // The count stays 0 and does not wrap on a delete of an unused entry.
    EXPECT_EQ(mesh_node.vir_addr_list[1].count, 0);
    EXPECT_EQ(mesh_node.vir_addr_list[1].vir_addr, 0);
    host_mesh::flash_events_clear();
    vir_addr_delete(mesh_node.vir_addr_num); /* out of range: nothing, not even stored */
    EXPECT_TRUE(host_mesh::flash_events().empty());
}

/* ---- addresses ---- */

TEST(AddressTest, Classification)
{
    struct Row {
        uint16_t addr;
        mesh_addr_type_t type;
    };
    // Boundaries: 0 is unassigned, 0x0001 to 0x7FFF unicast, 0x8000 to 0xBFFF virtual, and 0xC000
    // and above group.
    const Row rows[] = {
        {0x0000, MESH_ADDR_TYPE_UNASSIGNED}, {0x0001, MESH_ADDR_TYPE_UNICAST},
        {0x7FFF, MESH_ADDR_TYPE_UNICAST},    {0x8000, MESH_ADDR_TYPE_VIRTUAL},
        {0xBFFF, MESH_ADDR_TYPE_VIRTUAL},    {0xC000, MESH_ADDR_TYPE_GROUP},
        {0xFFFF, MESH_ADDR_TYPE_GROUP},
    };
    for (const Row &r : rows)
        EXPECT_EQ(mesh_addr_type_classify(r.addr), r.type) << std::hex << r.addr;
}

class FixedGroupTest : public NodeCoreTest {};

TEST_F(FixedGroupTest, ByNodeAndByModelFollowTheFeatures)
{
    // The two models differ only in element_index. That is the only input besides the address and
    // the features.
    mesh_model_info_t primary{};
    primary.element_index = 0;
    mesh_model_info_t second{};
    second.element_index = 1;

    struct Row {
        uint8_t relay, proxy, fn;
        uint16_t addr;
        bool node;       /* by node, and by a model on the primary element */
        bool secondary;  /* by a model on element 1 */
    };
    // 0xFFFF always matches, on any element. 0xFFFC matches only with proxy equal to 1, 0xFFFD
    // only with fn equal to 1, and 0xFFFE only with relay equal to 1; a feature value of 2 does
    // not count. Those three match only for the node or a primary-element model. Every other
    // address answers false.
    const Row rows[] = {
        {0, 0, 0, 0xFFFF, true, true},
        {1, 1, 1, 0xFFFC, true, false},
        {0, 1, 0, 0xFFFC, true, false},
        {1, 0, 1, 0xFFFC, false, false},
        {2, 2, 2, 0xFFFC, false, false},
        {0, 0, 1, 0xFFFD, true, false},
        {1, 1, 0, 0xFFFD, false, false},
        {1, 0, 0, 0xFFFE, true, false},
        {0, 1, 1, 0xFFFE, false, false},
        {1, 1, 1, 0xFFFB, false, false}, /* other fixed group values */
        {1, 1, 1, 0xFF00, false, false},
        {1, 1, 1, 0xC000, false, false},
        {1, 1, 1, 0xBFFF, false, false}, /* virtual */
        {1, 1, 1, 0x7FFF, false, false}, /* unicast */
        {1, 1, 1, 0x0000, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.addr << " relay " << int(r.relay)
                                        << " proxy " << int(r.proxy) << " fn " << int(r.fn));
        // Features are set before each row, because all three checks read them from mesh_node.
        mesh_node.features.relay = r.relay;
        mesh_node.features.proxy = r.proxy;
        mesh_node.features.fn = r.fn;
        EXPECT_EQ(fixed_group_addr_check_by_node(r.addr), r.node);
        EXPECT_EQ(fixed_group_addr_check_by_model(r.addr, &primary), r.node);
        EXPECT_EQ(fixed_group_addr_check_by_model(r.addr, &second), r.secondary);
    }
}

}  // namespace
