/*
 * The host storage under power cuts and damage: a write cut at every octet gives back
 * the state before or after that write, never a mix; any changed octet is detected and
 * nothing is loaded; unknown formats are refused; compaction keeps the last values. The
 * CRC-32 is checked against zlib's.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "life_fixture.h"
#include "mesh_rpl.h"

namespace {

namespace storage = host_mesh::storage;

struct Written {
    size_t end;       /* image length once the write was complete */
    StoredView view;  /* the node as it was then */
};

class StorageTest : public LifeTest {
protected:
    /* Runs the provisioning steps from a fresh node and records, after every write,
     * the image length and the node's stored fields. history[0] is the fresh node. */
    void provision_recording()
    {
        start_node();
        history.push_back({0, stored_view()});
        provision_by_hand([this] {
            ASSERT_EQ(host_mesh::flash_check().writes, history.size());
            history.push_back({host_mesh::flash_image().size(), stored_view()});
        });
        ASSERT_EQ(history.size(), provision_steps() + 1);
        image = host_mesh::flash_image();
    }

    /* The node as it was after the last write that ends at or before length. */
    const Written &expected_at(size_t length) const
    {
        const Written *w = &history[0];
        for (const Written &h : history) {
            if (h.end <= length)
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
    std::vector<uint8_t> image;
};

TEST(StorageCrc, KnownAnswerAndZlib)
{
    const char *check = "123456789";
    EXPECT_EQ(storage::crc32(reinterpret_cast<const uint8_t *>(check), 9), 0xCBF43926u);
    EXPECT_EQ(storage::crc32(nullptr, 0), 0u);
    std::mt19937 rng(7);
    std::vector<uint8_t> data(3000);
    for (uint8_t &b : data)
        b = uint8_t(rng());
    for (size_t len : {1u, 2u, 7u, 12u, 64u, 1000u, 3000u}) {
        uLong z = ::crc32(0L, data.data(), uInt(len));
        EXPECT_EQ(storage::crc32(data.data(), len), uint32_t(z)) << len;
        /* Chained over two parts as zlib chains. */
        uint32_t part = storage::crc32(data.data(), len / 2);
        EXPECT_EQ(storage::crc32(data.data() + len / 2, len - len / 2, part), uint32_t(z)) << len;
    }
}

TEST_F(StorageTest, EveryTruncationGivesTheStateBeforeOrAfterAWrite)
{
    provision_recording();
    ASSERT_FALSE(HasFailure());
    /* The writes differ from each other and the last one is the provisioned node. */
    EXPECT_NE(history.back().view, history[0].view);
    EXPECT_EQ(history.back().view["node_state"], "1");

    for (size_t k = 0; k <= image.size(); ++k) {
        SCOPED_TRACE(k);
        std::vector<uint8_t> cut(image.begin(), image.begin() + long(k));
        storage::Check check = host_mesh::flash_load_image(cut);
        const Written &want = expected_at(k);
        if (k < storage::kHeaderSize)
            EXPECT_EQ(check.state, storage::State::empty);
        else if (k == want.end || k == storage::kHeaderSize)
            EXPECT_EQ(check.state, storage::State::ok);
        else
            EXPECT_EQ(check.state, storage::State::torn);
        StoredView got = restored_node();
        ASSERT_EQ(got, want.view) << stored_view_diff(want.view, got);
    }
}

TEST_F(StorageTest, EveryTruncationOfTheFile)
{
    std::string path = temp_path("cut.bin");
    std::string copy = temp_path("cut_copy.bin");
    host_mesh::flash_set_sync(false);
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    provision_recording();
    ASSERT_FALSE(HasFailure());
    std::vector<uint8_t> file;
    ASSERT_TRUE(storage::file_read(path, file));
    ASSERT_EQ(file, image);

    for (size_t k = storage::kHeaderSize; k <= file.size(); ++k) {
        SCOPED_TRACE(k);
        {
            std::ofstream f(copy, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(file.data()), std::streamsize(k));
        }
        host_mesh::flash_reset();
        host_mesh::flash_set_sync(false);
        ASSERT_TRUE(host_mesh::flash_attach_file(copy));
        const Written &want = expected_at(k);
        /* An unfinished last write is cut off the file at once. */
        std::vector<uint8_t> now;
        ASSERT_TRUE(storage::file_read(copy, now));
        EXPECT_EQ(now.size(), std::max(want.end, storage::kHeaderSize));
        StoredView got = restored_node();
        ASSERT_EQ(got, want.view) << stored_view_diff(want.view, got);
    }
    /* Writing goes on behind the last complete write. */
    mesh_node.ttl = 42;
    mesh_flash_store(MESH_FLASH_PARAMS_TTL, nullptr);
    host_mesh::flash_reset();
    ASSERT_TRUE(host_mesh::flash_attach_file(copy));
    EXPECT_EQ(host_mesh::flash_check().state, storage::State::ok);
    EXPECT_EQ(restored_node(), [&] {
        StoredView v = history.back().view;
        v["ttl"] = "42";
        return v;
    }());
    std::remove(path.c_str());
    std::remove(copy.c_str());
}

TEST_F(StorageTest, SequenceNumberAndIvStateAreOneWrite)
{
    provision_recording();
    ASSERT_FALSE(HasFailure());
    /* The last step stored a sequence number with a changed IV Update flag: two records
     * in one write. Cut right after the first record. */
    size_t start = history[history.size() - 2].end;
    size_t first_record = storage::kRecordOverhead + 4;
    std::vector<uint8_t> cut(image.begin(), image.begin() + long(start + first_record));
    EXPECT_EQ(host_mesh::flash_load_image(cut).state, storage::State::torn);
    StoredView got = restored_node();
    const StoredView &old = history[history.size() - 2].view;
    EXPECT_EQ(got["seq"], old.at("seq"));
    EXPECT_EQ(got["iv_update_flag"], "1");
    EXPECT_EQ(got, old) << stored_view_diff(old, got);
}

TEST_F(StorageTest, EveryChangedOctetIsDetectedAndNothingIsLoaded)
{
    provision_recording();
    ASSERT_FALSE(HasFailure());
    mesh_node_deinit();
    start_node();
    const StoredView fresh = stored_view();
    ASSERT_EQ(fresh, history[0].view);
    for (size_t i = 0; i < image.size(); ++i) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            SCOPED_TRACE(std::to_string(i) + " ^ " + std::to_string(mask));
            std::vector<uint8_t> bad = image;
            bad[i] ^= mask;
            storage::Check check = host_mesh::flash_load_image(bad);
            ASSERT_TRUE(check.state == storage::State::corrupt ||
                        check.state == storage::State::not_ours)
                << storage::state_name(check.state);
            if (check.state == storage::State::corrupt && i >= storage::kHeaderSize) {
                /* The damage is located in the record that holds octet i. */
                EXPECT_LE(check.offset, i);
                EXPECT_GT(check.offset + storage::kRecordOverhead + 255, i);
            }
            host_log::clear();
            EXPECT_FALSE(mesh_flash_restore());
            EXPECT_EQ(log_count("mesh_flash_restore: stored data refused"), 1u);
            ASSERT_EQ(stored_view(), fresh);
        }
    }
}

