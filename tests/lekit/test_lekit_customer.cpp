/*
 * ATT MTU override: the MTU bounds are checked first (with the log), then the link;
 * only the addressed link's record changes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bluetooth/gap/gap_le.h"
#include "host_bt.h"
#include "lekit_customer.h"
#include "test_support.h"

namespace {

class LekitCustomer : public lekit_test::Fixture {
protected:
    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        connected = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
        connecting = host_bt::link_create(GAP_CONN_STATE_CONNECTING, GAP_LINK_ROLE_MASTER);
        disconnecting = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
        gap_link_table[disconnecting].conn_state = GAP_CONN_STATE_DISCONNECTING;
        lekit_test::logs_clear();
    }
    uint8_t connected = 0, connecting = 0, disconnecting = 0;
};

TEST_F(LekitCustomer, MtuBounds)
{
    const struct {
        uint16_t mtu;
        T_GAP_CAUSE cause;
    } cases[] = {{0, GAP_CAUSE_INVALID_PARAM},   {22, GAP_CAUSE_INVALID_PARAM},
                 {23, GAP_CAUSE_SUCCESS},        {100, GAP_CAUSE_SUCCESS},
                 {247, GAP_CAUSE_SUCCESS},       {248, GAP_CAUSE_INVALID_PARAM},
                 {0xFFFF, GAP_CAUSE_INVALID_PARAM}};
    for (const auto &c : cases) {
        gap_link_table[connected].mtu_size = 23;
        lekit_test::logs_clear();
        EXPECT_EQ(gap_customer_set_att_mtu_size(connected, c.mtu), c.cause) << c.mtu;
        const auto logs = lekit_test::logs();
        if (c.cause == GAP_CAUSE_SUCCESS) {
            EXPECT_EQ(gap_link_table[connected].mtu_size, c.mtu);
            EXPECT_TRUE(logs.empty());
        } else {
            EXPECT_EQ(gap_link_table[connected].mtu_size, 23);
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(logs[0].info, 0x21103500u);
            EXPECT_EQ(logs[0].fmt, "gap_customer_set_att_mtu_size: param error 0x%x");
            EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{c.mtu}));
        }
    }
}

TEST_F(LekitCustomer, LinkMustBeConnected)
{
    const uint8_t unused = 3;
    ASSERT_FALSE(gap_link_table[unused].is_used);
    for (uint8_t conn_id : {connecting, disconnecting, unused, uint8_t(GAP_MAX_LINKS), uint8_t(0xFF)}) {
        EXPECT_EQ(gap_customer_set_att_mtu_size(conn_id, 100), GAP_CAUSE_NON_CONN) << int(conn_id);
    }
    for (const T_LE_LINK &link : gap_link_table)
        EXPECT_NE(link.mtu_size, 100);
}

TEST_F(LekitCustomer, BadMtuIsReportedBeforeTheLink)
{
    EXPECT_EQ(gap_customer_set_att_mtu_size(0xFF, 248), GAP_CAUSE_INVALID_PARAM);
}

TEST_F(LekitCustomer, OnlyTheAddressedLinkChanges)
{
    T_LE_LINK before[GAP_MAX_LINKS];
    std::memcpy(before, gap_link_table, sizeof(before));
    ASSERT_EQ(gap_customer_set_att_mtu_size(connected, 185), GAP_CAUSE_SUCCESS);
    before[connected].mtu_size = 185;
    EXPECT_EQ(std::memcmp(before, gap_link_table, sizeof(before)), 0);
}

}  // namespace
