/* A node module's link-layer messages: the controller's output in the runner's form,
 * and the runner's messages in the controller's form. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim_node_ll.h"

namespace
{

using host_bt::conn::LlIn;
using host_bt::conn::LlInKind;
using host_bt::conn::LlOut;
using host_bt::conn::LlOutKind;

TEST(SimNodeLl, ControllerOutputBecomesTheRunnersMessage)
{
    // One conversion case: the controller output kind, the runner message kind it must become, and
    // the payload length given and expected after conversion.
    struct Case
    {
        LlOutKind kind;
        uint8_t expect_kind;
        size_t payload_len;
        uint8_t expect_len;
    };
    const Case cases[] = {
        {LlOutKind::Connect, SIM_LL_CONNECT, 0, 0},
        {LlOutKind::Data, SIM_LL_DATA, 27, 27},
        {LlOutKind::Data, SIM_LL_DATA, SIM_LL_PAYLOAD_MAX, SIM_LL_PAYLOAD_MAX},
        /* Longer than a message holds: cut, never written past it. */
        {LlOutKind::Data, SIM_LL_DATA, 300, SIM_LL_PAYLOAD_MAX},
        {LlOutKind::Disconnect, SIM_LL_DISCONNECT, 0, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.payload_len);
        LlOut out;
        out.kind = c.kind;
        // Every field gets a distinct non-zero value so a field that is not copied, or is copied
        // into the wrong place, fails its check.
        out.conn = 0x1234;
        const uint8_t addr[6] = {1, 2, 3, 4, 5, 0xC6};
        std::memcpy(out.peer_addr, addr, sizeof(addr));
        out.peer_random = true;
        out.interval = 24;
        out.llid = 2;
        out.reason = 0x13;
        for (size_t i = 0; i < c.payload_len; ++i)
            out.payload.push_back(static_cast<uint8_t>(i * 7 + 1));
        sim_ll_msg_t m;
        // The 0xAA fill marks any byte to_msg leaves untouched; role and count must come out 0 and
        // the unused payload must be cleared.
        std::memset(&m, 0xAA, sizeof(m));
        sim_node_ll::to_msg(out, m);
        EXPECT_EQ(m.kind, c.expect_kind);
        EXPECT_EQ(m.conn, 0x1234);
        EXPECT_EQ(0, std::memcmp(m.peer_addr, addr, sizeof(addr)));
        EXPECT_EQ(m.peer_random, 1);
        EXPECT_EQ(m.interval, 24);
        EXPECT_EQ(m.llid, 2);
        EXPECT_EQ(m.reason, 0x13);
        EXPECT_EQ(m.role, 0);
        EXPECT_EQ(m.count, 0);
        // For a 300-byte payload the length is cut to SIM_LL_PAYLOAD_MAX, and only that many bytes
        // are compared.
        ASSERT_EQ(m.len, c.expect_len);
        EXPECT_TRUE(std::equal(m.payload, m.payload + m.len, out.payload.begin()));
        /* Past the payload the message is cleared, not left as it was. */
        for (size_t i = m.len; i < SIM_LL_PAYLOAD_MAX; ++i)
            ASSERT_EQ(m.payload[i], 0) << i;
    }
}

TEST(SimNodeLl, RunnersMessageBecomesTheControllersEvent)
{
    // known says whether to_event must accept the kind; expect_kind and expect_len are checked
    // only when it does.
    struct Case
    {
        uint8_t kind;
        bool known;
        LlInKind expect_kind;
        uint8_t len;
        size_t expect_len;
    };
    const Case cases[] = {
        {SIM_LL_CONNECTED, true, LlInKind::Connected, 0, 0},
        {SIM_LL_DATA, true, LlInKind::Data, 20, 20},
        {SIM_LL_ACKED, true, LlInKind::Acked, 0, 0},
        {SIM_LL_DISCONNECTED, true, LlInKind::Disconnected, 0, 0},
        /* A length past the payload array is the sender's fault: not read past it. */
        {SIM_LL_DATA, true, LlInKind::Data, 255, SIM_LL_PAYLOAD_MAX},
        /* The node's own kinds and unknown ones are no event for it. */
        {SIM_LL_CONNECT, false, LlInKind::Data, 0, 0},
        {SIM_LL_DATA + 100, false, LlInKind::Data, 0, 0},
        {0, false, LlInKind::Data, 0, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.kind));
        sim_ll_msg_t m;
        std::memset(&m, 0, sizeof(m));
        m.kind = c.kind;
        m.role = 2;
        m.conn = 7;
        const uint8_t addr[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
        std::memcpy(m.peer_addr, addr, sizeof(addr));
        m.peer_random = 1;
        m.interval = 6;
        m.latency = 3;
        m.timeout = 400;
        m.llid = 1;
        m.reason = 0x08;
        m.count = 5;
        m.len = c.len;
        // The whole array holds 255-i, so a length of 255 still reads defined bytes, and the check
        // that the copy stops at SIM_LL_PAYLOAD_MAX rests on the returned size alone.
        for (size_t i = 0; i < SIM_LL_PAYLOAD_MAX; ++i)
            m.payload[i] = static_cast<uint8_t>(255 - i);
        LlIn in;
        // A rejected message returns false and leaves nothing to check in the event.
        ASSERT_EQ(sim_node_ll::to_event(m, in), c.known);
        if (!c.known)
            continue;
        EXPECT_EQ(in.kind, c.expect_kind);
        EXPECT_EQ(in.conn, 7);
        EXPECT_EQ(in.role, 2);
        EXPECT_EQ(0, std::memcmp(in.peer_addr, addr, sizeof(addr)));
        EXPECT_TRUE(in.peer_random);
        EXPECT_EQ(in.interval, 6);
        EXPECT_EQ(in.latency, 3);
        EXPECT_EQ(in.timeout, 400);
        EXPECT_EQ(in.llid, 1);
        EXPECT_EQ(in.reason, 0x08);
        EXPECT_EQ(in.count, 5);
        ASSERT_EQ(in.payload.size(), c.expect_len);
        // The event's payload must match the start of the message's array, byte for byte, over its
        // own length.
        EXPECT_TRUE(std::equal(in.payload.begin(), in.payload.end(), m.payload));
    }
}

} // namespace
