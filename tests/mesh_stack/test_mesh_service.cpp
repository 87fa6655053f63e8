/*
 * Service advertising (provisioning, Network ID, Node Identity) as it goes on air, with
 * the published sample Network ID and identity key of the Mesh Profile's sample NetKey
 * and a Node Identity hash recomputed here with plain AES; scanning of service data;
 * the configuration items; the proxy and provisioning services' routing.
 */
#include <cstring>

#include "gap_scheduler.h"
#include "mesh_beacon.h"
#include "mesh_device_info.h"
#include "mesh_node.h"
#include "mesh_security.h"
#include "mesh_service.h"
#include "platform_crypto.h"
#include "provision_service.h"
#include "proxy_service.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

/* Published with the Mesh Profile's sample NetKey (sections 8.2.4, 8.2.5, 8.4). */
const Bytes kNetworkId = from_hex("3ecaff672f673370");
const Bytes kIdentityKey = from_hex("84396c435ac48560b5965385253e210c");

struct Adv {
    host_rtos::Time t;
    uint8_t pdu_type;
    Bytes data;
};

class ServiceTest : public StackTest {
public:
    void SetUp() override
    {
        StackTest::SetUp();
        seen = host_bt::radio::events().size();
    }
    void TearDown() override
    {
        mesh_service_deinit();
        StackTest::TearDown();
    }
    /* Service advertisements (connectable) since the last call. */
    std::vector<Adv> service_ads()
    {
        std::vector<Adv> out;
        const auto &ev = host_bt::radio::events();
        for (; seen < ev.size(); ++seen) {
            const auto &e = ev[seen];
            if (e.payload.size() >= 11 && e.payload[0] == 0x02 && e.payload[1] == 0x01)
                out.push_back({e.pdus.empty() ? 0 : e.pdus[0].start_ns, e.pdu_type, e.payload});
        }
        return out;
    }
    void provisioned(uint16_t addr = 0x1201)
    {
        provision(addr);
        mesh_node.features.proxy = MESH_FEATURE_DISABLE;
    }
    size_t seen = 0;
};

TEST_F(ServiceTest, ProvisioningAdvertisementOctets)
{
    const Bytes uuid = from_hex("70cf7c9732a345b691494810d2e9cbf4");
    std::memcpy(mesh_node.dev_uuid, uuid.data(), 16);
    mesh_node.oob_info = 0x4321;
    mesh_node.features.prov = MESH_FEATURE_DISABLE;
    mesh_service_adv_start();
    EXPECT_EQ(mesh_node.features.prov, MESH_FEATURE_ENABLE);
    run_ms(100);
    auto ads = service_ads();
    ASSERT_EQ(ads.size(), 1u);
    Bytes want = from_hex("0201060302271815162718");
    want.insert(want.end(), uuid.begin(), uuid.end());
    want.push_back(0x21);
    want.push_back(0x43);
    EXPECT_EQ(ads[0].data, want);
    EXPECT_EQ(ads[0].data.size(), 29u);
    EXPECT_EQ(ads[0].pdu_type, host_bt::radio::PDU_ADV_IND);
    /* One per period (3000 ms by default). */
    run_ms(9000);
    EXPECT_EQ(service_ads().size(), 3u);
    mesh_service_adv_stop();
    EXPECT_EQ(mesh_node.features.prov, MESH_FEATURE_DISABLE);
    run_ms(9000);
    EXPECT_TRUE(service_ads().empty());
}

TEST_F(ServiceTest, UnsupportedFeatureNeverAdvertises)
{
    mesh_node.features.prov = MESH_FEATURE_UNSUPPORTED;
    mesh_service_adv_start();
    run_ms(10000);
    EXPECT_TRUE(service_ads().empty());
    EXPECT_EQ(mesh_service_adv_timer, nullptr);
    provision();
    mesh_node.features.proxy = MESH_FEATURE_UNSUPPORTED;
    mesh_service_adv_start();
    run_ms(10000);
    EXPECT_TRUE(service_ads().empty());
}

