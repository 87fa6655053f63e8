// The Mesh Profile's PB-ADV provisioning sample (chapter 8.7) played packet by packet:
// once with this node as the device (the test plays the provisioner's packets and
// expects every packet of the device octet for octet), once with this node's bearer as
// the provisioner's (the test plays the device's packets).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "mesh_node.h"
#include "prov_fixture.h"

namespace prov_test {
namespace {

using prov_samples::to_hex;

std::vector<std::string> hexes(const std::vector<Bytes> &v)
{
    std::vector<std::string> out;
    for (const auto &b : v)
        out.push_back(to_hex(b));
    return out;
}

bool contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

/* Neither the log's texts, nor its dumps, nor its argument words carry any four
 * consecutive octets of a key, a secret or the plaintext provisioning data. */
void expect_no_secret_logged()
{
    const auto &s = prov_samples::sample();
    const std::vector<Bytes> secrets = {s.device_private_key, s.ecdh_secret,       s.confirmation_key,
                                        s.session_key,        s.session_nonce,     s.device_key,
                                        s.net_key,            s.provisioning_data, s.provisioning_salt};
    const auto &records = host_log::records();
    ASSERT_FALSE(records.empty());
    for (const auto &r : records) {
        std::string text = r.message;
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        for (const auto &secret : secrets) {
            for (size_t i = 0; i + 4 <= secret.size(); ++i) {
                const Bytes window(secret.begin() + static_cast<long>(i), secret.begin() + static_cast<long>(i + 4));
                EXPECT_EQ(text.find(to_hex(window)), std::string::npos) << r.message;
                EXPECT_FALSE(contains(r.dump, window)) << r.message;
                const uint32_t be = (uint32_t(window[0]) << 24) | (uint32_t(window[1]) << 16) |
                                    (uint32_t(window[2]) << 8) | window[3];
                const uint32_t le = (uint32_t(window[3]) << 24) | (uint32_t(window[2]) << 16) |
                                    (uint32_t(window[1]) << 8) | window[0];
                for (uint32_t a : r.args)
                    EXPECT_TRUE(a != be && a != le) << r.message;
            }
        }
    }
}

TEST_F(ProvTest, DeviceAnswersTheSampleProvisionerPacketForPacket)
{
    start_sample_device();
    const auto &ts = s.transactions;
    ASSERT_EQ(ts.size(), 25u);
    for (size_t i = 0; i < ts.size(); ++i) {
        if (ts[i].from_device)
            continue;
        for (const auto &p : ts[i].packets)
            deliver(p);
        run_ms(150);
        std::vector<Bytes> expected;
        for (size_t j = i + 1; j < ts.size() && ts[j].from_device; ++j)
            expected.insert(expected.end(), ts[j].packets.begin(), ts[j].packets.end());
        EXPECT_EQ(hexes(take_sent()), hexes(expected)) << "after " << ts[i].section << " " << ts[i].name;
    }

    ASSERT_TRUE(device_role::provisioned);
    EXPECT_EQ(to_hex(device_role::dev_key), to_hex(s.device_key));
    EXPECT_EQ(to_hex(device_role::data.net_key, 16), to_hex(s.net_key));
    EXPECT_EQ(device_role::data.net_key_index, 0x0567);
    EXPECT_EQ(device_role::data.flags, 0x00);
    EXPECT_EQ(device_role::data.iv_index, 0x01020304u);
    EXPECT_EQ(device_role::data.unicast_address, 0x0b0c);
    EXPECT_TRUE(device_role::of(PROV_CB_TYPE_FAIL).empty());
    const auto links = device_role::of(PROV_CB_TYPE_PB_ADV_LINK_STATE);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].data.pb_generic_cb_type, PB_GENERIC_CB_LINK_OPENED);
    EXPECT_EQ(links[1].data.pb_generic_cb_type, PB_GENERIC_CB_LINK_CLOSED);
    EXPECT_EQ(logged("Link Closed by remoted device, reason 0!"), 1u);
    /* The procedure's scratch is released after the Data, the link's buffers and timer at
     * its close. */
    EXPECT_EQ(prov_ctx.pctx_tmp, nullptr);
    EXPECT_EQ(pb_adv_ctx[0].timer, nullptr);
    EXPECT_EQ(prov_blocks(), 0u);
    EXPECT_EQ(doubles::scripted_left(), 0u);
    expect_no_secret_logged();
}

struct BearerEvent {
    prov_generic_cb_type_t type;
    Bytes data;
};
std::vector<BearerEvent> bearer_events;

void record_bearer(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len)
{
    bearer_events.push_back(BearerEvent{type, pbuffer ? Bytes(pbuffer, pbuffer + len) : Bytes()});
}

TEST_F(ProvTest, ProvisionerBearerSendsTheSamplePackets)
{
    /* A provisioner that is a provisioned node itself. */
    mesh_node.node_state = PROV_NODE;
    bearer_events.clear();
    pb_adv_init(record_bearer);
    const uint32_t link_id = 0x23af5850;
    Bytes link_id_octets(4);
    std::memcpy(link_id_octets.data(), &link_id, 4);
    doubles::script_rand(link_id_octets);
    Bytes uuid = s.device_uuid;
    ASSERT_TRUE(pb_adv_link_open(0, uuid.data()));

    std::vector<Bytes> expected_sent;
    std::vector<Bytes> expected_rx;
    for (const auto &t : s.transactions) {
        if (t.from_device) {
            for (const auto &p : t.packets)
                deliver(p);
            if (!t.pdu.empty())
                expected_rx.push_back(s.pdu(t.pdu));
        } else if (!t.pdu.empty()) {
            Bytes pdu = s.pdu(t.pdu);
            EXPECT_TRUE(pb_adv_send(0, pdu.data(), static_cast<uint16_t>(pdu.size()))) << t.name;
            expected_sent.insert(expected_sent.end(), t.packets.begin(), t.packets.end());
        } else if (t.name == "Link Close") {
            EXPECT_TRUE(pb_adv_link_close(0, PB_ADV_LINK_CLOSE_SUCCESS));
            /* Sent three times in a row. */
            for (int i = 0; i < 3; ++i)
                expected_sent.push_back(t.packets[0]);
        } else {
            /* Link Open and the provisioner's acknowledgments come from the bearer. */
            expected_sent.insert(expected_sent.end(), t.packets.begin(), t.packets.end());
        }
        run_ms(150);
    }
    EXPECT_EQ(hexes(take_sent()), hexes(expected_sent));

    std::vector<Bytes> rx;
    size_t acked = 0, opened = 0;
    for (const auto &e : bearer_events) {
        if (e.type == PB_GENERIC_CB_MSG)
            rx.push_back(e.data);
        acked += e.type == PB_GENERIC_CB_MSG_ACKED;
        opened += e.type == PB_GENERIC_CB_LINK_OPENED;
    }
    EXPECT_EQ(hexes(rx), hexes(expected_rx));
    EXPECT_EQ(acked, 6u);
    EXPECT_EQ(opened, 1u);
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(prov_blocks(), 0u);
}

}  // namespace
}  // namespace prov_test
