/*
 * ATT/GATT of the simulated host stack against a scripted peer on the other end of a
 * link: the server's answers to well-formed and malformed requests (one table), Data In
 * limits, hidden services, and the client's handling of answers that do not fit its
 * outstanding request.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_bt.h"
#include "host_bt_conn.h"
#include "host_bt_gatt.h"
#include "host_rtos.h"
#include "test_support.h"

namespace {

using host_bt::conn::LlIn;
using host_bt::conn::LlInKind;
using host_bt::gatt::Service;
using Bytes = std::vector<uint8_t>;

struct Seen {
    std::vector<std::pair<Service, Bytes>> data_in, data_out;
    std::vector<std::pair<Service, bool>> notify;
    std::vector<uint16_t> mtu;
    std::vector<std::pair<Service, uint8_t>> cccd;
    std::vector<std::pair<std::vector<host_bt::gatt::ServiceRange>, uint8_t>> services;
};

class HostBtGatt : public lekit_test::Fixture {
protected:
    uint16_t conn = 3;
    uint16_t link_id = 0;
    size_t seen_frames = 0;
    Bytes partial;
    Seen seen;

    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        SetUpCallbacks();
        LlIn in;
        in.kind = LlInKind::Connected;
        in.conn = conn;
        in.role = GAP_LINK_ROLE_SLAVE;
        const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
        std::memcpy(in.peer_addr, addr, 6);
        host_bt::conn::ll_event(in);
        bool found = false;
        for (uint8_t i = 0; i < GAP_MAX_LINKS; ++i)
            if (gap_link_table[i].is_used && std::memcmp(gap_link_table[i].remote_bd, addr, 6) == 0) {
                link_id = gap_link_table[i].link_id;
                found = true;
            }
        ASSERT_TRUE(found);
    }

    void SetUpCallbacks()
    {
        host_bt::gatt::Callbacks cb;
        cb.data_in = [this](uint16_t, Service s, const Bytes &d) { seen.data_in.push_back({s, d}); };
        cb.data_out = [this](uint16_t, Service s, const Bytes &d) { seen.data_out.push_back({s, d}); };
        cb.notify_state = [this](uint16_t, Service s, bool on) { seen.notify.push_back({s, on}); };
        cb.mtu_changed = [this](uint16_t, uint16_t m) { seen.mtu.push_back(m); };
        cb.cccd_written = [this](uint16_t, Service s, uint8_t e) { seen.cccd.push_back({s, e}); };
        cb.services_found = [this](uint16_t, const std::vector<host_bt::gatt::ServiceRange> &f,
                                   uint8_t e) { seen.services.push_back({f, e}); };
        host_bt::gatt::set_callbacks(cb);
    }

    /* ATT PDUs the node sent since the last call. */
    std::vector<Bytes> sent()
    {
        std::vector<Bytes> out;
        const auto &frames = host_bt::conn::ll_sent();
        for (; seen_frames < frames.size(); ++seen_frames) {
            const auto &f = frames[seen_frames];
            if (f.llid == host_bt::conn::LLID_START)
                partial = f.payload;
            else
                partial.insert(partial.end(), f.payload.begin(), f.payload.end());
            if (partial.size() >= 4 && partial.size() == 4u + (partial[0] | partial[1] << 8)) {
                EXPECT_EQ(partial[2] | partial[3] << 8, 0x0004);
                out.emplace_back(partial.begin() + 4, partial.end());
                partial.clear();
            }
        }
        return out;
    }

    /* One ATT PDU from the peer. */
    void receive(const Bytes &att)
    {
        Bytes pdu = {uint8_t(att.size()), uint8_t(att.size() >> 8), 0x04, 0x00};
        pdu.insert(pdu.end(), att.begin(), att.end());
        for (size_t off = 0; off < pdu.size(); off += 27) {
            LlIn in;
            in.kind = LlInKind::Data;
            in.conn = conn;
            in.llid = off == 0 ? host_bt::conn::LLID_START : host_bt::conn::LLID_CONTINUATION;
            in.payload.assign(pdu.begin() + off, pdu.begin() + std::min(pdu.size(), off + 27));
            host_bt::conn::ll_event(in);
        }
    }
};

Bytes error_rsp(uint8_t req, uint16_t handle, uint8_t code)
{
    return {0x01, req, uint8_t(handle), uint8_t(handle >> 8), code};
}