TEST_F(ServiceTest, NetworkIdCyclesThroughValidSubnets)
{
    provisioned();
    /* A second subnet on entry 2; entries 1 and 3 stay invalid. */
    const uint8_t key2[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(mesh_node.net_key_num, 4u);
    ASSERT_TRUE(net_key_update(2, 0x0456, key2));
    uint8_t id2[8];
    mesh_k3(id2, key2);
    mesh_node.proxy_interval = 0;
    mesh_service_adv_start();
    run_ms(12000 - 1);
    auto ads = service_ads();
    ASSERT_EQ(ads.size(), 4u);
    Bytes head = from_hex("020106030228180c162818");
    for (size_t i = 0; i < ads.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ads[i].data.size(), 20u);
        EXPECT_EQ(Bytes(ads[i].data.begin(), ads[i].data.begin() + 11), head);
        EXPECT_EQ(ads[i].data[11], 0x00);
        Bytes id(ads[i].data.begin() + 12, ads[i].data.end());
        EXPECT_EQ(id, i % 2 == 0 ? Bytes(id2, id2 + 8) : kNetworkId);
        if (i > 0) {
            EXPECT_NEAR(double(ads[i].t - ads[i - 1].t) / 1e6, 3000.0, 50.0);
        }
    }
    /* Without the second subnet, every advertisement carries the first. */
    net_key_delete(2);
    run_ms(6000);
    ads = service_ads();
    ASSERT_EQ(ads.size(), 2u);
    for (const Adv &a : ads)
        EXPECT_EQ(Bytes(a.data.begin() + 12, a.data.end()), kNetworkId);
}

TEST_F(ServiceTest, NetworkIdWithDeviceAddressIs31Octets)
{
    provisioned();
    const uint8_t on = 1;
    ASSERT_TRUE(mesh_service_adv_cfg(MESH_SERVCIE_ADV_CFG_TYPE_PROXY_WITH_BT_ADDR, &on, 1));
    mesh_service_adv_start();
    run_ms(100);
    auto ads = service_ads();
    ASSERT_EQ(ads.size(), 1u);
    Bytes want = from_hex("020106030228180c16281800");
    want.insert(want.end(), kNetworkId.begin(), kNetworkId.end());
    Bytes tail = {0x0A, 0xFF, MESH_SERVICE_COMPANY_ID & 0xFF, MESH_SERVICE_COMPANY_ID >> 8, 0x00,
                  0x01, 0x00, 0x00, 0x00, 0x00, 0xC0};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(ads[0].data, want);
    EXPECT_EQ(ads[0].data.size(), 31u);
}

TEST_F(ServiceTest, NodeIdentityHashMatchesAnIndependentComputation)
{
    /* The published sample: random 34ae608fbbc1f2c6 at address 0x1201. */
    uint8_t hash[8];
    const Bytes random = from_hex("34ae608fbbc1f2c6");
    identity_hash_calc(hash, random.data(), kIdentityKey.data(), 0x1201);
    EXPECT_EQ(Bytes(hash, hash + 8), from_hex("00861765aefcc57b"));

    provisioned(0x1201);
    mesh_node.identity_interval = 10;
    mesh_service_identity_adv_trigger(true);
    mesh_service_identity_adv_start();
    EXPECT_EQ(mesh_service_id_adv_count, 60u);
    run_ms(1000 + 50);
    auto ads = service_ads();
    ASSERT_EQ(ads.size(), 1u);
    const Bytes &d = ads[0].data;
    ASSERT_EQ(d.size(), 28u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 12), from_hex("0201060302281814162818" "01"));
    /* e(IdentityKey, 0^48 || Random || address), last 8 octets, by plain AES. */
    uint8_t block[16] = {}, out[16];
    std::memcpy(block + 6, &d[20], 8);
    block[14] = 0x12;
    block[15] = 0x01;
    ASSERT_TRUE(aes128_ecb_encrypt(block, kIdentityKey.data(), out));
    EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 20), Bytes(out + 8, out + 16));
}

