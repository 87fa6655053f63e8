/*
 * The mesh stack's storage over the host's flash under power cuts and damage: a cut at
 * every flash operation of a whole provisioning (compactions included) gives back the
 * state before or after the write under way, never a mix, also through the per-node
 * file; any changed octet of what is committed is detected and nothing is loaded;
 * unknown formats are refused and the next write starts anew; compaction keeps the last
 * values; clearing is one step. The CRC-32 is checked against zlib's.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "life_fixture.h"
#include "mesh_rpl.h"
#include "mesh_storage.h"

namespace {

namespace storage = host_mesh::storage;

/* A small flash, so that a provisioning fills banks and compacts several times. */
constexpr uint32_t kPage = 128;
constexpr uint32_t kPages = 14;

struct Written {
    uint64_t ops;     /* flash operations done once the write was complete */
    StoredView view;  /* the node as it was then */
};

class StorageTest : public LifeTest {
protected:
    void SetUp() override
    {
        LifeTest::SetUp();
        ASSERT_TRUE(host_mesh::flash_set_geometry(kPage, kPages));
    }

    /* Runs the provisioning steps from a fresh node and records, after every step,
     * the flash operations so far and the node's stored fields. history[0] is the
     * fresh node. */
    void provision_recording()
    {
        start_node();
        history.push_back({host_mesh::flash_ops(), stored_view()});
        provision_by_hand([this] { history.push_back({host_mesh::flash_ops(), stored_view()}); });
        ASSERT_EQ(history.size(), provision_steps() + 1);
    }

    /* The node as it was after the last step complete within ops operations. */
    const Written &expected_at(uint64_t ops) const
    {
        const Written *w = &history[0];
        for (const Written &h : history) {
            if (h.ops <= ops)
                w = &h;
        }
        return *w;
    }

    /* A node as the application starts it, restored from what is stored now. */
    StoredView restored_node()
    {
        mesh_node_deinit();
        start_node();
        mesh_flash_restore();
        return stored_view();
    }

    std::vector<Written> history;
};

TEST(StorageCrc, KnownAnswerAndZlib)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(mesh_storage_crc32(check, sizeof(check), 0), 0xCBF43926u);
    EXPECT_EQ(mesh_storage_crc32(nullptr, 0, 0), 0u);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 3));
    uLong z = crc32(0L, Z_NULL, 0);
    z = crc32(z, data.data(), static_cast<uInt>(data.size()));
    EXPECT_EQ(mesh_storage_crc32(data.data(), uint32_t(data.size()), 0), uint32_t(z));
    /* Continued over two parts. */
    uint32_t part = mesh_storage_crc32(data.data(), 400, 0);
    EXPECT_EQ(mesh_storage_crc32(data.data() + 400, 600, part), uint32_t(z));
}

TEST_F(StorageTest, EveryPowerCutGivesTheStateBeforeOrAfterAStep)
{
    provision_recording();
    const uint64_t total = host_mesh::flash_ops();
    ASSERT_GE(host_mesh::flash_compactions(), 2u) << "the window should fill (the first bank counts too)";
    const StoredView fresh = history[0].view;
    for (uint64_t cut = 0; cut <= total; ++cut) {
        SCOPED_TRACE(cut);
        mesh_node_deinit();
        host_mesh::flash_reset();
        ASSERT_TRUE(host_mesh::flash_set_geometry(kPage, kPages));
        const uint64_t base = host_mesh::flash_ops();
        host_mesh::flash_cut_after(cut);
        start_node();
        provision_by_hand();
        host_mesh::flash_power_on();
        ASSERT_NE(host_mesh::flash_check().state, storage::State::corrupt);
        const StoredView got = restored_node();
        const StoredView &want = expected_at(base + cut).view;
        /* A step's write is committed by its last operation: a cut just before leaves
         * the state before it. */
        ASSERT_EQ(stored_view_diff(got, want), "") << "after " << cut << " operations";
    }
    (void)fresh;
}

TEST_F(StorageTest, ThePerNodeFileSurvivesACut)
{
    provision_recording();
    const uint64_t total = host_mesh::flash_ops();
    const std::string path = temp_path("cut.bin");
    for (uint64_t cut = 5; cut <= total; cut += 97) {
        SCOPED_TRACE(cut);
        std::remove(path.c_str());
        mesh_node_deinit();
        host_mesh::flash_reset();
        ASSERT_TRUE(host_mesh::flash_set_geometry(kPage, kPages));
        host_mesh::flash_set_sync(false);
        ASSERT_TRUE(host_mesh::flash_attach_file(path));
        const uint64_t base = host_mesh::flash_ops();
        host_mesh::flash_cut_after(cut);
        start_node();
        provision_by_hand();
        /* Power comes back on another day: only the file is left. */
        mesh_node_deinit();
        host_mesh::flash_reset();
        ASSERT_TRUE(host_mesh::flash_set_geometry(kPage, kPages));
        ASSERT_TRUE(host_mesh::flash_attach_file(path));
        ASSERT_EQ(stored_view_diff(restored_node(), expected_at(base + cut).view), "");
    }
    std::remove(path.c_str());
}