TEST_F(StorageTest, UnknownFormatsAreRefused)
{
    start_node();
    mesh_node.ttl = 9;
    mesh_flash_store(MESH_FLASH_PARAMS_TTL, nullptr);
    std::vector<uint8_t> image = host_mesh::flash_image();

    /* A later format version, with a header that is otherwise right. */
    std::vector<uint8_t> newer = image;
    newer[4] = 2;
    uint32_t crc = storage::crc32(newer.data(), 12);
    for (int i = 0; i < 4; ++i)
        newer[12 + i] = uint8_t(crc >> (8 * i));
    EXPECT_EQ(host_mesh::flash_load_image(newer).state, storage::State::bad_version);
    mesh_node.ttl = 7;
    EXPECT_FALSE(mesh_flash_restore());
    EXPECT_EQ(mesh_node.ttl, 7);

    /* Not a storage image, a header cut short by other octets, the older format. */
    const std::string texts[] = {"not a mesh store", "KMSX", "KMF1\x04\x00\x00\x00"};
    for (const std::string &t : texts) {
        std::vector<uint8_t> other(t.begin(), t.end());
        EXPECT_EQ(host_mesh::flash_load_image(other).state, storage::State::not_ours) << t;
        EXPECT_FALSE(mesh_flash_restore());
    }

    /* A file that cannot be created is not attached either. */
    host_mesh::flash_reset();
    EXPECT_FALSE(host_mesh::flash_attach_file(testing::TempDir() + "no/such/dir/node.bin"));
    mesh_flash_store(MESH_FLASH_PARAMS_TTL, nullptr);
    EXPECT_EQ(log_count("mesh_flash: fail to write the storage file!"), 1u);

    /* Such a file is not attached. */
    std::string path = temp_path("other.bin");
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(newer.data()), std::streamsize(newer.size()));
    }
    host_mesh::flash_reset();
    EXPECT_FALSE(host_mesh::flash_attach_file(path));
    EXPECT_TRUE(host_mesh::flash_image().empty());
    std::remove(path.c_str());
}