TEST_F(ServiceTest, NodeIdentityRunsSixtyTicksPlusTheLast)
{
    provisioned();
    mesh_node.identity_interval = 10; /* 1 s */
    mesh_service_identity_adv_trigger(true);
    mesh_service_identity_adv_start();
    run_ms(70000);
    auto ads = service_ads();
    EXPECT_EQ(ads.size(), 61u);
    EXPECT_EQ(mesh_service_id_adv_timer, nullptr);
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i)
        EXPECT_EQ(mesh_node.net_key_list[i].identity, 0) << i;
}

TEST_F(ServiceTest, NodeIdentityStaysOnTheOneSubnetWithIdentity)
{
    provisioned();
    mesh_node.identity_interval = 10;
    /* Entry 0 valid with identity; the other entries invalid. */
    mesh_node.net_key_list[0].identity = 1;
    mesh_service_identity_adv_start();
    run_ms(5000 + 50);
    auto ads = service_ads();
    ASSERT_EQ(ads.size(), 5u);
    uint8_t random[8], hash[8];
    for (const Adv &a : ads) {
        std::memcpy(random, &a.data[20], 8);
        identity_hash_calc(hash, random, kIdentityKey.data(), 0x1201);
        EXPECT_EQ(Bytes(a.data.begin() + 12, a.data.begin() + 20), Bytes(hash, hash + 8));
    }
}

TEST_F(ServiceTest, NoIdentityLeftStopsAtTheNextTick)
{
    provisioned();
    mesh_node.identity_interval = 10;
    mesh_service_identity_adv_start();
    run_ms(1050);
    EXPECT_TRUE(service_ads().empty());
    EXPECT_EQ(mesh_service_id_adv_timer, nullptr);
}

/* ---- scanning ---- */

struct Reported {
    uint8_t type;
    Bytes data;
};
std::vector<Reported> reported;

void device_info(uint8_t *addr, uint8_t addr_type, int8_t rssi, device_info_t *info)
{
    (void)addr;
    (void)addr_type;
    (void)rssi;
    reported.push_back({info->type, Bytes(info->pdata, info->pdata + info->len)});
}

TEST_F(ServiceTest, ScanReportsTheFirstMeshServiceDataOnly)
{
    struct Case {
        const char *name;
        Bytes adv;
        std::vector<Reported> want;
    };
    const Case cases[] = {
        {"proxy net id", from_hex("020106030228180c162818001122334455667788"),
         {{DEVICE_INFO_PROXY_ADV, from_hex("001122334455667788")}}},
        {"provisioning", from_hex("020106" "051627180102" "0416281809"),
         {{DEVICE_INFO_PROV_ADV, from_hex("0102")}}},
        {"first length 0", from_hex("00041628180102"), {}},
        {"length past the data", from_hex("0201060916281801"), {}},
        {"length above 31", from_hex("2016281801020304"), {}},
        {"other uuid skipped", from_hex("04160d18aa0416281801"), {{DEVICE_INFO_PROXY_ADV, from_hex("01")}}},
        {"uuid only", from_hex("03162818"), {{DEVICE_INFO_PROXY_ADV, {}}}},
        {"service data too short for a uuid", from_hex("021628"), {}},
    };
    pf_device_info_cb = device_info;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        Bytes adv = c.adv;
        uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
        bearer_adv_receive(GAP_SCHED_ADV_REPORT_TYPE_UNDIRECTED, addr, 0, -40, adv.data(),
                           static_cast<uint8_t>(adv.size()));
        ASSERT_EQ(reported.size(), c.want.size());
        for (size_t i = 0; i < reported.size(); ++i) {
            EXPECT_EQ(reported[i].type, c.want[i].type);
            EXPECT_EQ(reported[i].data, c.want[i].data);
        }
    }
    pf_device_info_cb = nullptr;
}