struct ServerCase {
    const char *name;
    Bytes request;
    Bytes answer; /* empty: no answer */
};

TEST_F(HostBtGatt, ServerAnswersEachRequestAsATTRequires)
{
    const ServerCase cases[] = {
        {"mtu request too short", {0x02, 0x40}, error_rsp(0x02, 0, 0x04)},
        {"mtu request too long", {0x02, 0x40, 0x00, 0x00}, error_rsp(0x02, 0, 0x04)},
        {"primary services", {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28},
         {0x11, 6, 0x01, 0, 0x06, 0, 0x27, 0x18, 0x07, 0, 0x0C, 0, 0x28, 0x18}},
        {"services from the proxy on", {0x10, 0x02, 0x00, 0xFF, 0xFF, 0x00, 0x28},
         {0x11, 6, 0x07, 0, 0x0C, 0, 0x28, 0x18}},
        {"services past the end", {0x10, 0x0D, 0x00, 0xFF, 0xFF, 0x00, 0x28}, error_rsp(0x10, 0x0D, 0x0A)},
        {"services from handle 0", {0x10, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x28}, error_rsp(0x10, 0, 0x01)},
        {"services start above end", {0x10, 0x05, 0x00, 0x01, 0x00, 0x00, 0x28}, error_rsp(0x10, 5, 0x01)},
        {"secondary services", {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x01, 0x28}, error_rsp(0x10, 1, 0x10)},
        {"group request truncated", {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00}, error_rsp(0x10, 0, 0x04)},
        {"characteristics at ATT_MTU 23 (three fit)", {0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28},
         {0x09, 7, 0x02, 0, 0x04, 0x03, 0, 0xDB, 0x2A, 0x04, 0, 0x10, 0x05, 0, 0xDC, 0x2A,
          0x08, 0, 0x04, 0x09, 0, 0xDD, 0x2A}},
        {"characteristics from 0x0009", {0x08, 0x09, 0x00, 0xFF, 0xFF, 0x03, 0x28},
         {0x09, 7, 0x0A, 0, 0x10, 0x0B, 0, 0xDE, 0x2A}},
        {"characteristics within a range", {0x08, 0x03, 0x00, 0x04, 0x00, 0x03, 0x28},
         {0x09, 7, 0x04, 0, 0x10, 0x05, 0, 0xDC, 0x2A}},
        {"characteristics past the end", {0x08, 0x0B, 0x00, 0xFF, 0xFF, 0x03, 0x28},
         error_rsp(0x08, 0x0B, 0x0A)},
        {"read by another type", {0x08, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x29}, error_rsp(0x08, 1, 0x0A)},
        {"read by type from handle 0", {0x08, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x28}, error_rsp(0x08, 0, 0x01)},
        {"read by type truncated", {0x08, 0x01, 0x00}, error_rsp(0x08, 0, 0x04)},
        {"cccd one octet", {0x12, 0x0C, 0x00, 0x01}, error_rsp(0x12, 0x0C, 0x0D)},
        {"cccd three octets", {0x12, 0x0C, 0x00, 0x01, 0x00, 0x00}, error_rsp(0x12, 0x0C, 0x0D)},
        {"cccd indications", {0x12, 0x0C, 0x00, 0x02, 0x00}, error_rsp(0x12, 0x0C, 0x13)},
        {"write request on data in", {0x12, 0x09, 0x00, 0x01, 0x00}, error_rsp(0x12, 0x09, 0x03)},
        {"write request on a declaration", {0x12, 0x01, 0x00, 0x01, 0x00}, error_rsp(0x12, 0x01, 0x03)},
        {"write request past the database", {0x12, 0x0D, 0x00, 0x01, 0x00}, error_rsp(0x12, 0x0D, 0x01)},
        {"write request on handle 0", {0x12, 0x00, 0x00, 0x01, 0x00}, error_rsp(0x12, 0, 0x01)},
        {"write request without handle", {0x12, 0x0C}, error_rsp(0x12, 0, 0x04)},
        {"read request", {0x0A, 0x06, 0x00}, error_rsp(0x0A, 0, 0x06)},
        {"find information", {0x04, 0x01, 0x00, 0xFF, 0xFF}, error_rsp(0x04, 0, 0x06)},
        {"confirmation", {0x1E}, {}},
        {"signed write command", {0xD2, 0x09, 0x00, 0x00}, {}},
        {"indication", {0x1D, 0x05, 0x00, 0x00}, {}},
    };
    for (const ServerCase &c : cases) {
        receive(c.request);
        const std::vector<Bytes> out = sent();
        if (c.answer.empty()) {
            EXPECT_TRUE(out.empty()) << c.name;
        } else {
            ASSERT_EQ(out.size(), 1u) << c.name;
            EXPECT_EQ(out[0], c.answer) << c.name;
        }
    }
    EXPECT_TRUE(seen.notify.empty());
    EXPECT_TRUE(seen.data_in.empty());
    EXPECT_TRUE(seen.mtu.empty());
}