TEST_F(StorageTest, SequenceNumberAndIvStateAreOneWrite)
{
    start_node();
    provision_by_hand();
    mesh_node.seq = 500;
    mesh_node.iv_index = 0x42;
    mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &mesh_node.seq);
    /* The next store of both is cut after its first record: neither value moves. */
    mesh_node.iv_index = 0x43;
    uint32_t seq = 600;
    host_mesh::flash_cut_after(MESH_STORAGE_RECORD_OVERHEAD + 4 + 8);
    EXPECT_FALSE(mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &seq));
    host_mesh::flash_power_on();
    EXPECT_EQ(host_mesh::flash_check().state, storage::State::torn);
    EXPECT_EQ(host_mesh::flash_seq(), 500u);
    EXPECT_EQ(host_mesh::flash_iv_index(), 0x42u);
    /* The next write moves what is committed to the other bank first. */
    uint64_t compactions = host_mesh::flash_compactions();
    EXPECT_TRUE(mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &seq));
    EXPECT_EQ(host_mesh::flash_compactions(), compactions + 1);
    EXPECT_EQ(host_mesh::flash_check().state, storage::State::ok);
    EXPECT_EQ(host_mesh::flash_seq(), 600u);
    EXPECT_EQ(host_mesh::flash_iv_index(), 0x43u);
}

TEST_F(StorageTest, EveryChangedOctetOfWhatIsCommittedIsDetected)
{
    start_node();
    provision_by_hand();
    const std::vector<uint8_t> image = host_mesh::flash_image();
    const storage::Check good = host_mesh::flash_check();
    ASSERT_EQ(good.state, storage::State::ok);
    const size_t bank = kPage * kPages / 2;
    const size_t base = good.bank * bank;
    const size_t end = good.offset; /* behind the last committed write */
    /* The commit octet of the last record: the record whose end is `end`. */
    size_t last_record = base + MESH_STORAGE_HEADER_SIZE;
    for (size_t pos = last_record; pos < end;) {
        last_record = pos;
        pos += MESH_STORAGE_RECORD_OVERHEAD + (image[pos + 4] | (image[pos + 5] << 8));
    }
    for (size_t i = base; i < end; ++i) {
        for (uint8_t bit : {0x01, 0x80}) {
            SCOPED_TRACE(testing::Message() << "octet " << i << " bit " << int(bit));
            std::vector<uint8_t> bad = image;
            bad[i] ^= bit;
            host_log::clear();
            const storage::Check c = host_mesh::flash_load_image(bad);
            if (i == last_record + 7) {
                /* The last write loses its commit: it is left out, as after a cut. */
                EXPECT_EQ(c.state, storage::State::torn);
                continue;
            }
            ASSERT_TRUE(c.state == storage::State::corrupt || c.state == storage::State::not_ours)
                << storage::state_name(c.state);
            mesh_node_deinit();
            start_node();
            EXPECT_FALSE(mesh_flash_restore());
            EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
            EXPECT_EQ(log_count("mesh_flash_restore: stored data refused"), 1u);
        }
    }
    EXPECT_EQ(host_mesh::flash_load_image(image).state, storage::State::ok);
}

TEST_F(StorageTest, UnknownFormatsAreRefusedAndTheNextWriteStartsAnew)
{
    start_node();
    provision_by_hand();
    const std::vector<uint8_t> image = host_mesh::flash_image();
    const size_t base = host_mesh::flash_check().bank * (kPage * kPages / 2);
    /* Our header with a newer format version (its CRC made right). */
    std::vector<uint8_t> newer = image;
    newer[base + 4] = 3;
    uint32_t crc = mesh_storage_crc32(&newer[base], 12, 0);
    for (int k = 0; k < 4; ++k)
        newer[base + 12 + k] = uint8_t(crc >> (8 * k));
    EXPECT_EQ(host_mesh::flash_load_image(newer).state, storage::State::bad_version);
    EXPECT_FALSE(mesh_flash_restore());
    /* Somebody else's data. */
    std::vector<uint8_t> other(image.size(), 0x00);
    EXPECT_EQ(host_mesh::flash_load_image(other).state, storage::State::not_ours);
    EXPECT_FALSE(mesh_flash_restore());
    /* A store starts a new bank holding only what is stored from now on. */
    mesh_node_deinit();
    start_node();
    EXPECT_TRUE(mesh_flash_store(MESH_FLASH_PARAMS_TTL, nullptr));
    EXPECT_EQ(host_mesh::flash_check().state, storage::State::ok);
    EXPECT_EQ(host_mesh::flash_check().writes, 1u);
    EXPECT_TRUE(host_mesh::flash_has(MESH_FLASH_PARAMS_TTL));
    EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_NODE_INFO));
    /* A file of another size is not this node's flash. */
    const std::string path = temp_path("odd.bin");
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputc(0x42, f);
    std::fclose(f);
    EXPECT_FALSE(host_mesh::flash_attach_file(path));
    std::remove(path.c_str());
    EXPECT_FALSE(host_mesh::flash_attach_file(testing::TempDir() + "no/such/dir/node.bin"));
}