TEST_F(StorageTest, AfterARefusedImageTheNextWriteStartsAnew)
{
    provision_recording();
    ASSERT_FALSE(HasFailure());
    std::vector<uint8_t> bad = image;
    bad[storage::kHeaderSize + 20] ^= 0x10;
    host_mesh::flash_load_image(bad);
    EXPECT_FALSE(host_mesh::flash_has(MESH_FLASH_PARAMS_NODE_INFO) && mesh_flash_restore());
    mesh_node.ttl = 33;
    mesh_flash_store(MESH_FLASH_PARAMS_TTL, nullptr);
    EXPECT_EQ(host_mesh::flash_check().state, storage::State::ok);
    EXPECT_EQ(host_mesh::flash_check().writes, 1u);
    StoredView got = restored_node();
    EXPECT_EQ(got["ttl"], "33");
    EXPECT_EQ(got["node_state"], "0");
}

TEST_F(StorageTest, CompactionKeepsTheLastValueOfEveryItem)
{
    std::string path = temp_path("compact.bin");
    host_mesh::flash_set_sync(false);
    host_mesh::flash_set_compact_limit(1500);
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    start_node();
    provision_by_hand();
    for (uint32_t s = 0; s < 300; ++s) {
        mesh_node.seq = 0x2000 + 100 * s;
        mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &mesh_node.seq);
    }
    EXPECT_GT(host_mesh::flash_compactions(), 5u);
    EXPECT_LE(host_mesh::flash_image().size(), 1500u);
    std::vector<uint8_t> file;
    ASSERT_TRUE(storage::file_read(path, file));
    EXPECT_EQ(file, host_mesh::flash_image());
    StoredView live = stored_view();

    /* A compaction cut before its rename leaves a partial new file beside the old. */
    {
        std::ofstream f(path + ".new", std::ios::binary);
        f.write(reinterpret_cast<const char *>(file.data()), 40);
    }
    host_mesh::flash_reset();
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    EXPECT_EQ(host_mesh::flash_check().state, storage::State::ok);
    StoredView got = restored_node();
    EXPECT_EQ(got, live) << stored_view_diff(live, got);
    std::remove(path.c_str());
    std::remove((path + ".new").c_str());
}

TEST_F(StorageTest, ClearIsOneAtomicReplacement)
{
    std::string path = temp_path("clear.bin");
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    start_node();
    provision_by_hand();
    mesh_flash_clear();
    std::vector<uint8_t> file;
    ASSERT_TRUE(storage::file_read(path, file));
    EXPECT_EQ(file, storage::header());
    host_mesh::flash_reset();
    ASSERT_TRUE(host_mesh::flash_attach_file(path));
    EXPECT_EQ(restored_node()["node_state"], "0");
    std::remove(path.c_str());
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
}

}  // namespace