Bytes with_value(Bytes head, size_t n, uint8_t fill = 0x5A)
{
    head.insert(head.end(), n, fill);
    return head;
}

TEST_F(HostBtGatt, MtuExchangeSetsTheSmallerValueAndBoundsDataIn)
{
    host_bt::gatt::set_local_mtu(40);
    /* Before the exchange: at most ATT_MTU - 3 = 20 octets; a longer command is dropped. */
    receive(with_value({0x52, 0x09, 0x00}, 20));
    receive(with_value({0x52, 0x09, 0x00}, 21));
    ASSERT_EQ(seen.data_in.size(), 1u);
    EXPECT_EQ(seen.data_in[0].second.size(), 20u);
    EXPECT_EQ(seen.data_in[0].first, Service::Proxy);

    receive({0x02, 100, 0x00});
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x03, 40, 0x00})});
    EXPECT_EQ(seen.mtu, std::vector<uint16_t>{40});
    EXPECT_EQ(host_bt::gatt::mtu(link_id), 40);
    receive(with_value({0x52, 0x03, 0x00}, 37));
    receive(with_value({0x52, 0x03, 0x00}, 38));
    /* Commands on values that are not Data In, or without a value handle: dropped. */
    receive(with_value({0x52, 0x0B, 0x00}, 4));
    receive(with_value({0x52, 0x05, 0x00}, 4));
    receive({0x52, 0x09});
    receive(with_value({0x52, 0x0D, 0x00}, 4));
    ASSERT_EQ(seen.data_in.size(), 2u);
    EXPECT_EQ(seen.data_in[1].first, Service::Provisioning);
    EXPECT_EQ(seen.data_in[1].second.size(), 37u);
    EXPECT_TRUE(sent().empty()) << "commands get no answer";
    EXPECT_GE(host_bt::gatt::att_errors(), 5u);

    /* A client value below 23 counts as 23. */
    receive({0x02, 10, 0x00});
    sent();
    EXPECT_EQ(host_bt::gatt::mtu(link_id), 23);
}

TEST_F(HostBtGatt, NotificationsFollowTheCccdAndTheLink)
{
    const Bytes v(21, 0x33);
    EXPECT_FALSE(host_bt::gatt::notify_data_out(link_id, Service::Proxy, v.data(), 20));
    receive({0x12, 0x0C, 0x00, 0x01, 0x00});
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x13})});
    ASSERT_EQ(seen.notify.size(), 1u);
    EXPECT_EQ(seen.notify[0], std::make_pair(Service::Proxy, true));
    EXPECT_TRUE(host_bt::gatt::notifications_enabled(link_id, Service::Proxy));
    EXPECT_FALSE(host_bt::gatt::notifications_enabled(link_id, Service::Provisioning));

    EXPECT_TRUE(host_bt::gatt::notify_data_out(link_id, Service::Proxy, v.data(), 20));
    EXPECT_FALSE(host_bt::gatt::notify_data_out(link_id, Service::Proxy, v.data(), 21));
    EXPECT_FALSE(host_bt::gatt::notify_data_out(link_id, Service::Provisioning, v.data(), 5));
    EXPECT_EQ(sent(), std::vector<Bytes>{with_value({0x1B, 0x0B, 0x00}, 20, 0x33)});

    receive({0x12, 0x0C, 0x00, 0x00, 0x00});
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x13})});
    EXPECT_FALSE(host_bt::gatt::notify_data_out(link_id, Service::Proxy, v.data(), 5));

    /* A hidden service answers as if its handles did not exist. */
    host_bt::gatt::set_services(false, true);
    receive({0x12, 0x06, 0x00, 0x01, 0x00});
    receive({0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28});
    receive(with_value({0x52, 0x03, 0x00}, 4));
    const std::vector<Bytes> want = {error_rsp(0x12, 0x06, 0x01),
                                     {0x11, 6, 0x07, 0, 0x0C, 0, 0x28, 0x18}};
    EXPECT_EQ(sent(), want);
    EXPECT_TRUE(seen.data_in.empty());

    /* The link goes: its ATT state goes with it. */
    receive({0x12, 0x0C, 0x00, 0x01, 0x00});
    receive({0x02, 60, 0x00});
    EXPECT_EQ(host_bt::gatt::mtu(link_id), 60);
    LlIn down;
    down.kind = LlInKind::Disconnected;
    down.conn = conn;
    down.reason = 0x13;
    host_bt::conn::ll_event(down);
    EXPECT_EQ(host_bt::gatt::mtu(link_id), 23);
    EXPECT_FALSE(host_bt::gatt::notifications_enabled(link_id, Service::Proxy));
    EXPECT_FALSE(host_bt::gatt::notify_data_out(link_id, Service::Proxy, v.data(), 5));
    EXPECT_FALSE(host_bt::gatt::write_data_in(link_id, Service::Proxy, v.data(), 5));
    EXPECT_FALSE(host_bt::gatt::exchange_mtu(link_id));
}

