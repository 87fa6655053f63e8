/*
 * Provisioning in the simulator: the provisioner image (a node linked with the
 * provisioner role) provisions device images (the same node linked with the device
 * role) over PB-ADV and PB-GATT, then configures them over the air and the network
 * carries traffic.
 *
 * The devices stand in a line, each hearing the devices up to two places away, so the
 * last one is six hops from the head; PB-ADV is not relayed, so the provisioner walks
 * along the line and is in range of the one device it provisions, then stands at the
 * head of the line (hearing devices 1 and 2) to configure everyone through the relays:
 *
 *   provisioner 0 .. device 1 -- device 2 -- ... -- device 10 -- device 11 -- device 12
 *
 * Devices 1 to 10 are provisioned over PB-ADV, 11 and 12 over PB-GATT (a connection to
 * their Mesh Provisioning Service advertising). Every authentication method is used (no
 * OOB, static OOB, output OOB with numeric, blink and alphanumeric actions, input OOB
 * with numeric, push and alphanumeric actions), and the OOB public key over each bearer.
 * Every device is then power-cycled: it restores what provisioning and configuration
 * stored and still delivers.
 *
 * Failure runs: a wrong static value, a device that goes out of range in the middle, a
 * provisioner whose user never gives the value, and a second provisioner opening a link
 * while one runs; each ends with the defined result on both sides, the bearer and the
 * procedure let go, and the device can be provisioned afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runner.h"
#include "sim_test_util.h"

namespace {

using sim_test::MS;
using sim_test::command_output;
using sim_test::have_tshark;
constexpr sim::Time S = 1000 * MS;

const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};
const uint8_t kStatic[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr uint32_t kIvIndex = 0x12345678;
constexpr uint16_t kNetKeyIndex = 0x0456;
constexpr uint16_t kAppKeyIndex = 0x0123;
constexpr uint16_t kProvisionerAddr = 0x0001;

/* Configuration opcodes and status codes of the Bluetooth Mesh Profile. */
constexpr uint32_t kAppKeyAdd = 0x00, kAppKeyStatus = 0x8003;
constexpr uint32_t kModelAppBind = 0x803D, kModelAppStatus = 0x803E;
constexpr uint32_t kModelPubSet = 0x03, kModelPubStatus = 0x8019;
constexpr uint32_t kModelSubAdd = 0x801B, kModelSubStatus = 0x801F;
constexpr uint8_t kSuccess = 0x00;
constexpr uint32_t kModel = 0x0001005D; /* the simulated nodes' vendor model */
constexpr uint16_t kGroup = 0xC00A;

/* Provisioning values of the Mesh Profile (the node's prov_* enumerations). */
constexpr uint8_t kNoOob = 0, kStaticOob = 1, kOutputOob = 2, kInputOob = 3;
constexpr uint8_t kFailBearerLoss = 0, kFailBearerTimeout = 1, kFailProcTimeout = 3,
                  kFailAbnormal = 4;
constexpr uint8_t kBearerAdv = 1, kBearerGatt = 2;
constexpr uint8_t kConfirmationFailed = 4;
constexpr uint8_t kFsmPublicKey = 3;

/* Capabilities every device announces: one element, P-256, in-band key, static OOB,
 * output up to 8 (blink, numeric, alphanumeric), input up to 8 (push, numeric,
 * alphanumeric). */
const uint8_t kCaps[11] = {0x01, 0x00, 0x01, 0x00, 0x01, 0x08, 0x00, 0x19, 0x08, 0x00, 0x0D};

/* The published device key pair of the Mesh Profile's provisioning sample data (8.7),
 * the one a device with an OOB public key shows on its label. */
const uint8_t kDevicePublicKey[64] = {
    0xf4, 0x65, 0xe4, 0x3f, 0xf2, 0x3d, 0x3f, 0x1b, 0x9d, 0xc7, 0xdf, 0xc0, 0x4d,
    0xa8, 0x75, 0x81, 0x84, 0xdb, 0xc9, 0x66, 0x20, 0x47, 0x96, 0xec, 0xcf, 0x0d,
    0x6c, 0xf5, 0xe1, 0x65, 0x00, 0xcc, 0x02, 0x01, 0xd0, 0x48, 0xbc, 0xbb, 0xd8,
    0x99, 0xee, 0xef, 0xc4, 0x24, 0x16, 0x4e, 0x33, 0xc2, 0x01, 0xc2, 0xb0, 0x10,
    0xca, 0x6b, 0x4d, 0x43, 0xa8, 0xa1, 0x55, 0xca, 0xd8, 0xec, 0xb2, 0x79};
const uint8_t kDevicePrivateKey[32] = {0x52, 0x9a, 0xa0, 0x67, 0x0d, 0x72, 0xcd, 0x64,
                                       0x97, 0x50, 0x2e, 0xd4, 0x73, 0x50, 0x2b, 0x03,
                                       0x7e, 0x88, 0x03, 0xb5, 0xc6, 0x08, 0x29, 0xa5,
                                       0xa3, 0xca, 0xa2, 0x19, 0x50, 0x55, 0x30, 0xba};

struct Method {
    const char *name;
    uint8_t start[5];           /* start[1] 1: the device's public key out of band */
    std::vector<uint8_t> value; /* the shown, typed or static value */
    uint8_t bearer;             /* SIM_PROV_BEARER_... */
    uint16_t mtu;               /* PB-GATT: the provisioner's ATT_MTU offer (0 default) */
};

constexpr uint8_t kAdv = SIM_PROV_BEARER_ADV, kGatt = SIM_PROV_BEARER_GATT;

/* Device i (1..12) is provisioned with methods[i - 1]. */
const std::vector<Method> &methods()
{
    static const std::vector<Method> m = {
        {"no OOB", {0, 0, kNoOob, 0, 0}, {}, kAdv, 0},
        {"static OOB", {0, 0, kStaticOob, 0, 0}, std::vector<uint8_t>(kStatic, kStatic + 16),
         kAdv, 0},
        {"output numeric", {0, 0, kOutputOob, 3, 6}, {0x01, 0xE2, 0x40}, kAdv, 0},
        {"input numeric", {0, 0, kInputOob, 2, 4}, {0x04, 0xD2}, kAdv, 0},
        {"no OOB", {0, 0, kNoOob, 0, 0}, {}, kAdv, 0},
        {"static OOB", {0, 0, kStaticOob, 0, 0}, {0x5A, 0xA5}, kAdv, 0},
        {"output blink", {0, 0, kOutputOob, 0, 2}, {0x07}, kAdv, 0},
        {"input push", {0, 0, kInputOob, 0, 1}, {0x03}, kAdv, 0},
        {"output alphanumeric, OOB public key", {0, 1, kOutputOob, 4, 6},
         {'A', '7', 'K', '2', 'Q', 'X'}, kAdv, 0},
        {"input alphanumeric", {0, 0, kInputOob, 3, 5}, {'M', 'E', 'S', 'H', '1'}, kAdv, 0},
        {"PB-GATT static OOB, OOB public key", {0, 1, kStaticOob, 0, 0},
         std::vector<uint8_t>(kStatic, kStatic + 16), kGatt, 0},
        {"PB-GATT input numeric at ATT_MTU 23", {0, 0, kInputOob, 2, 6}, {0x01, 0x86, 0x9F},
         kGatt, 23},
    };
    return m;
}

