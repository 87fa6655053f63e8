/*
 * Sequence numbers: storage ahead in steps of 100, no number handed out twice across a
 * restart, the node's own start of an IV update, and the end of the sequence space.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>

#include "node_fixture.h"

namespace {

class SeqTest : public NodeCoreTest {
protected:
    /* Sequence values stored since the last clear of the event list. */
    std::vector<uint32_t> stored_seqs()
    {
        std::vector<uint32_t> out;
        for (const auto &e : host_mesh::flash_events()) {
            if (e.type == MESH_FLASH_PARAMS_SEQ)
                out.push_back(e.value);
        }
        return out;
    }
};

TEST_F(SeqTest, StoresOneStepAheadAtMultiplesOf100)
{
    struct Simple {
        uint32_t seq;
        bool stores;
        uint32_t value;
    };
    const Simple simple[] = {
        {0, true, 100},
        {1, false, 0},
        {99, false, 0},
        {100, true, 200},
        {12300, true, 12400},
        {16777100, true, 16777200}, /* the last full step */
    };
    for (const Simple &r : simple) {
        SCOPED_TRACE(r.seq);
        mesh_seq_set(r.seq);
        host_mesh::flash_events_clear();
        EXPECT_EQ(mesh_seq_use(), r.seq);
        EXPECT_EQ(mesh_node.seq, r.seq + 1);
        if (r.stores)
            EXPECT_EQ(stored_seqs(), std::vector<uint32_t>{r.value});
        else
            EXPECT_TRUE(stored_seqs().empty());
    }
}

/*
 * 0xFFFFF0 is a multiple of 100 whose next step would leave the 24-bit space. Storing
 * nothing there would let a restart resume at 0xFFFFF0 after up to 15 higher numbers
 * were sent; the last number of the space is stored instead.
 */
TEST_F(SeqTest, LastPartialStepStoresTheLastNumber)
{
    mesh_node.iv_update_flag = 1; /* in progress, as it is by then */
    mesh_seq_set(0xFFFFF0);
    host_mesh::flash_events_clear();
    EXPECT_EQ(mesh_seq_use(), 0xFFFFF0u);
    EXPECT_EQ(stored_seqs(), std::vector<uint32_t>{0xFFFFFF});
    EXPECT_EQ(host_mesh::flash_seq(), 0xFFFFFFu);
}

TEST_F(SeqTest, SetMasksTo24BitsAndStoresNothing)
{
    host_mesh::flash_events_clear();
    mesh_seq_set(0x12345678);
    EXPECT_EQ(mesh_node.seq, 0x345678u);
    EXPECT_TRUE(host_mesh::flash_events().empty());

    mesh_seq_clear();
    EXPECT_EQ(mesh_node.seq, 0u);
    EXPECT_EQ(stored_seqs(), std::vector<uint32_t>{0});
}

TEST_F(SeqTest, ReachingTheStartPointEntersIvUpdateBeforeHandingOutTheNumber)
{
    iv_index_set(5);
    mesh_seq_set(mesh_node.seq_siv - 1);
    EXPECT_EQ(mesh_seq_use(), MESH_SEQ_START_IV_UPDATE - 1);
    EXPECT_EQ(mesh_node.iv_update_flag, 0);

    EXPECT_EQ(mesh_seq_use(), MESH_SEQ_START_IV_UPDATE);
    EXPECT_EQ(MESH_SEQ_START_IV_UPDATE, 16673535u);
    EXPECT_EQ(mesh_node.iv_update_flag, 1);
    EXPECT_EQ(mesh_node.iv_index, 6u);
    EXPECT_EQ(iv_index_get_tx_value(), 5u);
    EXPECT_EQ(mesh_node.seq, MESH_SEQ_START_IV_UPDATE + 1); /* continues */
    EXPECT_EQ(host_mesh::flash_store_count(MESH_FLASH_PARAMS_IV_UPDATE_FLAG), 1u);
    EXPECT_EQ(doubles::journal, (std::vector<std::string>{"fn_iv", "snb_proxy"}));

    /* Already in progress: no second update. */
    EXPECT_EQ(mesh_seq_use(), MESH_SEQ_START_IV_UPDATE + 1);
    EXPECT_EQ(mesh_node.iv_index, 6u);
}