TEST_F(ServiceTest, ConfigurationItemsCheckTheirLength)
{
    const uint8_t v[2] = {0x34, 0x12};
    struct Case {
        mesh_service_adv_cfg_type_t type;
        uint16_t len;
        bool ok;
    };
    const Case cases[] = {
        {MESH_SERVCIE_ADV_CFG_TYPE_PROV_RETRANS_COUNT, 1, true},
        {MESH_SERVCIE_ADV_CFG_TYPE_PROV_RETRANS_COUNT, 2, false},
        {MESH_SERVCIE_ADV_CFG_TYPE_PROV_RETRANS_INTERVAL, 2, true},
        {MESH_SERVCIE_ADV_CFG_TYPE_PROV_RETRANS_INTERVAL, 1, false},
        {MESH_SERVCIE_ADV_CFG_TYPE_PROXY_RETRANS_COUNT, 1, true},
        {MESH_SERVCIE_ADV_CFG_TYPE_PROXY_RETRANS_INTERVAL, 2, true},
        {MESH_SERVCIE_ADV_CFG_TYPE_PROXY_WITH_BT_ADDR, 1, true},
        {MESH_SERVCIE_ADV_CFG_TYPE_PROXY_WITH_BT_ADDR, 0, false},
        {static_cast<mesh_service_adv_cfg_type_t>(5), 1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mesh_service_adv_cfg(c.type, v, c.len), c.ok) << c.type << " " << c.len;
    EXPECT_EQ(mesh_service_adv_param.prov.retrans_count, 0x34);
    EXPECT_EQ(mesh_service_adv_param.prov.retrans_interval, 0x1234);
    EXPECT_EQ(mesh_service_adv_param.proxy.retrans_count, 0x34);
    EXPECT_EQ(mesh_service_adv_param.proxy.retrans_interval, 0x1234);
    EXPECT_TRUE(mesh_service_proxy_adv_with_bt_addr);
    mesh_service_deinit();
    EXPECT_FALSE(mesh_service_proxy_adv_with_bt_addr);
    EXPECT_EQ(mesh_service_adv_param.prov.retrans_count, 0);
}

/* ---- the proxy and provisioning services ---- */

std::vector<std::pair<uint8_t, Bytes>> notified;

bool gatt_send(uint8_t link, uint8_t service, uint8_t *pdata, uint16_t len)
{
    (void)link;
    notified.push_back({service, Bytes(pdata, pdata + len)});
    return true;
}

std::vector<std::pair<int, Bytes>> pb_gatt;

void pb_gatt_cb(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len)
{
    pb_gatt.push_back({type, pbuffer ? Bytes(pbuffer, pbuffer + len) : Bytes{}});
}

class GattServiceTest : public ServiceTest {
public:
    void SetUp() override
    {
        ServiceTest::SetUp();
        provisioned(0x0100);
        notified.clear();
        pb_gatt.clear();
        ASSERT_TRUE(proxy_ctx_init(2));
        mesh_service_init();
        ASSERT_EQ(prov_proxy_ctx_id, 0);
        ASSERT_EQ(proxy_ctx_id, 1);
        proxy_gatt_send_set(gatt_send);
        saved_cb = pf_pb_gatt_cb;
        pf_pb_gatt_cb = pb_gatt_cb;
    }
    void TearDown() override
    {
        pf_pb_gatt_cb = saved_cb;
        proxy_gatt_send_set(nullptr);
        prov_proxy_ctx_id = proxy_ctx_id = MESH_PROXY_CTX_ID_INVALID;
        ServiceTest::TearDown();
    }
    prov_bearer_cb_pf saved_cb = nullptr;
};

TEST_F(GattServiceTest, ProxySendFiltersOnlyNetworkPdus)
{
    ASSERT_TRUE(proxy_ctx_set_link(proxy_ctx_id, 0));
    uint8_t pdu[14] = {};
    /* The proxy context starts with an empty reject list: everything passes. */
    EXPECT_TRUE(proxy_service_send(proxy_ctx_id, PROXY_PDU_TYPE_NET_PDU, 0x0300, pdu, 14));
    const uint8_t add_to_reject[] = {0x01, 0x03, 0x00};
    Bytes m(add_to_reject, add_to_reject + 3);
    ASSERT_TRUE(proxy_cfg_handle_msg(proxy_ctx_id, m.data(), 3));
    notified.clear();
    EXPECT_FALSE(proxy_service_send(proxy_ctx_id, PROXY_PDU_TYPE_NET_PDU, 0x0300, pdu, 14));
    EXPECT_FALSE(proxy_service_send(0xFF, PROXY_PDU_TYPE_NET_PDU, 0x0300, pdu, 14));
    EXPECT_TRUE(notified.empty());
    EXPECT_TRUE(proxy_service_send(0xFF, PROXY_PDU_TYPE_MESH_BEACON, 0x0300, pdu, 14));
    EXPECT_TRUE(proxy_service_send(0xFF, PROXY_PDU_TYPE_NET_PDU, 0x0301, pdu, 14));
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0].first, PROXY_GATT_SERVICE_PROXY);
    EXPECT_EQ(notified[0].second[0], PROXY_PDU_TYPE_MESH_BEACON);
    EXPECT_EQ(notified[1].second[0], PROXY_PDU_TYPE_NET_PDU);
}