sim_prov_device_t device_settings(uint32_t node, const std::vector<uint8_t> &static_value,
                                  const std::vector<uint8_t> &output, bool pb_gatt = false,
                                  bool oob_key = false)
{
    sim_prov_device_t d;
    std::memset(&d, 0, sizeof(d));
    for (int i = 0; i < 16; ++i)
        d.uuid[i] = static_cast<uint8_t>(0x70 + node * 3 + i);
    std::memcpy(d.caps, kCaps, sizeof(kCaps));
    d.oob_info = 0x0001;
    std::copy(static_value.begin(), static_value.end(), d.static_oob);
    d.static_oob_len = static_cast<uint8_t>(static_value.size());
    std::copy(output.begin(), output.end(), d.output);
    d.output_len = static_cast<uint8_t>(output.size());
    d.pb_gatt = pb_gatt ? 1 : 0;
    if (oob_key) {
        d.caps[3] = 0x01; /* Public Key Type: OOB public key available */
        d.oob_key = 1;
        std::memcpy(d.public_key, kDevicePublicKey, 64);
        std::memcpy(d.private_key, kDevicePrivateKey, 32);
    }
    return d;
}

/* The settings of the device a method is tried on. */
sim_prov_device_t device_for(uint32_t node, const Method &m)
{
    const bool is_static = m.start[2] == kStaticOob;
    return device_settings(node, is_static ? m.value : std::vector<uint8_t>(kStatic, kStatic + 16),
                           is_static ? std::vector<uint8_t>{0x01} : m.value, m.bearer == kGatt,
                           m.start[1] == 1);
}

sim_prov_req_t request(const sim_prov_device_t &dev, const Method &m,
                       const std::vector<uint8_t> &value)
{
    sim_prov_req_t q;
    std::memset(&q, 0, sizeof(q));
    std::memcpy(q.uuid, dev.uuid, 16);
    q.attention = 2;
    std::memcpy(q.start, m.start, 5);
    std::copy(value.begin(), value.end(), q.auth);
    q.auth_len = static_cast<uint8_t>(value.size());
    q.answer = 1;
    q.addr = 0;
    q.dev_key_slot = -1;
    q.bearer = m.bearer;
    q.mtu = m.mtu;
    std::memcpy(q.device_key, kDevicePublicKey, 64);
    return q;
}

struct ProvMesh {
    std::unique_ptr<sim::Runner> r;
    uint32_t devices;
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> rx; /* vendor messages, by node */

    /* Node 0 and the nodes in `provisioners` are provisioner images, the others device
     * images. */
    ProvMesh(uint64_t seed, uint32_t nodes, std::vector<uint32_t> provisioners = {0})
        : devices(nodes - static_cast<uint32_t>(provisioners.size()))
    {
        sim::RunnerOptions o;
        o.nodes = nodes;
        o.seed = seed;
        o.adv_delay_max_us = 10000;
        o.node_modules.assign(nodes, SIM_NODE_DEVICE_MODULE);
        for (uint32_t p : provisioners)
            o.node_modules[p] = SIM_NODE_PROVISIONER_MODULE;
        r = std::make_unique<sim::Runner>(o);
        EXPECT_TRUE(r->ok()) << r->error();
        r->on_access([this](const sim::AccessRx &a) {
            if (!a.payload.empty() && a.payload[0] == 0xC1)
                rx[a.node].push_back(a.payload);
        });
        for (uint32_t p : provisioners) {
            sim_mesh_setup_t m;
            std::memset(&m, 0, sizeof(m));
            m.unicast_addr = static_cast<uint16_t>(kProvisionerAddr + 0x100 * p);
            m.iv_index = kIvIndex;
            m.ttl = 7;
            m.net_key_index = kNetKeyIndex;
            std::memcpy(m.net_key, kNetKey, 16);
            m.has_app_key = 1;
            m.app_key_index = kAppKeyIndex;
            std::memcpy(m.app_key, kAppKey, 16);
            std::memset(m.dev_key, 0x0D, 16);
            m.net_trans_count = 1;
            m.net_trans_steps = 1;
            m.seq = 0x100;
            r->mesh_setup(p, m);
        }
    }

    sim_prov_status_t st(uint32_t node) { return r->prov_status(node); }

    /* Runs until pred holds (checked every step) or limit passes; true when it held. */
    bool run_until(const std::function<bool()> &pred, sim::Time limit, sim::Time step = 100 * MS)
    {
        const sim::Time end = r->now() + limit;
        while (r->now() < end) {
            if (pred())
                return true;
            r->run_for(step);
        }
        return pred();
    }

    /* Provisioner p provisions device dev with the request; true when both completed and
     * the link is closed again. */
    bool provision(uint32_t p, uint32_t dev, const sim_prov_req_t &q)
    {
        const uint32_t done_p = st(p).completed, done_d = st(dev).completed;
        if (r->prov_start(p, q) != 0)
            return false;
        return run_until(
            [&] {
                const sim_prov_status_t sp = st(p), sd = st(dev);
                return sp.completed > done_p && sd.completed > done_d && sp.link == 0 &&
                       sd.link == 0;
            },
            30 * S);
    }

    /* Sends the request from node 0's Configuration Client, again after 2 s without an
     * answer (three times at most), and returns the status. */
    std::optional<sim_cfg_status_t> ask(const sim_cfg_req_t &q, uint32_t status_opcode)
    {
        const size_t seen = r->cfg_status().size();
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_EQ(r->cfg_request(0, q), 0) << "request 0x" << std::hex << q.opcode;
            for (int step = 0; step < 20; ++step) {
                r->run_for(100 * MS);
                const std::vector<sim::CfgStatus> &all = r->cfg_status();
                for (size_t i = seen; i < all.size(); ++i)
                    if (all[i].node == 0 && all[i].st.src == q.dst &&
                        all[i].st.opcode == status_opcode)
                        return all[i].st;
            }
        }
        return std::nullopt;
    }

    /* Procedure and bearer let go on the node: no state, no link, no PB-ADV block. */
    void expect_released(uint32_t node, const char *what)
    {
        const sim_prov_status_t s = st(node);
        EXPECT_EQ(s.fsm, 0) << what << ", node " << node;
        EXPECT_EQ(s.link, 0) << what << ", node " << node;
        EXPECT_EQ(s.pb_adv_blocks, 0u) << what << ", node " << node;
        EXPECT_EQ(s.gatt_link, 0) << what << ", node " << node;
    }
};

