/* The pcap capture: its layout, and tshark (an independent reader) decoding every packet
 * of a ten-node run as the advertising PDU that went on air. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "pcap_writer.h"
#include "runner.h"
#include "sim_test_util.h"

namespace {

using sim_test::MS;
using sim_test::command_output;
using sim_test::have_tshark;

std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(PcapWriter, FileAndRecordLayout)
{
    const std::string dir = sim_test::temp_dir();
    const std::string path = dir + "/one.pcap";
    sim::PcapWriter w;
    ASSERT_TRUE(w.open(path));
    sim::CapturedPdu p;
    p.time_ns = 3 * 1000000000ull + 123456789;
    p.channel = 38;
    p.pdu_type = 0x0;
    p.tx_random = true;
    const uint8_t addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    std::memcpy(p.adv_addr, addr, 6);
    p.payload = {0x02, 0x01, 0x06};
    ASSERT_TRUE(w.write(p));
    w.close();
    const std::vector<uint8_t> f = slurp(path);
    ASSERT_EQ(f.size(), 24u + 16u + 10u + 4u + 2u + 6u + 3u + 3u);
    EXPECT_EQ(le32(f, 0), 0xA1B23C4Du);   /* nanosecond time stamps */
    EXPECT_EQ(le32(f, 20), 256u);         /* LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR */
    EXPECT_EQ(le32(f, 24), 3u);
    EXPECT_EQ(le32(f, 28), 123456789u);
    EXPECT_EQ(le32(f, 32), 28u);
    EXPECT_EQ(le32(f, 36), 28u);
    const size_t r = 40;
    EXPECT_EQ(f[r + 0], 12);              /* channel 38 is RF channel 12 (2426 MHz) */
    EXPECT_EQ(le32(f, r + 4), 0x8E89BED6u);
    EXPECT_EQ(le32(f, r + 10), 0x8E89BED6u); /* access address of the packet */
    EXPECT_EQ(f[r + 14], 0x40);           /* ADV_IND, TxAdd random */
    EXPECT_EQ(f[r + 15], 9);              /* AdvA + 3 */
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + r + 16, f.begin() + r + 22),
              std::vector<uint8_t>(addr, addr + 6));
    sim_test::remove_dir(dir);
}

TEST(PcapWriter, RfChannelNumbers)
{
    const std::pair<uint8_t, uint8_t> cases[] = {{37, 0}, {38, 12}, {39, 39}, {0, 1}, {10, 11}, {11, 13}, {36, 38}};
    for (const auto &c : cases)
        EXPECT_EQ(sim::rf_channel_of(c.first), c.second) << int(c.first);
}

/* The 24-bit CRC changes with every single flipped bit of the PDU, and the octets that
 * follow the PDU are the register sent from position 23 down. */
TEST(PcapWriter, CrcCatchesEverySingleBitError)
{
    std::vector<uint8_t> pdu = {0x02, 0x09, 1, 2, 3, 4, 5, 6, 0xAA, 0x55, 0x0F};
    const uint32_t crc = sim::ble_crc24(pdu.data(), pdu.size());
    EXPECT_LE(crc, 0xFFFFFFu);
    for (size_t i = 0; i < pdu.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            pdu[i] ^= static_cast<uint8_t>(1u << bit);
            EXPECT_NE(sim::ble_crc24(pdu.data(), pdu.size()), crc);
            pdu[i] ^= static_cast<uint8_t>(1u << bit);
        }
    EXPECT_NE(sim::ble_crc24(pdu.data(), pdu.size(), 0x123456), crc);
    uint8_t out[3];
    sim::ble_crc24_octets(0x800001, out);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x80);
}

std::vector<std::vector<std::string>> tshark_fields(const std::string &path,
                                                    const std::vector<std::string> &fields)
{
    std::string cmd = "tshark -r '" + path + "' -T fields -E separator=/t -E occurrence=a";
    for (const std::string &f : fields)
        cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(command_output(cmd));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        cols.resize(fields.size());
        rows.push_back(cols);
    }
    return rows;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string mac(const uint8_t *a)
{
    char b[20];
    std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", a[5], a[4], a[3], a[2], a[1], a[0]);
    return b;
}

TEST(Capture, TsharkReadsEveryPacketAsTheAdvertisingPduSent)
{
    ASSERT_TRUE(have_tshark()) << "tshark is not installed (it is listed in deps/apt.txt)";
    const std::string dir = sim_test::temp_dir();
    const std::string path = dir + "/ten.pcap";
    sim_test::Scenario s = sim_test::line_scenario(5, 10, 2, 0.0, 250);
    ASSERT_TRUE(s.runner->ok()) << s.runner->error();
    s.runner->medium().record_air(true);
    ASSERT_TRUE(s.runner->open_capture(path));
    s.runner->run_until(2000 * MS);
    s.runner->close_capture();
    const std::vector<sim::AirRecord> &air = s.runner->medium().air();
    ASSERT_GE(air.size(), 10u * 7u * 3u);

    const std::vector<std::string> fields = {
        "frame.time_epoch", "btle_rf.channel", "btle.access_address",
        "btle.advertising_header.pdu_type", "btle.advertising_header.randomized_tx",
        "btle.advertising_address", "btle.length", "btcommon.eir_ad.entry.type",
        "btcommon.eir_ad.entry.company_id", "btcommon.eir_ad.entry.data", "btle.crc",
        "btle.crc.incorrect", "_ws.malformed", "frame.protocols"};
    const auto rows = tshark_fields(path, fields);
    ASSERT_EQ(rows.size(), air.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "packet " << i + 1);
        const auto &row = rows[i];
        const sim::AirRecord &a = air[i];
        char when[32];
        std::snprintf(when, sizeof(when), "%llu.%09llu",
                      static_cast<unsigned long long>(a.start / 1000000000u),
                      static_cast<unsigned long long>(a.start % 1000000000u));
        EXPECT_EQ(row[0], when);
        EXPECT_EQ(row[1], std::to_string(sim::rf_channel_of(a.channel)));
        EXPECT_EQ(row[2], "0x8e89bed6");
        EXPECT_EQ(row[3], "0x02"); /* ADV_NONCONN_IND */
        EXPECT_EQ(row[4], "0");    /* public address */
        uint8_t addr[6];
        sim::Runner::address_of(a.sender, addr);
        EXPECT_EQ(row[5], mac(addr));
        EXPECT_EQ(row[6], std::to_string(6 + a.payload.size()));
        EXPECT_EQ(row[7], "0xff");
        EXPECT_EQ(row[8], "0xffff");
        ASSERT_GE(a.payload.size(), 4u);
        EXPECT_EQ(row[9], hex(a.payload.data() + 4, a.payload.size() - 4));
        EXPECT_FALSE(row[10].empty());
        EXPECT_TRUE(row[11].empty()) << "CRC reported incorrect";
        EXPECT_TRUE(row[12].empty()) << "malformed";
        EXPECT_NE(row[13].find("btle"), std::string::npos);
    }

    /* The check is live: a damaged CRC is reported. */
    std::vector<uint8_t> bytes = slurp(path);
    const size_t first_record_end = 24 + 16 + le32(bytes, 32);
    bytes[first_record_end - 1] ^= 0x10;
    const std::string bad = dir + "/bad.pcap";
    std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    const auto bad_rows = tshark_fields(bad, {"btle.crc.incorrect"});
    ASSERT_FALSE(bad_rows.empty());
    EXPECT_FALSE(bad_rows[0][0].empty());
    EXPECT_EQ(s.runner->stop(), 0u);
    sim_test::remove_dir(dir);
}

}  // namespace