TEST_F(GattServiceTest, NetworkPdusReachTheProxyClientThroughItsFilter)
{
    ASSERT_TRUE(proxy_ctx_set_link(proxy_ctx_id, 0));
    ASSERT_TRUE(proxy_ctx_set_mtu(proxy_ctx_id, 69));
    mesh_node.features.proxy = MESH_FEATURE_ENABLE;
    const Bytes transport = from_hex("0011223344");
    struct Case {
        const char *name;
        uint16_t dst;
        uint8_t ttl;
        bool forwarded;
    };
    const Case cases[] = {
        {"to another node", 0x0300, 5, true},
        {"ttl 1", 0x0300, 1, false},
        {"to this node", 0x0100, 5, false},
        {"group", 0xC001, 2, true},
    };
    uint32_t seq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        notified.clear();
        NetHeader h;
        h.src = 0x0200;
        h.dst = c.dst;
        h.ttl = c.ttl;
        h.seq = seq++;
        hear(ref_secure(kNetKey, kMasterP, 1, h, transport));
        ASSERT_EQ(notified.size(), c.forwarded ? 1u : 0u);
        if (!c.forwarded)
            continue;
        ASSERT_EQ(notified[0].second[0], PROXY_PDU_TYPE_NET_PDU);
        NetHeader got;
        Bytes t;
        ASSERT_TRUE(ref_open(kNetKey, kMasterP, 1, h.iv_index,
                             Bytes(notified[0].second.begin() + 1, notified[0].second.end()), &got,
                             &t));
        EXPECT_EQ(got.ttl, c.ttl - 1);
        EXPECT_EQ(got.src, 0x0200);
        EXPECT_EQ(got.dst, c.dst);
        EXPECT_EQ(t, transport);
    }
    /* The node's own PDUs go to the client as they go on air. */
    notified.clear();
    NetHeader own;
    own.src = 0x0100;
    own.dst = 0x0300;
    own.seq = 0x100;
    ASSERT_EQ(send(own, transport), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(Bytes(notified[0].second.begin() + 1, notified[0].second.end()),
              ref_secure(kNetKey, kMasterP, 1, own, transport));
    /* A destination on the client's reject list is not forwarded. */
    Bytes reject = {0x01, 0x03, 0x00};
    ASSERT_TRUE(proxy_cfg_handle_msg(proxy_ctx_id, reject.data(), 3));
    notified.clear();
    NetHeader h;
    h.src = 0x0200;
    h.dst = 0x0300;
    h.seq = 50;
    hear(ref_secure(kNetKey, kMasterP, 1, h, transport));
    EXPECT_TRUE(notified.empty());
    EXPECT_EQ(fakes.trans_rx.size(), 5u);
}