/* The times at which any node heard an unprovisioned device beacon with this UUID. */
std::vector<sim::Time> beacons_heard(const sim::Runner &r, const uint8_t uuid[16])
{
    std::vector<sim::Time> at;
    for (const sim::BearerRx &rx : r.bearer_rx()) {
        size_t pos = 0;
        while (pos + 1 < rx.data.size()) {
            const size_t len = rx.data[pos];
            if (len == 0 || pos + 1 + len > rx.data.size())
                break;
            /* Mesh Beacon AD type, beacon type 0, then the UUID. */
            if (rx.data[pos + 1] == 0x2B && len >= 19 && rx.data[pos + 2] == 0x00 &&
                std::memcmp(&rx.data[pos + 3], uuid, 16) == 0)
                at.push_back(rx.at);
            pos += 1 + len;
        }
    }
    return at;
}

/* The service advertising of one device heard by any node: its Mesh Provisioning
 * Service advertisements with the UUID (times), and the Mesh Proxy Service ones from the
 * address those came from (Node Identity and Network ID). */
struct ServiceAds {
    std::vector<sim::Time> prov;
    size_t identity = 0;
    size_t net_id = 0;
    size_t prov_before(sim::Time t) const
    {
        return static_cast<size_t>(std::count_if(prov.begin(), prov.end(),
                                                 [t](sim::Time x) { return x < t; }));
    }
    size_t prov_after(sim::Time t) const { return prov.size() - prov_before(t); }
};

/* The service data of a connectable advertisement (0x16, 16-bit UUID), if any. */
bool service_data(const std::vector<uint8_t> &d, uint16_t &uuid, std::vector<uint8_t> &value)
{
    size_t pos = 0;
    while (pos + 1 < d.size()) {
        const size_t len = d[pos];
        if (len == 0 || pos + 1 + len > d.size())
            return false;
        if (d[pos + 1] == 0x16 && len >= 3) {
            uuid = static_cast<uint16_t>(d[pos + 2] | d[pos + 3] << 8);
            value.assign(d.begin() + static_cast<long>(pos) + 4,
                         d.begin() + static_cast<long>(pos + 1 + len));
            return true;
        }
        pos += 1 + len;
    }
    return false;
}

ServiceAds service_ads(const sim::Runner &r, const uint8_t uuid[16])
{
    ServiceAds ads;
    std::vector<std::vector<uint8_t>> from;
    for (const sim::BearerRx &rx : r.bearer_rx()) {
        uint16_t u = 0;
        std::vector<uint8_t> v;
        if (service_data(rx.data, u, v) && u == 0x1827 && v.size() == 18 &&
            std::memcmp(v.data(), uuid, 16) == 0) {
            ads.prov.push_back(rx.at);
            from.emplace_back(rx.addr, rx.addr + SIM_ADV_ADDR_LEN);
        }
    }
    for (const sim::BearerRx &rx : r.bearer_rx()) {
        uint16_t u = 0;
        std::vector<uint8_t> v;
        const std::vector<uint8_t> a(rx.addr, rx.addr + SIM_ADV_ADDR_LEN);
        if (!service_data(rx.data, u, v) || u != 0x1828 || v.empty() ||
            std::find(from.begin(), from.end(), a) == from.end())
            continue;
        if (v[0] == 0x01 && v.size() == 17)
            ads.identity++;
        else if (v[0] == 0x00 && v.size() == 9)
            ads.net_id++;
    }
    return ads;
}

std::vector<uint8_t> message(uint8_t id, uint8_t from)
{
    return {0xC1, 0x5D, 0x00, id, from, 0x20, 0x30};
}

/* ---- ten devices, every method, configuration, traffic, power cycles ---- */

class ProvisionTen : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ProvisionTen, ProvisionConfigureDeliverAndSurvivePowerCycles)
{
    constexpr uint32_t kDevices = 12;
    ProvMesh m(GetParam(), kDevices + 1);
    ASSERT_TRUE(m.r->ok());
    for (uint32_t d = 1; d < kDevices; ++d) {
        m.r->medium().connect(d, d + 1, -50, 0.0);
        if (d + 2 <= kDevices)
            m.r->medium().connect(d, d + 2, -60, 0.0);
    }

    std::vector<sim_prov_device_t> dev(kDevices + 1);
    for (uint32_t d = 1; d <= kDevices; ++d) {
        dev[d] = device_for(d, methods()[d - 1]);
        ASSERT_EQ(m.r->prov_device(d, dev[d]), 0);
        const sim_prov_status_t s = m.st(d);
        EXPECT_EQ(s.role, SIM_PROV_ROLE_DEVICE);
        EXPECT_EQ(s.provisioned, 0);
        EXPECT_EQ(s.scratch, 1) << "an unprovisioned device waits with its key pair ready";
    }
    EXPECT_EQ(m.st(0).role, SIM_PROV_ROLE_PROVISIONER);
    /* A few beacon periods (3 s) before the provisioner sets out. */
    m.r->run_for(10 * S);

