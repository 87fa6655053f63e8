/* Key-state tables and the Key Refresh flag decision, as whole tables. */
#include <gtest/gtest.h>

#include "node_fixture.h"

namespace {

struct StateRow {
    mesh_key_state_t state;
    uint8_t tx_loop;
    uint8_t new_loop;
    uint8_t frnd_key_loop;
    bool refresh_flag;
    uint8_t phase;
};

// The rows run the key-refresh cycle twice with the slots swapped: NORMAL1 sends with slot 0,
// UPDATE1 adds the new key in slot 1, REFRESH1 sends with slot 1, and NORMAL2 keeps slot 1;
// UPDATE2 and REFRESH2 then move back to slot 0. The phase is 1 in update states, 2 in refresh
// states and 0 otherwise, and the flag is set only in the two refresh states.
const StateRow kStateRows[] = {
    {MESH_KEY_STATE_INVALID, 2, 2, 2, false, 0},
    {MESH_KEY_STATE_NORMAL1, 0, 0, 0, false, 0},
    {MESH_KEY_STATE_UPDATE1, 0, 1, 1, false, 1},
    {MESH_KEY_STATE_REFRESH1, 1, 1, 2, true, 2},
    {MESH_KEY_STATE_NORMAL2, 1, 1, 1, false, 0},
    {MESH_KEY_STATE_UPDATE2, 1, 0, 0, false, 1},
    {MESH_KEY_STATE_REFRESH2, 0, 0, 2, true, 2},
};

TEST(KeyStateTables, EveryStateAnswersItsRow)
{
    for (const StateRow &row : kStateRows) {
        // Tags any failure with the numeric state, since one loop checks all seven rows.
        SCOPED_TRACE(int(row.state));
        EXPECT_EQ(key_state_to_tx_loop(row.state), row.tx_loop);
        EXPECT_EQ(key_state_to_new_loop(row.state), row.new_loop);
        EXPECT_EQ(key_state_to_frnd_key_loop(row.state), row.frnd_key_loop);
        EXPECT_EQ(key_state_to_key_refresh_flag(row.state), row.refresh_flag);
        EXPECT_EQ(key_state_to_key_refresh_phase(row.state), row.phase);
    }
}

TEST(KeyStateTables, ValuesAboveRefresh2HaveNoSlotAndPhaseZero)
{
    // These values lie past REFRESH2, which is 6, and run up to the top of the byte, so the
    // functions must handle states outside the enum.
    for (unsigned v : {7u, 8u, 0x80u, 0xFFu}) {
        mesh_key_state_t s = mesh_key_state_t(v);
        EXPECT_EQ(key_state_to_key_refresh_phase(s), 0);
        EXPECT_EQ(key_state_to_tx_loop(s), MESH_KEY_LOOP_NONE);
        EXPECT_EQ(key_state_to_new_loop(s), MESH_KEY_LOOP_NONE);
        EXPECT_EQ(key_state_to_frnd_key_loop(s), MESH_KEY_LOOP_NONE);
        EXPECT_FALSE(key_state_to_key_refresh_flag(s));
    }
}

/* Expected refresh steps for (state, authenticating slot, flag); every combination not
 * listed answers 0. */
struct CheckRow {
    mesh_key_state_t state;
    uint8_t loop;
    bool flag;
    uint8_t steps;
};

// With the flag set, an update state answers 1 and a refresh state 0; with the flag clear, an
// update state answers 2 and a refresh state 1. Each state counts only with its new key's slot: 1
// in the first cycle and 0 in the second.
const CheckRow kCheckRows[] = {
    {MESH_KEY_STATE_UPDATE1, 1, true, 1},
    {MESH_KEY_STATE_UPDATE1, 1, false, 2},
    {MESH_KEY_STATE_REFRESH1, 1, true, 0},
    {MESH_KEY_STATE_REFRESH1, 1, false, 1},
    {MESH_KEY_STATE_UPDATE2, 0, true, 1},
    {MESH_KEY_STATE_UPDATE2, 0, false, 2},
    {MESH_KEY_STATE_REFRESH2, 0, true, 0},
    {MESH_KEY_STATE_REFRESH2, 0, false, 1},
};

// Linear search of kCheckRows; any (state, loop, flag) not listed falls through to 0.
uint8_t expected_steps(mesh_key_state_t state, uint8_t loop, bool flag)
{
    for (const CheckRow &row : kCheckRows) {
        if (row.state == state && row.loop == loop && row.flag == flag)
            return row.steps;
    }
    return 0;
}

class RefreshCheckTest : public NodeCoreTest {};

TEST_F(RefreshCheckTest, WholeTableOfStatesSlotsAndFlags)
{
    size_t non_zero = 0;
    // 7 states × 3 loop values × 2 flags gives 42 calls, checked against kCheckRows.
    for (mesh_key_state_t state = MESH_KEY_STATE_INVALID; state <= MESH_KEY_STATE_REFRESH2; ++state) {
        /* Only the state is read; the entry needs no key for the decision. */
        mesh_node.net_key_list[1].key_state = state;
        // Loop 2 appears in no row, so every call with it must answer 0.
        for (uint8_t loop = 0; loop <= 2; ++loop) {
            for (bool flag : {false, true}) {
                SCOPED_TRACE(testing::Message() << "state " << int(state) << " loop " << int(loop)
                                                << " flag " << flag);
                uint8_t steps = net_key_refresh_check(1, loop, flag);
                EXPECT_EQ(steps, expected_steps(state, loop, flag));
                non_zero += steps != 0;
            }
        }
    }
    // Sets entry 1 back to invalid, so the table is left as the test found it.
    mesh_node.net_key_list[1].key_state = MESH_KEY_STATE_INVALID;
    // Only 6 of the 8 listed rows are non-zero, because the two refresh rows with the flag set
    // answer 0.
    EXPECT_EQ(non_zero, 6u);
}

TEST_F(RefreshCheckTest, ClearFlagCountsOnlyWhenAuthenticatedWithTheNewKey)
{
    mesh_node.net_key_list[0].key_state = MESH_KEY_STATE_UPDATE1;
    // In UPDATE1 a cleared flag moves two steps when the packet was authenticated with slot 1, the
    // new key. Authentication with slot 0, the old key, gives 0.
    EXPECT_EQ(net_key_refresh_check(0, 1, false), 2);
    EXPECT_EQ(net_key_refresh_check(0, 0, false), 0);
    mesh_node.net_key_list[0].key_state = MESH_KEY_STATE_INVALID;
}

}  // namespace