TEST_F(StorageTest, CompactionKeepsTheLastValueOfEveryItem)
{
    const std::string path = temp_path("compact.bin");
    host_mesh::flash_set_sync(false);
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    start_node();
    provision_by_hand();
    const StoredView provisioned = stored_view();
    for (uint32_t i = 1; i <= 200; ++i) {
        mesh_node.seq = i * 100;
        ASSERT_TRUE(mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &mesh_node.seq));
    }
    EXPECT_GT(host_mesh::flash_compactions(), 5u);
    std::vector<uint8_t> file;
    ASSERT_TRUE(storage::file_read(path, file));
    EXPECT_EQ(file, host_mesh::flash_image());
    EXPECT_EQ(host_mesh::flash_seq(), 20000u);
    /* Only the active bank holds anything: the other was erased. */
    const storage::Check c = host_mesh::flash_check();
    const size_t bank = kPage * kPages / 2;
    const size_t other = (c.bank ^ 1) * bank;
    for (size_t i = 0; i < bank; ++i)
        ASSERT_EQ(file[other + i], 0xFF) << i;
    /* Power cycle through the file. */
    mesh_node_deinit();
    host_mesh::flash_reset();
    ASSERT_TRUE(host_mesh::flash_set_geometry(kPage, kPages));
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    EXPECT_EQ(host_mesh::flash_check().state, storage::State::ok);
    StoredView restored = restored_node();
    EXPECT_EQ(restored["seq"], "20000");
    restored["seq"] = provisioned.at("seq");
    EXPECT_EQ(stored_view_diff(restored, provisioned), "");
    std::remove(path.c_str());
}

TEST_F(StorageTest, ClearIsOneStep)
{
    start_node();
    provision_by_hand();
    const StoredView provisioned = stored_view();
    const uint64_t before = host_mesh::flash_ops();
    mesh_flash_clear();
    const uint64_t clear_ops = host_mesh::flash_ops() - before;
    ASSERT_GT(clear_ops, 0u);
    EXPECT_EQ(restored_node()["node_state"], "0");
    /* Cut at every operation of the clear: everything or nothing is left. */
    std::vector<uint8_t> image;
    for (uint64_t cut = 0; cut <= clear_ops; ++cut) {
        SCOPED_TRACE(cut);
        mesh_node_deinit();
        host_mesh::flash_reset();
        ASSERT_TRUE(host_mesh::flash_set_geometry(kPage, kPages));
        start_node();
        provision_by_hand();
        host_mesh::flash_cut_after(cut);
        mesh_flash_clear();
        host_mesh::flash_power_on();
        const StoredView got = restored_node();
        if (got.at("node_state") == "0") {
            EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_NET_KEY, 0));
        } else {
            EXPECT_EQ(stored_view_diff(got, provisioned), "");
        }
    }
}

TEST_F(StorageTest, ItemsOfModelsThatChangedAreSkipped)
{
    start_node();
    provision_by_hand();
    /* The next firmware registers another model where the OnOff server was. */
    mesh_node_deinit();
    ASSERT_TRUE(configure());
    infos.clear();
    infos.resize(3);
    ASSERT_TRUE(mesh_element_create(0x0100));
    infos[1].model_id = MESH_MODEL_HEALTH_SERVER;
    infos[2].model_id = MESH_MODEL_TRANSFORM(0x1300);
    ASSERT_TRUE(mesh_model_reg(0, &infos[1]));
    ASSERT_TRUE(mesh_model_reg(0, &infos[2]));
    mesh_flash_restore();
    EXPECT_EQ(infos[2].pmodel->pub_params.pub_addr, 0);
    EXPECT_EQ(infos[2].pmodel->sub_queue.count, 0u);
    EXPECT_EQ(log_count("mesh_flash_restore: no model 2 with id"), 3u);
    EXPECT_EQ(mesh_node.node_state, PROV_NODE);
}

TEST_F(StorageTest, ItemsThatAreNotKept)
{
    start_node();
    uint16_t index = 0;
    EXPECT_FALSE(mesh_flash_store(MESH_FLASH_PARAMS_HB_PARAMS, nullptr));
    EXPECT_FALSE(mesh_flash_store(MESH_FLASH_PARAMS_RPL_SEQ, &index));
    index = 9; /* no such model */
    EXPECT_FALSE(mesh_flash_store(MESH_FLASH_PARAMS_MODEL_PUB_PARAMS, &index));
    index = mesh_rpl.entry_num;
    EXPECT_FALSE(mesh_flash_store(MESH_FLASH_PARAMS_RPL_ENTRY, &index));
    EXPECT_EQ(host_mesh::flash_check().writes, 0u);
    EXPECT_EQ(host_mesh::flash_check().state, storage::State::empty);
}

}  // namespace