    /* The provisioner walks along the line. */
    uint32_t public_keys_asked = 0, gatt_links = 0;
    std::map<uint32_t, uint16_t> addr;
    std::map<uint32_t, sim::Time> provisioned_at;
    for (uint32_t d = 1; d <= kDevices; ++d) {
        const Method &meth = methods()[d - 1];
        if (d > 1)
            m.r->medium().disconnect(0, d - 1);
        m.r->medium().connect(0, d, -50, 0.0);
        ASSERT_TRUE(m.provision(0, d, request(dev[d], meth, meth.value)))
            << "device " << d << " with " << meth.name << ": provisioner state "
            << int(m.st(0).state) << " fail " << int(m.st(0).fail_type) << "/"
            << int(m.st(0).fail_detail) << ", device state " << int(m.st(d).state) << " fail "
            << int(m.st(d).fail_type) << "/" << int(m.st(d).fail_detail);
        const sim_prov_status_t sp = m.st(0), sd = m.st(d);
        EXPECT_EQ(sp.failed, 0u) << meth.name;
        EXPECT_EQ(sd.failed, 0u) << meth.name;
        /* Addresses follow each other after the provisioner's own. */
        EXPECT_EQ(sd.addr, static_cast<uint16_t>(kProvisionerAddr + d)) << meth.name;
        EXPECT_EQ(sp.addr, sd.addr) << meth.name;
        EXPECT_EQ(0, std::memcmp(sp.dev_key, sd.dev_key, 16)) << "one device key, " << meth.name;
        EXPECT_EQ(sd.provisioned, 1);
        /* Asked for a value exactly with an OOB method, on both sides. */
        const uint32_t asked = meth.start[2] == kNoOob ? 0u : 1u;
        EXPECT_EQ(sd.auth_asked, asked) << meth.name;
        EXPECT_EQ(sd.auth_refused, 0u) << meth.name;
        EXPECT_EQ(sp.auth_refused, 0u) << meth.name;
        /* The OOB public key is asked for on both sides exactly when the Start chose it;
         * the device's key pair is the published one, so the keys agree only if both
         * used it. */
        EXPECT_EQ(sd.public_key_asked, meth.start[1]) << meth.name;
        EXPECT_EQ(sp.public_key_asked - public_keys_asked, meth.start[1]) << meth.name;
        public_keys_asked = sp.public_key_asked;
        /* One PB-GATT connection on each side for a device provisioned over GATT. */
        const uint32_t gatt = meth.bearer == kGatt ? 1u : 0u;
        EXPECT_EQ(sd.gatt_connections, gatt) << meth.name;
        EXPECT_EQ(sp.gatt_connections - gatt_links, gatt) << meth.name;
        gatt_links = sp.gatt_connections;
        EXPECT_EQ(sd.links_opened, 1u) << "the link opened once, " << meth.name;
        /* The device let its scratch go; neither side keeps a PB-ADV block. */
        EXPECT_EQ(sd.scratch, 0) << meth.name;
        EXPECT_EQ(sd.prov_blocks, 0u) << meth.name;
        m.expect_released(d, meth.name);
        m.expect_released(0, meth.name);
        const sim_mesh_state_t ms = m.r->mesh_state(d);
        EXPECT_EQ(ms.unicast_addr, sd.addr);
        EXPECT_EQ(ms.iv_index, kIvIndex);
        EXPECT_EQ(ms.net_keys, 1);
        addr[d] = sd.addr;
        provisioned_at[d] = m.r->now();
    }
    m.r->medium().disconnect(0, kDevices);
    m.r->medium().connect(0, 1, -50, 0.0);
    m.r->medium().connect(0, 2, -60, 0.0);

    /* Configuration over the air: application key, binding, subscriptions, publication. */
    for (uint32_t d = 1; d <= kDevices; ++d) {
        sim_cfg_req_t q;
        std::memset(&q, 0, sizeof(q));
        q.dst = addr[d];
        std::memcpy(q.dev_key, m.st(d).dev_key, 16);
        q.net_key_index = kNetKeyIndex;
        q.app_key_index = kAppKeyIndex;
        std::memcpy(q.key, kAppKey, 16);
        q.element_addr = addr[d];
        q.model_id = kModel;
        q.opcode = kAppKeyAdd;
        auto s = m.ask(q, kAppKeyStatus);
        ASSERT_TRUE(s) << "AppKey Add to device " << d;
        EXPECT_EQ(s->status, kSuccess);
        q.opcode = kModelAppBind;
        s = m.ask(q, kModelAppStatus);
        ASSERT_TRUE(s) << "Model App Bind on device " << d;
        EXPECT_EQ(s->status, kSuccess);
        if (d % 3 == 1) {
            q.opcode = kModelSubAdd;
            q.addr = kGroup;
            s = m.ask(q, kModelSubStatus);
            ASSERT_TRUE(s) << "Model Subscription Add on device " << d;
            EXPECT_EQ(s->status, kSuccess);
        }
        if (d == kDevices) {
            q.opcode = kModelPubSet;
            q.addr = kGroup;
            q.pub_ttl = 10;
            s = m.ask(q, kModelPubStatus);
            ASSERT_TRUE(s) << "Model Publication Set on device " << d;
            EXPECT_EQ(s->status, kSuccess);
        }
    }
    /* Device 12 publishes; a node takes nothing it sent itself. */
    std::vector<uint32_t> subscribers;
    for (uint32_t d = 1; d < kDevices; ++d)
        if (d % 3 == 1)
            subscribers.push_back(d);

    /* An unprovisioned device beacons until it is provisioned, and never after. */
    for (uint32_t d = 1; d <= kDevices; ++d) {
        size_t before = 0, after = 0;
        for (sim::Time t : beacons_heard(*m.r, dev[d].uuid))
            (t < provisioned_at[d] ? before : after)++;
        EXPECT_GT(before, 0u) << "device " << d << " beaconed while unprovisioned";
        EXPECT_EQ(after, 0u) << "device " << d << " stopped beaconing once provisioned";
    }
    /* A PB-GATT device advertised the Mesh Provisioning Service until provisioned, then
     * the Mesh Proxy Service from the same address: Node Identity first, then Network
     * ID. A PB-ADV device advertises no service. */
    for (uint32_t d = 1; d <= kDevices; ++d) {
        const ServiceAds ads = service_ads(*m.r, dev[d].uuid);
        if (methods()[d - 1].bearer == kGatt) {
            EXPECT_GT(ads.prov_before(provisioned_at[d]), 0u) << "device " << d;
            EXPECT_EQ(ads.prov_after(provisioned_at[d]), 0u) << "device " << d;
            EXPECT_GT(ads.identity, 0u) << "device " << d;
            EXPECT_GT(ads.net_id, 0u) << "device " << d;
        } else {
            EXPECT_EQ(ads.prov.size(), 0u) << "device " << d;
            EXPECT_EQ(ads.identity + ads.net_id, 0u) << "device " << d;
        }
    }

