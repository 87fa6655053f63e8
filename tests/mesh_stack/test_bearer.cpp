/*
 * Advertising bearer: every AD structure of a report goes to its layer (0x2A network,
 * 0x2B beacon, 0x29 PB-ADV; others ignored), each bounded by the report; mesh service
 * data of connectable advertising goes to the application; bearer_send frames beacons,
 * PB-ADV PDUs and service advertising.
 */
#include <cstring>

#include "gap_scheduler.h"
#include "mesh_device_info.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

using BearerTest = StackTest;

void report(uint8_t adv_type, Bytes data)
{
    uint8_t addr[6] = {6, 5, 4, 3, 2, 1};
    bearer_adv_receive(adv_type, addr, 1, -60, data.data(), static_cast<uint8_t>(data.size()));
}

bearer_stats_t stats()
{
    bearer_stats_t st;
    bearer_stats_get(&st);
    return st;
}

TEST_F(BearerTest, EachAdStructureGoesToItsLayer)
{
    provision(0x0100);
    /* Flags, a beacon, a PB-ADV PDU, a name and a network PDU (not for any key) in one
     * report: each mesh structure reaches its layer with exactly its octets. */
    report(GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE,
           {0x02, 0x01, 0x06, 0x04, 0x2B, 0x01, 0xAA, 0xBB, 0x03, 0x29, 0x11, 0x22, 0x03, 0x09,
            'n', 'o', 0x0F, 0x2A, 0x68, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    ASSERT_EQ(fakes.beacons.size(), 1u);
    EXPECT_EQ(fakes.beacons[0], (Bytes{0x01, 0xAA, 0xBB}));
    ASSERT_EQ(fakes.pb_adv.size(), 1u);
    EXPECT_EQ(fakes.pb_adv[0], (Bytes{0x11, 0x22}));
    EXPECT_EQ(stats().net_pdus, 1u);
    EXPECT_EQ(net().rx, 1u);
    EXPECT_EQ(net().rx_no_key, 1u);
}

TEST_F(BearerTest, StructuresAreBoundedByTheReport)
{
    /* A structure claiming more octets than the report holds ends the walk: nothing of
     * it (or after it) is delivered. */
    report(GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE, {0x03, 0x2B, 0x01, 0x02, 0x09, 0x29, 0x01});
    EXPECT_EQ(fakes.beacons.size(), 1u);
    EXPECT_TRUE(fakes.pb_adv.empty());
    EXPECT_EQ(stats().malformed, 1u);
    EXPECT_EQ(log_count("bearer_adv_receive: fail, AD structure"), 1u);
    /* A length octet as the last octet of the report. */
    report(GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE, {0x02, 0x2B, 0x01, 0x05});
    EXPECT_EQ(fakes.beacons.size(), 2u);
    EXPECT_EQ(stats().malformed, 2u);
    /* A zero length ends the significant part. */
    report(GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE, {0x00, 0x02, 0x2B, 0x01});
    EXPECT_EQ(fakes.beacons.size(), 2u);
    /* An empty structure (type only) is handed over empty. */
    report(GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE, {0x01, 0x29});
    ASSERT_EQ(fakes.pb_adv.size(), 1u);
    EXPECT_TRUE(fakes.pb_adv[0].empty());
}

TEST_F(BearerTest, OnlyNonConnectableAdvertisingCarriesMeshPdus)
{
    const Bytes beacon = {0x03, 0x2B, 0x00, 0x01};
    for (uint8_t type : {GAP_SCHED_ADV_REPORT_TYPE_UNDIRECTED, GAP_SCHED_ADV_REPORT_TYPE_DIRECTED,
                         GAP_SCHED_ADV_REPORT_TYPE_SCANNABLE,
                         GAP_SCHED_ADV_REPORT_TYPE_SCAN_RESPONSE})
        report(type, beacon);
    EXPECT_TRUE(fakes.beacons.empty());
    report(GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE, beacon);
    EXPECT_EQ(fakes.beacons.size(), 1u);
    EXPECT_EQ(stats().reports, 5u);
}

struct InfoSeen {
    std::vector<uint8_t> types;
    std::vector<Bytes> data;
};
InfoSeen info_seen;

void info_cb(uint8_t *bt_addr, uint8_t bt_addr_type, int8_t rssi, device_info_t *pinfo)
{
    (void)bt_addr;
    (void)bt_addr_type;
    (void)rssi;
    info_seen.types.push_back(pinfo->type);
    info_seen.data.emplace_back(pinfo->pdata, pinfo->pdata + pinfo->len);
}

TEST_F(BearerTest, MeshServiceDataOfConnectableAdvertisingReachesTheApplication)
{
    info_seen = InfoSeen();
    pf_device_info_cb = info_cb;
    /* Provisioning service data (UUID 0x1827): device UUID and OOB; proxy (0x1828). */
    report(GAP_SCHED_ADV_REPORT_TYPE_UNDIRECTED,
           {0x02, 0x01, 0x06, 0x03, 0x03, 0x27, 0x18, 0x05, 0x16, 0x27, 0x18, 0xAB, 0xCD});
    report(GAP_SCHED_ADV_REPORT_TYPE_UNDIRECTED, {0x04, 0x16, 0x28, 0x18, 0x00});
    report(GAP_SCHED_ADV_REPORT_TYPE_UNDIRECTED, {0x04, 0x16, 0x0F, 0x18, 0x00});
    report(GAP_SCHED_ADV_REPORT_TYPE_UNDIRECTED, {0x02, 0x16, 0x27});
    pf_device_info_cb = nullptr;
    ASSERT_EQ(info_seen.types.size(), 2u);
    EXPECT_EQ(info_seen.types[0], DEVICE_INFO_PROV_ADV);
    EXPECT_EQ(info_seen.data[0], (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(info_seen.types[1], DEVICE_INFO_PROXY_ADV);
    EXPECT_EQ(info_seen.data[1], (Bytes{0x00}));
}

TEST_F(BearerTest, SendFramesEachPacketType)
{
    struct Case {
        bearer_pkt_type_t type;
        Bytes pdu;
        Bytes on_air;
    };
    const Case cases[] = {
        {BEARER_PKT_TYPE_MESH_BEACON, {0x00, 1, 2, 3}, {0x05, 0x2B, 0x00, 1, 2, 3}},
        {BEARER_PKT_TYPE_MESH_PB_ADV, {9, 8, 7, 6, 5, 4, 0x01}, {0x08, 0x29, 9, 8, 7, 6, 5, 4, 0x01}},
        {BEARER_PKT_TYPE_GATT_SERVICE_ADV, {0x02, 0x01, 0x06}, {0x02, 0x01, 0x06}},
    };
    for (const Case &c : cases) {
        clear_air();
        uint8_t *buf = static_cast<uint8_t *>(gap_sched_task_get());
        ASSERT_NE(buf, nullptr);
        size_t at = c.type == BEARER_PKT_TYPE_GATT_SERVICE_ADV ? 0 : 2;
        std::memcpy(buf + at, c.pdu.data(), c.pdu.size());
        ASSERT_TRUE(bearer_send(c.type, buf, static_cast<uint8_t>(c.pdu.size())));
        run_ms(100);
        const auto &events = host_bt::radio::events();
        ASSERT_EQ(events.size(), air_seen + 1);
        EXPECT_EQ(events.back().payload, c.on_air);
    }
    /* What does not fit is refused and the task goes back to the pool. */
    size_t before = free_tasks();
    uint8_t *buf = static_cast<uint8_t *>(gap_sched_task_get());
    EXPECT_FALSE(bearer_send(BEARER_PKT_TYPE_MESH_BEACON, buf, 30));
    buf = static_cast<uint8_t *>(gap_sched_task_get());
    EXPECT_FALSE(bearer_send(BEARER_PKT_TYPE_GATT_SERVICE_ADV, buf, 32));
    buf = static_cast<uint8_t *>(gap_sched_task_get());
    EXPECT_FALSE(bearer_send(static_cast<bearer_pkt_type_t>(7), buf, 3));
    EXPECT_EQ(free_tasks(), before);
}

}  // namespace
}  // namespace stack_test