TEST_F(GattServiceTest, ProxyReceiveRoutesNetworkPdusToTheNetworkLayer)
{
    ASSERT_TRUE(proxy_ctx_set_link(proxy_ctx_id, 0));
    NetHeader h;
    h.src = 0x0200;
    h.dst = 0x0100;
    h.iv_index = 0x12345678;
    Bytes pdu = ref_secure(kNetKey, kMasterP, 1, h, from_hex("0011223344"));
    Bytes seg = {0x00};
    seg.insert(seg.end(), pdu.begin(), pdu.end());
    ASSERT_TRUE(proxy_ctx_receive(proxy_ctx_id, seg.data(), static_cast<uint16_t>(seg.size())));
    ASSERT_EQ(fakes.trans_rx.size(), 1u);
    EXPECT_EQ(fakes.trans_rx[0].msg.src, 0x0200);
    EXPECT_EQ(fakes.trans_rx[0].pdu, from_hex("0011223344"));
    /* The client's address joins its (reject) list's complement: it stays reachable. */
    EXPECT_TRUE(proxy_filter(proxy_ctx_id, 0x0200));
}

TEST_F(GattServiceTest, ProvisioningPduOnTheProxyServiceEndsTheLink)
{
    ASSERT_TRUE(proxy_ctx_set_link(proxy_ctx_id, 0));
    uint8_t pdu[3] = {1, 2, 3};
    EXPECT_TRUE(proxy_service_receive(proxy_ctx_id, PROXY_PDU_TYPE_PROV_PDU, pdu, 3));
    EXPECT_EQ(log_count("proxy_service_receive: unexpected type 3"), 1u);
    EXPECT_TRUE(pb_gatt.empty());
}

TEST_F(GattServiceTest, ProvisioningServiceHandsPdusBothWays)
{
    ASSERT_TRUE(proxy_ctx_set_link(prov_proxy_ctx_id, 0));
    uint8_t pdu[3] = {0x00, 0x05, 0x00};
    ASSERT_TRUE(prov_service_send(pdu, 3));
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].first, PROXY_GATT_SERVICE_PROV);
    EXPECT_EQ(notified[0].second, from_hex("03000500"));
    /* Acknowledged only from the mesh task, after the send returned. */
    EXPECT_TRUE(pb_gatt.empty());
    run_ms(1);
    ASSERT_EQ(pb_gatt.size(), 1u);
    EXPECT_EQ(pb_gatt[0].first, PB_GENERIC_CB_MSG_ACKED);

    EXPECT_TRUE(prov_service_receive(prov_proxy_ctx_id, PROXY_PDU_TYPE_PROV_PDU, pdu, 3));
    EXPECT_FALSE(prov_service_receive(prov_proxy_ctx_id, PROXY_PDU_TYPE_NET_PDU, pdu, 3));
    EXPECT_EQ(log_count("prov_service_receive: unknown type 0"), 1u);
    ASSERT_EQ(pb_gatt.size(), 2u);
    EXPECT_EQ(pb_gatt[1].first, PB_GENERIC_CB_MSG);
    EXPECT_EQ(pb_gatt[1].second, Bytes(pdu, pdu + 3));
}

TEST_F(GattServiceTest, DisconnectionDetachesOnlyItsOwnLink)
{
    ASSERT_TRUE(proxy_ctx_set_link(prov_proxy_ctx_id, 1));
    ASSERT_TRUE(proxy_ctx_set_link(proxy_ctx_id, 2));
    prov_service_handle_disc(2);
    proxy_service_handle_disc(1);
    EXPECT_EQ(proxy_ctx_get_link(prov_proxy_ctx_id), 1);
    EXPECT_EQ(proxy_ctx_get_link(proxy_ctx_id), 2);
    proxy_service_handle_disc(2);
    prov_service_handle_disc(1);
    EXPECT_EQ(proxy_ctx_get_link(prov_proxy_ctx_id), MESH_PROXY_LINK_INVALID);
    EXPECT_EQ(proxy_ctx_get_link(proxy_ctx_id), MESH_PROXY_LINK_INVALID);
}

}  // namespace
}  // namespace stack_test