    /* Traffic: the provisioner to every device, the last device's publication to the
     * group. An unacknowledged message may meet a collision: a few tries each. */
    auto deliver = [&](uint8_t round) {
        for (uint32_t d = 1; d <= kDevices; ++d) {
            bool got = false;
            for (int attempt = 0; attempt < 3 && !got; ++attempt) {
                const uint8_t id = static_cast<uint8_t>(round * 40 + d * 3 + attempt);
                ASSERT_EQ(m.r->access_send(0, addr[d], 10, message(id, 0)), 0);
                got = m.run_until(
                    [&] {
                        for (const auto &p : m.rx[d])
                            if (p[3] == id)
                                return true;
                        return false;
                    },
                    2 * S);
            }
            EXPECT_TRUE(got) << "round " << int(round) << ": message to device " << d;
        }
        std::map<uint32_t, bool> heard;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const uint8_t id = static_cast<uint8_t>(0xF0 + round * 4 + attempt);
            ASSERT_EQ(m.r->publish(kDevices, message(id, kDevices)), 0);
            m.r->run_for(2 * S);
            for (uint32_t d = 1; d <= kDevices; ++d)
                for (const auto &p : m.rx[d])
                    if (p[3] == id)
                        heard[d] = true;
        }
        for (uint32_t s : subscribers)
            EXPECT_TRUE(heard[s]) << "round " << int(round) << ": publication at device " << s;
        for (uint32_t d = 1; d <= kDevices; ++d) {
            if (d % 3 != 1 || d == kDevices) {
                EXPECT_FALSE(heard[d]) << "round " << int(round) << ": device " << d
                                       << " is not subscribed";
            }
        }
    };
    deliver(0);

    /* Every provisioned node is power-cycled and restores what it stored. */
    for (uint32_t d = 1; d <= kDevices; ++d) {
        ASSERT_EQ(m.r->power_cycle(d), 0) << "device " << d << " gave back every block";
        m.r->run_for(50 * MS);
        const sim_mesh_state_t ms = m.r->mesh_state(d);
        EXPECT_EQ(ms.provisioned, 1) << "device " << d;
        EXPECT_EQ(ms.unicast_addr, addr[d]);
        EXPECT_EQ(ms.iv_index, kIvIndex);
        EXPECT_EQ(ms.app_keys, 1);
        EXPECT_EQ(ms.model_app_keys, 1);
        EXPECT_EQ(ms.model_subs, d % 3 == 1 ? 1 : 0);
        const sim_prov_status_t s = m.st(d);
        EXPECT_EQ(s.scratch, 0) << "a provisioned node starts no procedure";
        EXPECT_EQ(s.link, 0);
    }
    m.rx.clear();
    deliver(1);
    EXPECT_EQ(m.r->stop(), 0u) << "every node gives back every heap block";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProvisionTen, ::testing::Values(1u, 7u, 23u));

/* The provisioner gives the address (and device key slot) it was asked for; the next
 * automatic address follows it. The device keys it keeps are the ones it configures the
 * devices with: the requests below carry no key of their own. */
TEST(ProvisionAddress, ChosenAddressThenTheNextFree)
{
    ProvMesh m(11, 3);
    m.r->medium().connect_all(-50, 0.0);
    const Method &meth = methods()[0];
    const sim_prov_device_t d1 = device_settings(1, std::vector<uint8_t>(kStatic, kStatic + 16), {0x01});
    const sim_prov_device_t d2 = device_settings(2, std::vector<uint8_t>(kStatic, kStatic + 16), {0x01});
    ASSERT_EQ(m.r->prov_device(1, d1), 0);
    ASSERT_EQ(m.r->prov_device(2, d2), 0);
    sim_prov_req_t q = request(d1, meth, meth.value);
    q.addr = 0x0100;
    q.dev_key_slot = 3;
    ASSERT_TRUE(m.provision(0, 1, q));
    EXPECT_EQ(m.st(1).addr, 0x0100);
    EXPECT_EQ(m.st(0).addr, 0x0100);
    ASSERT_TRUE(m.provision(0, 2, request(d2, meth, meth.value)));
    EXPECT_EQ(m.st(2).addr, 0x0101);
    for (uint32_t d : {1u, 2u}) {
        sim_cfg_req_t c;
        std::memset(&c, 0, sizeof(c));
        c.opcode = kAppKeyAdd;
        c.dst = m.st(d).addr;
        c.net_key_index = kNetKeyIndex;
        c.app_key_index = kAppKeyIndex;
        std::memcpy(c.key, kAppKey, 16);
        const auto s = m.ask(c, kAppKeyStatus);
        ASSERT_TRUE(s) << "device " << d;
        EXPECT_EQ(s->status, kSuccess);
    }
    EXPECT_EQ(m.r->stop(), 0u);
}

/* One seed, one run: the same procedure twice gives the same packets at the same times. */
TEST(ProvisionAddress, SameSeedSameRun)
{
    auto run = [](uint64_t seed) {
        ProvMesh m(seed, 2);
        m.r->medium().connect(0, 1, -50, 0.0);
        const Method &meth = methods()[2];
        const sim_prov_device_t dev = device_settings(1, std::vector<uint8_t>(kStatic, kStatic + 16), meth.value);
        EXPECT_EQ(m.r->prov_device(1, dev), 0);
        EXPECT_TRUE(m.provision(0, 1, request(dev, meth, meth.value)));
        std::vector<std::pair<sim::Time, std::vector<uint8_t>>> heard;
        for (const sim::BearerRx &rx : m.r->bearer_rx())
            heard.emplace_back(rx.at, rx.data);
        const sim_prov_status_t st = m.st(1);
        return std::make_pair(heard, std::vector<uint8_t>(st.dev_key, st.dev_key + 16));
    };
    const auto a = run(31), b = run(31), c = run(32);
    EXPECT_FALSE(a.first.empty());
    EXPECT_EQ(a, b);
    EXPECT_NE(a.second, c.second) << "another seed, other keys";
}

/* ---- failures ---- */

class ProvFailures : public ::testing::TestWithParam<uint64_t> {};

/* A wrong static value: the device finds the provisioner's confirmation wrong, answers
 * Failed with Confirmation Failed, and the provisioner takes that code; the provisioner
 * closes the link. With the right value the device is provisioned afterwards. */
TEST_P(ProvFailures, WrongStaticValueFailsConfirmationOnBothSides)
{
    ProvMesh m(GetParam(), 2);
    m.r->medium().connect(0, 1, -50, 0.0);
    const Method &meth = methods()[1];
    const sim_prov_device_t dev = device_settings(1, meth.value, {0x01});
    ASSERT_EQ(m.r->prov_device(1, dev), 0);
    std::vector<uint8_t> wrong = meth.value;
    wrong[15] ^= 0x01;
    ASSERT_EQ(m.r->prov_start(0, request(dev, meth, wrong)), 0);
    ASSERT_TRUE(m.run_until([&] { return m.st(0).failed > 0 && m.st(1).failed > 0; }, 30 * S));
    m.r->run_for(2 * S);
    for (uint32_t n : {0u, 1u}) {
        const sim_prov_status_t s = m.st(n);
        EXPECT_EQ(s.state, SIM_PROV_FAILED) << "node " << n;
        EXPECT_EQ(s.failed, 1u) << "one failure report, node " << n;
        EXPECT_EQ(s.fail_type, kFailAbnormal) << "node " << n;
        EXPECT_EQ(s.fail_detail, kConfirmationFailed) << "node " << n;
        EXPECT_EQ(s.completed, 0u);
        m.expect_released(n, "wrong static value");
    }
    EXPECT_EQ(m.st(1).provisioned, 0);
    EXPECT_EQ(m.st(1).scratch, 1) << "a fresh key pair waits for the next attempt";
    EXPECT_EQ(m.r->mesh_state(1).net_keys, 0) << "nothing was taken";

    ASSERT_TRUE(m.provision(0, 1, request(dev, meth, meth.value)));
    EXPECT_EQ(m.st(1).provisioned, 1);
    EXPECT_EQ(m.st(1).addr, kProvisionerAddr + 1);
    EXPECT_EQ(m.r->stop(), 0u);
}