TEST_F(SeqTest, EndOfTheSpaceReturnsToNormalAndStartsOver)
{
    iv_index_set(7);
    mesh_node.iv_update_flag = 1;
    mesh_seq_set(0xFFFFFE);
    EXPECT_EQ(mesh_seq_use(), 0xFFFFFEu);
    EXPECT_EQ(mesh_seq_use(), 0xFFFFFFu);
    EXPECT_EQ(mesh_node.iv_update_flag, 0);
    EXPECT_EQ(mesh_node.iv_index, 7u);
    EXPECT_EQ(mesh_node.seq, 0u);
    EXPECT_EQ(host_mesh::flash_seq(), 0u);
    EXPECT_EQ(host_mesh::flash_iv_update_flag(), false);
    EXPECT_EQ(doubles::journal, (std::vector<std::string>{"fn_iv", "snb_proxy"}));
    /* The next PDU carries IV index 7 and sequence 0. */
    EXPECT_EQ(iv_index_get_tx_value(), 7u);
    EXPECT_EQ(mesh_seq_use(), 0u);
}

/*
 * Restarts at random points: every (transmit IV index, sequence number) pair handed out
 * is new, before and after each restart, across the IV update the node starts itself
 * and the end of the sequence space.
 */
TEST_F(SeqTest, NoNumberIsHandedOutTwiceAcrossRestarts)
{
    std::mt19937 rng(20261214);
    std::set<std::pair<uint32_t, uint32_t>> used;
    iv_index_set(3);
    mesh_seq_clear();

    auto use_some = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t iv = iv_index_get_tx_value();
            uint32_t seq = mesh_seq_use();
            ASSERT_TRUE(used.insert({iv, seq}).second) << "iv " << iv << " seq " << seq;
        }
    };

    for (int round = 0; round < 60; ++round) {
        uint32_t n = std::uniform_int_distribution<uint32_t>(0, 450)(rng);
        if (round == 20) {
            /* Jump close to the node's own IV update start. */
            mesh_seq_set(MESH_SEQ_START_IV_UPDATE - 150);
            n = 400;
        }
        if (round == 40) {
            /* Jump close to the end of the space, still in the IV update. */
            ASSERT_EQ(mesh_node.iv_update_flag, 1);
            mesh_seq_set(0xFFFF00);
            n = 400;
        }
        use_some(n);
        restart();
    }
    /* Both events happened on the way. */
    EXPECT_EQ(mesh_node.iv_index, 4u);
    EXPECT_EQ(mesh_node.iv_update_flag, 0);
    EXPECT_GT(used.size(), 6000u);
}

TEST_F(SeqTest, RestartResumesFromTheStoredStep)
{
    mesh_seq_clear();
    for (int i = 0; i < 250; ++i)
        mesh_seq_use();
    EXPECT_EQ(mesh_node.seq, 250u);
    EXPECT_EQ(host_mesh::flash_seq(), 300u);
    restart();
    EXPECT_EQ(mesh_node.seq, 300u);
    EXPECT_EQ(mesh_seq_use(), 300u);
    EXPECT_EQ(host_mesh::flash_seq(), 400u);
}

TEST_F(SeqTest, WithStorageOffNothingIsKept)
{
    mesh_node.features.flash = 0;
    features.flash = 0;
    mesh_seq_use();
    EXPECT_FALSE(host_mesh::flash_seq().has_value());
    ASSERT_FALSE(host_mesh::flash_events().empty());
    EXPECT_FALSE(host_mesh::flash_events().back().accepted);
}

}  // namespace