TEST_F(HostBtGatt, ClientKeepsOneRequestAndIgnoresAnswersThatDoNotFit)
{
    /* An answer nobody asked for. */
    const uint64_t errors = host_bt::gatt::att_errors();
    receive({0x03, 0x40, 0x00});
    receive({0x13});
    EXPECT_TRUE(seen.mtu.empty());
    EXPECT_TRUE(seen.cccd.empty());
    EXPECT_EQ(host_bt::gatt::att_errors(), errors + 2);

    ASSERT_TRUE(host_bt::gatt::exchange_mtu(link_id));
    EXPECT_FALSE(host_bt::gatt::exchange_mtu(link_id));
    EXPECT_FALSE(host_bt::gatt::discover_services(link_id));
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x02, 69, 0x00})});
    receive(error_rsp(0x12, 0x0C, 0x01)); /* for another request: ignored */
    receive({0x03, 30, 0x00});
    EXPECT_EQ(seen.mtu, std::vector<uint16_t>{30});
    EXPECT_EQ(host_bt::gatt::mtu(link_id), 30);

    /* Discovery: a response whose ranges do not advance ends it with an error instead of
     * asking again forever (a range ending before it starts; one before the requested
     * start). */
    ASSERT_TRUE(host_bt::gatt::discover_services(link_id));
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28})});
    receive({0x11, 6, 0x05, 0, 0x04, 0, 0x27, 0x18});
    ASSERT_EQ(seen.services.size(), 1u);
    EXPECT_EQ(seen.services[0].second, 0x04);
    EXPECT_TRUE(sent().empty());
    receive({0x11, 7, 0x01, 0, 0x06, 0, 0x27, 0x18, 0}); /* after the request ended */
    EXPECT_EQ(seen.services.size(), 1u);
    ASSERT_TRUE(host_bt::gatt::discover_services(link_id));
    sent();
    receive({0x11, 6, 0x01, 0, 0x06, 0, 0x27, 0x18});
    sent();
    receive({0x11, 6, 0x03, 0, 0x0C, 0, 0x28, 0x18}); /* asked from 0x0007 */
    ASSERT_EQ(seen.services.size(), 2u);
    EXPECT_EQ(seen.services[1].second, 0x04);
    EXPECT_TRUE(sent().empty());

    ASSERT_TRUE(host_bt::gatt::discover_services(link_id));
    sent();
    receive({0x11, 6, 0x01, 0, 0x06, 0, 0x27, 0x18});
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x10, 0x07, 0x00, 0xFF, 0xFF, 0x00, 0x28})});
    receive({0x11, 6, 0x07, 0, 0x0C, 0, 0x28, 0x18, 0x0D, 0, 0x10, 0, 0x0F, 0x18});
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x10, 0x11, 0x00, 0xFF, 0xFF, 0x00, 0x28})});
    receive(error_rsp(0x10, 0x11, 0x0A));
    ASSERT_EQ(seen.services.size(), 3u);
    EXPECT_EQ(seen.services[2].second, 0);
    ASSERT_EQ(seen.services[2].first.size(), 3u);
    EXPECT_EQ(seen.services[2].first[1].start, 0x07);
    EXPECT_EQ(seen.services[2].first[1].end, 0x0C);
    EXPECT_EQ(seen.services[2].first[1].uuid, 0x1828);

    /* Characteristic discovery follows the last declaration handle; a response that
     * does not advance ends it with an error. */
    std::vector<std::pair<std::vector<host_bt::gatt::Characteristic>, uint8_t>> chars;
    host_bt::gatt::Callbacks cb;
    cb.characteristics_found = [&](uint16_t, const std::vector<host_bt::gatt::Characteristic> &c,
                                   uint8_t e) { chars.push_back({c, e}); };
    host_bt::gatt::set_callbacks(cb);
    ASSERT_TRUE(host_bt::gatt::discover_characteristics(link_id));
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28})});
    receive({0x09, 7, 0x02, 0, 0x04, 0x03, 0, 0xDB, 0x2A, 0x04, 0, 0x10, 0x05, 0, 0xDC, 0x2A});
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x08, 0x05, 0x00, 0xFF, 0xFF, 0x03, 0x28})});
    receive({0x09, 7, 0x04, 0, 0x10, 0x05, 0, 0xDC, 0x2A}); /* below the requested start */
    ASSERT_EQ(chars.size(), 1u);
    EXPECT_EQ(chars[0].second, 0x04);
    ASSERT_TRUE(host_bt::gatt::discover_characteristics(link_id));
    sent();
    receive({0x09, 7, 0x08, 0, 0x04, 0x09, 0, 0xDD, 0x2A});
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x08, 0x09, 0x00, 0xFF, 0xFF, 0x03, 0x28})});
    receive({0x09, 6, 0x0A, 0, 0x10, 0x0B, 0, 0xDE}); /* entries shorter than a declaration */
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[1].second, 0x04);
    ASSERT_TRUE(host_bt::gatt::discover_characteristics(link_id));
    sent();
    receive({0x09, 7, 0x0A, 0, 0x10, 0x0B, 0, 0xDE, 0x2A});
    sent();
    receive(error_rsp(0x08, 0x0B, 0x0A));
    ASSERT_EQ(chars.size(), 3u);
    EXPECT_EQ(chars[2].second, 0);
    ASSERT_EQ(chars[2].first.size(), 1u);
    EXPECT_EQ(chars[2].first[0].declaration, 0x0A);
    EXPECT_EQ(chars[2].first[0].properties, 0x10);
    EXPECT_EQ(chars[2].first[0].value, 0x0B);
    EXPECT_EQ(chars[2].first[0].uuid, 0x2ADE);
    SetUpCallbacks();

    /* Notifications: only on a Data Out handle and within ATT_MTU - 3. */
    receive(with_value({0x1B, 0x0B, 0x00}, 27));
    receive(with_value({0x1B, 0x0B, 0x00}, 28));
    receive(with_value({0x1B, 0x09, 0x00}, 4));
    receive({0x1B, 0x05});
    receive(with_value({0x1B, 0x05, 0x00}, 3));
    ASSERT_EQ(seen.data_out.size(), 2u);
    EXPECT_EQ(seen.data_out[0].first, Service::Proxy);
    EXPECT_EQ(seen.data_out[0].second.size(), 27u);
    EXPECT_EQ(seen.data_out[1].first, Service::Provisioning);

    /* CCCD writes, answered and refused. */
    ASSERT_TRUE(host_bt::gatt::write_cccd(link_id, Service::Proxy, true));
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x12, 0x0C, 0x00, 0x01, 0x00})});
    receive({0x13});
    ASSERT_TRUE(host_bt::gatt::write_cccd(link_id, Service::Provisioning, false));
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0x12, 0x06, 0x00, 0x00, 0x00})});
    receive(error_rsp(0x12, 0x06, 0x13));
    const std::vector<std::pair<Service, uint8_t>> want = {{Service::Proxy, 0},
                                                           {Service::Provisioning, 0x13}};
    EXPECT_EQ(seen.cccd, want);

    /* Data In writes within ATT_MTU - 3. */
    const Bytes v(28, 0x44);
    EXPECT_TRUE(host_bt::gatt::write_data_in(link_id, Service::Proxy, v.data(), 27));
    EXPECT_FALSE(host_bt::gatt::write_data_in(link_id, Service::Proxy, v.data(), 28));
    EXPECT_FALSE(host_bt::gatt::write_data_in(link_id, Service::Proxy, nullptr, 3));
    EXPECT_EQ(sent(), std::vector<Bytes>{with_value({0x52, 0x09, 0x00}, 27, 0x44)});
}

}  // namespace