/* The device goes out of range once the public keys are being exchanged: the
 * provisioner's transaction is never acknowledged and its link times out; the device,
 * hearing nothing more, ends its procedure too. Both let go of everything, and back in
 * range the device is provisioned. */
TEST_P(ProvFailures, DeviceDisappearingMidProcedureEndsBothSides)
{
    ProvMesh m(GetParam(), 2);
    m.r->medium().connect(0, 1, -50, 0.0);
    const Method &meth = methods()[0];
    const sim_prov_device_t dev = device_settings(1, std::vector<uint8_t>(kStatic, kStatic + 16), {0x01});
    ASSERT_EQ(m.r->prov_device(1, dev), 0);
    ASSERT_EQ(m.r->prov_start(0, request(dev, meth, meth.value)), 0);
    ASSERT_TRUE(m.run_until([&] { return m.st(1).fsm == kFsmPublicKey; }, 10 * S, MS));
    m.r->medium().disconnect(0, 1);
    ASSERT_TRUE(m.run_until([&] { return m.st(0).failed > 0 && m.st(1).failed > 0; }, 100 * S))
        << "provisioner state " << int(m.st(0).state) << ", device state " << int(m.st(1).state);
    m.r->run_for(2 * S);
    const sim_prov_status_t sp = m.st(0), sd = m.st(1);
    /* The provisioner's Start or Public Key goes unacknowledged: the link's transaction
     * times out after 30 s. */
    EXPECT_EQ(sp.fail_type, kFailBearerTimeout);
    EXPECT_EQ(sp.fail_detail, kBearerAdv);
    /* The device waits for the provisioner's key with nothing outstanding: its procedure
     * timer ends it after 60 s. */
    EXPECT_EQ(sd.fail_type, kFailProcTimeout);
    for (uint32_t n : {0u, 1u}) {
        EXPECT_EQ(m.st(n).failed, 1u) << "node " << n;
        m.expect_released(n, "device gone");
    }
    EXPECT_EQ(sd.provisioned, 0);

    m.r->medium().connect(0, 1, -50, 0.0);
    ASSERT_TRUE(m.provision(0, 1, request(dev, meth, meth.value)));
    EXPECT_EQ(m.st(1).provisioned, 1);
    EXPECT_EQ(m.r->stop(), 0u);
}

/* The device loses power in the middle of the procedure: it lets go of everything it
 * held (nothing is left on its heaps), the provisioner's procedure times out, and the
 * device, on again, is an unprovisioned device that is provisioned. */
TEST_P(ProvFailures, DeviceLosingPowerMidProcedure)
{
    ProvMesh m(GetParam(), 2);
    m.r->medium().connect(0, 1, -50, 0.0);
    const Method &meth = methods()[3];
    const sim_prov_device_t dev = device_settings(1, std::vector<uint8_t>(kStatic, kStatic + 16), meth.value);
    ASSERT_EQ(m.r->prov_device(1, dev), 0);
    ASSERT_EQ(m.r->prov_start(0, request(dev, meth, meth.value)), 0);
    /* Off while the user types the value into it. */
    ASSERT_TRUE(m.run_until([&] { return m.st(1).auth_asked > 0; }, 10 * S, MS));
    EXPECT_NE(m.st(1).fsm, 0);
    EXPECT_EQ(m.r->power_off(1), 0u) << "the procedure and the bearer let go";
    /* The provisioner waits for Input Complete with nothing outstanding on the link: its
     * procedure timer ends it after 60 s and it closes the link. */
    ASSERT_TRUE(m.run_until([&] { return m.st(0).failed > 0; }, 100 * S));
    EXPECT_EQ(m.st(0).fail_type, kFailProcTimeout);
    m.r->run_for(2 * S);
    m.expect_released(0, "device gone");

    ASSERT_TRUE(m.r->power_on(1));
    const sim_prov_status_t sd = m.st(1);
    EXPECT_EQ(sd.provisioned, 0);
    EXPECT_EQ(sd.scratch, 1);
    EXPECT_EQ(sd.failed, 0u);
    ASSERT_TRUE(m.provision(0, 1, request(dev, meth, meth.value)));
    EXPECT_EQ(m.st(1).provisioned, 1);
    EXPECT_EQ(m.r->stop(), 0u);
}

/* The provisioner's user never gives the static value: the provisioner's procedure
 * times out and it closes the link, which ends the device's procedure as a lost
 * bearer. Afterwards the device is provisioned. */
TEST_P(ProvFailures, ProvisionerThatStopsAnsweringEndsBothSides)
{
    ProvMesh m(GetParam(), 2);
    m.r->medium().connect(0, 1, -50, 0.0);
    const Method &meth = methods()[1];
    const sim_prov_device_t dev = device_settings(1, meth.value, {0x01});
    ASSERT_EQ(m.r->prov_device(1, dev), 0);
    sim_prov_req_t q = request(dev, meth, meth.value);
    q.answer = 0;
    ASSERT_EQ(m.r->prov_start(0, q), 0);
    ASSERT_TRUE(m.run_until([&] { return m.st(0).failed > 0 && m.st(1).failed > 0; }, 100 * S))
        << "provisioner state " << int(m.st(0).state) << ", device state " << int(m.st(1).state);
    m.r->run_for(2 * S);
    const sim_prov_status_t sp = m.st(0), sd = m.st(1);
    EXPECT_EQ(sp.auth_asked, 1u);
    EXPECT_EQ(sp.fail_type, kFailProcTimeout);
    EXPECT_EQ(sd.fail_type, kFailBearerLoss);
    EXPECT_EQ(sd.fail_detail, kBearerAdv);
    for (uint32_t n : {0u, 1u}) {
        EXPECT_EQ(m.st(n).failed, 1u) << "node " << n;
        m.expect_released(n, "provisioner silent");
    }
    EXPECT_EQ(sd.provisioned, 0);
    EXPECT_EQ(sd.scratch, 1);

    ASSERT_TRUE(m.provision(0, 1, request(dev, meth, meth.value)));
    EXPECT_EQ(m.st(1).provisioned, 1);
    EXPECT_EQ(m.r->stop(), 0u);
}

/* A second provisioner opens a link to the device while the first one's procedure runs:
 * the device keeps its link (the other Link ID is busy), the first provisioner
 * completes, the second one's link opening fails after its 30 s and it lets go of
 * everything. The second one can then run its own procedure with another device. */
TEST_P(ProvFailures, SecondProvisionerIsRefusedWhileOneRuns)
{
    ProvMesh m(GetParam(), 4, {0, 2});
    m.r->medium().connect(0, 1, -50, 0.0);
    m.r->medium().connect(2, 1, -50, 0.0);
    m.r->medium().connect(2, 3, -50, 0.0);
    const Method &meth = methods()[2];
    const sim_prov_device_t dev = device_settings(1, std::vector<uint8_t>(kStatic, kStatic + 16), meth.value);
    const sim_prov_device_t other = device_settings(3, std::vector<uint8_t>(kStatic, kStatic + 16), meth.value);
    ASSERT_EQ(m.r->prov_device(1, dev), 0);
    ASSERT_EQ(m.r->prov_device(3, other), 0);
    ASSERT_EQ(m.r->prov_start(0, request(dev, meth, meth.value)), 0);
    ASSERT_TRUE(m.run_until([&] { return m.st(1).fsm != 0; }, 10 * S));
    ASSERT_EQ(m.r->prov_start(2, request(dev, meth, meth.value)), 0);
    ASSERT_TRUE(m.run_until([&] { return m.st(0).completed > 0 && m.st(0).link == 0; }, 30 * S));
    EXPECT_EQ(m.st(1).completed, 1u);
    EXPECT_EQ(m.st(1).failed, 0u);
    EXPECT_EQ(m.st(1).links_opened, 1u) << "the device opened one link only";
    EXPECT_EQ(m.st(1).addr, kProvisionerAddr + 1);
    ASSERT_TRUE(m.run_until([&] { return m.st(2).link_open_failed > 0; }, 40 * S));
    const sim_prov_status_t s2 = m.st(2);
    EXPECT_EQ(s2.links_opened, 0u);
    EXPECT_EQ(s2.failed, 0u) << "no procedure ran";
    EXPECT_EQ(s2.state, SIM_PROV_IDLE);
    m.expect_released(2, "second provisioner");
    m.expect_released(0, "first provisioner");
    m.expect_released(1, "device");

    ASSERT_TRUE(m.provision(2, 3, request(other, meth, meth.value)));
    EXPECT_EQ(m.st(3).addr, static_cast<uint16_t>(kProvisionerAddr + 0x200 + 1));
    EXPECT_EQ(m.r->stop(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProvFailures, ::testing::Values(2u, 5u));

/* ---- PB-GATT ---- */

const Method &gatt_method(size_t i)
{
    return methods()[10 + i];
}

/* Which side ends the connection and when. */
struct DropCase {
    const char *name;
    uint32_t dropper;   /* 0 the provisioner, 1 the device */
    uint8_t method;     /* gatt_method index */
    uint8_t fsm;        /* the device's procedure state the drop waits for */
};

class PbGattDrop : public ::testing::TestWithParam<std::tuple<uint64_t, DropCase>> {};

/* The PB-GATT connection goes down in the middle of the procedure: both roles end with
 * the lost bearer over GATT, neither keeps a link, a procedure block or a PB-ADV block,
 * the device waits with a fresh key pair and is provisioned at the next attempt. */
TEST_P(PbGattDrop, LinkDroppedMidProcedureEndsBothSidesAndTheDeviceTriesAgain)
{
    const uint64_t seed = std::get<0>(GetParam());
    const DropCase &c = std::get<1>(GetParam());
    SCOPED_TRACE(c.name);
    ProvMesh m(seed, 2);
    m.r->medium().connect(0, 1, -50, 0.0);
    const Method &meth = gatt_method(c.method);
    const sim_prov_device_t dev = device_for(1, meth);
    ASSERT_EQ(m.r->prov_device(1, dev), 0);
    const uint32_t idle_blocks = m.st(0).prov_blocks;
    ASSERT_EQ(m.r->prov_start(0, request(dev, meth, meth.value)), 0);
    ASSERT_TRUE(m.run_until([&] { return m.st(1).fsm == c.fsm; }, 20 * S, MS))
        << "device fsm " << int(m.st(1).fsm);
    /* Both sides of the link settled on the ATT_MTU offered (the stack's default 69). */
    const uint16_t mtu = meth.mtu != 0 ? meth.mtu : 69;
    for (uint32_t n : {0u, 1u}) {
        EXPECT_EQ(m.st(n).gatt_link, 1) << "node " << n;
        EXPECT_EQ(m.st(n).gatt_mtu, mtu) << "node " << n;
    }
    ASSERT_EQ(m.r->prov_disconnect(c.dropper), 0);
    ASSERT_TRUE(m.run_until([&] { return m.st(0).failed > 0 && m.st(1).failed > 0; }, 5 * S));
    m.r->run_for(2 * S);
    for (uint32_t n : {0u, 1u}) {
        const sim_prov_status_t s = m.st(n);
        EXPECT_EQ(s.state, SIM_PROV_FAILED) << "node " << n;
        EXPECT_EQ(s.failed, 1u) << "one failure report, node " << n;
        EXPECT_EQ(s.fail_type, kFailBearerLoss) << "node " << n;
        EXPECT_EQ(s.fail_detail, kBearerGatt) << "node " << n;
        EXPECT_EQ(s.links_closed, 1u) << "node " << n;
        m.expect_released(n, c.name);
    }
    EXPECT_EQ(m.st(0).prov_blocks, idle_blocks) << "the provisioner holds what it held idle";
    EXPECT_EQ(m.st(1).provisioned, 0);
    EXPECT_EQ(m.st(1).scratch, 1) << "a fresh key pair waits for the next attempt";
    EXPECT_EQ(m.r->mesh_state(1).net_keys, 0) << "nothing was taken";

    ASSERT_TRUE(m.provision(0, 1, request(dev, meth, meth.value)));
    EXPECT_EQ(m.st(1).provisioned, 1);
    EXPECT_EQ(m.st(1).addr, kProvisionerAddr + 1);
    EXPECT_EQ(m.st(1).gatt_connections, 2u);
    EXPECT_EQ(m.st(1).prov_blocks, 0u);
    EXPECT_EQ(m.r->stop(), 0u) << "every node gives back every heap block";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PbGattDrop,
    ::testing::Combine(::testing::Values(3u, 8u),
                       ::testing::Values(DropCase{"provisioner drops after the Start", 0, 0, 3},
                                         DropCase{"device drops after the Start", 1, 0, 3},
                                         DropCase{"provisioner drops at the confirmation", 0, 1,
                                                  5},
                                         DropCase{"device drops while the user types", 1, 1,
                                                  4})));

/* A second central connects to the device while a provisioner's procedure runs over its
 * PB-GATT connection: the device refuses it and keeps the first, which completes; the
 * second provisioner hears a failed link opening, holds nothing, and provisions another
 * device afterwards. */
TEST(PbGatt, SecondCentralIsRefusedWhileOneProvisions)
{
    ProvMesh m(13, 4, {0, 2});
    m.r->medium().connect(0, 1, -50, 0.0);
    m.r->medium().connect(2, 1, -50, 0.0);
    m.r->medium().connect(2, 3, -50, 0.0);
    const Method &meth = gatt_method(0);
    const sim_prov_device_t dev = device_for(1, meth);
    const sim_prov_device_t other = device_for(3, meth);
    ASSERT_EQ(m.r->prov_device(1, dev), 0);
    ASSERT_EQ(m.r->prov_device(3, other), 0);
    /* Both provisioners hear the device's advertising before either starts. */
    m.r->run_for(8 * S);
    const uint32_t idle_blocks = m.st(2).prov_blocks;
    ASSERT_EQ(m.r->prov_start(0, request(dev, meth, meth.value)), 0);
    ASSERT_TRUE(m.run_until([&] { return m.st(1).fsm != 0; }, 10 * S, 10 * MS));
    ASSERT_EQ(m.r->prov_start(2, request(dev, meth, meth.value)), 0);
    ASSERT_TRUE(m.run_until([&] { return m.st(2).link_open_failed > 0; }, 15 * S));
    EXPECT_EQ(m.st(1).gatt_refused, 1u) << "the device let the second central go";
    ASSERT_TRUE(m.run_until([&] { return m.st(0).completed > 0 && m.st(0).link == 0; }, 30 * S));
    const sim_prov_status_t sd = m.st(1), s2 = m.st(2);
    EXPECT_EQ(sd.completed, 1u);
    EXPECT_EQ(sd.failed, 0u);
    EXPECT_EQ(sd.gatt_connections, 1u) << "the device took one connection only";
    EXPECT_EQ(sd.addr, kProvisionerAddr + 1);
    EXPECT_EQ(s2.links_opened, 0u);
    EXPECT_EQ(s2.gatt_connections, 0u);
    EXPECT_EQ(s2.failed, 0u) << "no procedure ran";
    EXPECT_EQ(s2.state, SIM_PROV_IDLE);
    EXPECT_EQ(s2.prov_blocks, idle_blocks) << "the second provisioner holds what it held";
    m.r->run_for(2 * S);
    m.expect_released(2, "second provisioner");
    m.expect_released(0, "first provisioner");
    m.expect_released(1, "device");

    ASSERT_TRUE(m.provision(2, 3, request(other, meth, meth.value)));
    EXPECT_EQ(m.st(3).addr, static_cast<uint16_t>(kProvisionerAddr + 0x200 + 1));
    EXPECT_EQ(m.r->stop(), 0u);
}

/* A provisioner asked for a device that never advertises: the search ends with a failed
 * link opening and nothing held. */
TEST(PbGatt, DeviceNotFoundIsAFailedOpening)
{
    ProvMesh m(17, 2);
    m.r->medium().connect(0, 1, -50, 0.0);
    const Method &meth = gatt_method(0);
    const sim_prov_device_t dev = device_for(1, meth);
    sim_prov_device_t adv_only = dev;
    adv_only.pb_gatt = 0;
    ASSERT_EQ(m.r->prov_device(1, adv_only), 0);
    const uint32_t idle_blocks = m.st(0).prov_blocks;
    ASSERT_EQ(m.r->prov_start(0, request(dev, meth, meth.value)), 0);
    EXPECT_EQ(m.st(0).link, 1) << "looking for the device";
    EXPECT_EQ(m.r->prov_start(0, request(dev, meth, meth.value)), -1) << "one link at a time";
    ASSERT_TRUE(m.run_until([&] { return m.st(0).link_open_failed > 0; }, 20 * S));
    EXPECT_EQ(m.st(0).failed, 0u);
    EXPECT_EQ(m.st(1).gatt_connections, 0u);
    m.expect_released(0, "device not found");
    EXPECT_EQ(m.st(0).prov_blocks, idle_blocks);
    EXPECT_EQ(m.r->stop(), 0u);
}

/* A capture of a PB-GATT run: tshark finds the Provisioning PDUs inside the proxy PDUs of
 * the writes (Data In) and notifications (Data Out) of the provisioning characteristics,
 * in the order of the procedure. */
TEST(PbGatt, CaptureDecodesTheProvisioningPdusInsideAtt)
{
    if (!have_tshark() ||
        command_output("tshark -G protocols 2>/dev/null").find("\tprovisioning\n") == std::string::npos)
        GTEST_SKIP() << "tshark with the Bluetooth Mesh dissectors is not installed";
    ProvMesh m(19, 2);
    m.r->medium().connect(0, 1, -50, 0.0);
    const Method &meth = gatt_method(0);
    const sim_prov_device_t dev = device_for(1, meth);
    ASSERT_EQ(m.r->prov_device(1, dev), 0);
    const std::string dir = sim_test::temp_dir();
    const std::string pcap = dir + "/pb_gatt.pcap";
    ASSERT_TRUE(m.r->open_capture(pcap));
    ASSERT_TRUE(m.provision(0, 1, request(dev, meth, meth.value)));
    ASSERT_TRUE(m.r->close_capture());
    const std::string lines = command_output(
        m.r->tshark_command(pcap) +
        " -Y provisioning -T fields -e btatt.opcode -e btatt.handle -e provisioning.pdu_type "
        "2>/dev/null");
    /* Invite, Capabilities, Start, Public Key (the provisioner's only: the device's is
     * out of band), Confirmation x2, Random x2, Data, Complete. */
    std::vector<std::string> seen;
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos)
            end = lines.size();
        if (end > at)
            seen.push_back(lines.substr(at, end - at));
        at = end + 1;
    }
    const std::vector<std::string> expect = {
        "0x52\t0x0003\t0", "0x1b\t0x0005\t1", "0x52\t0x0003\t2", "0x52\t0x0003\t3",
        "0x52\t0x0003\t5", "0x1b\t0x0005\t5", "0x52\t0x0003\t6", "0x1b\t0x0005\t6",
        "0x52\t0x0003\t7", "0x1b\t0x0005\t8"};
    EXPECT_EQ(seen, expect) << lines;
    EXPECT_EQ(m.r->stop(), 0u);
    if (getenv("KEEP_PCAP") == nullptr)
        sim_test::remove_dir(dir);
}

}  // namespace
