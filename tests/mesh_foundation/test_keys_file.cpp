/*
 * The keys file beside a capture holds, besides the network keys, one device key row
 * per node given a device key and one row per Label UUID; tshark decrypts a
 * configuration message (sent with the device key of its destination) only with the
 * device key rows.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mesh_security.h"
#include "runner.h"

namespace {

constexpr sim::Time MS = 1000000u;
const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};
const uint8_t kDevKey0[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                              0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const uint8_t kDevKey1[16] = {0x9d, 0x6d, 0xd0, 0xe9, 0x6e, 0xb2, 0x5d, 0xc1,
                              0x9a, 0x40, 0xed, 0x99, 0x14, 0xf8, 0xf0, 0x3f};
const uint8_t kLabel[16] = {0x00, 0x73, 0xe7, 0xe4, 0xd8, 0xb9, 0x44, 0x0f,
                            0xaf, 0x84, 0x15, 0xdf, 0x4c, 0x56, 0xc0, 0xe1};

std::string run_cmd(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

TEST(KeysFile, DeviceKeyAndLabelRowsLetTsharkOpenConfigurationMessages)
{
    ASSERT_EQ(std::system("command -v tshark >/dev/null 2>&1"), 0)
        << "tshark is not installed (it is listed in deps/apt.txt)";
    char dir_template[] = "/tmp/kit-keys-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string cap = dir + "/cfg.pcap";
    const uint32_t iv_index = 0x12345678;
    const uint32_t seq = 0x000100;
    {
        sim::RunnerOptions o;
        o.nodes = 2;
        o.seed = 5;
        sim::Runner r(o);
        ASSERT_TRUE(r.ok()) << r.error();
        r.medium().connect(0, 1, -50, 0.0);
        for (uint32_t i = 0; i < 2; ++i) {
            sim_mesh_setup_t m;
            std::memset(&m, 0, sizeof(m));
            m.unicast_addr = i == 0 ? 0x0001 : 0x0100;
            m.iv_index = iv_index;
            m.ttl = 7;
            std::memcpy(m.net_key, kNetKey, 16);
            m.has_app_key = 1;
            std::memcpy(m.app_key, kAppKey, 16);
            std::memcpy(m.dev_key, i == 0 ? kDevKey0 : kDevKey1, 16);
            m.seq = i == 0 ? seq : 5000;
            r.mesh_setup(i, m);
        }
        r.add_label_uuid(kLabel);
        r.run_for(50 * MS);
        ASSERT_TRUE(r.open_capture(cap));
        /* Config Model App Bind from 0x0001 to 0x0100, sealed with the device key of
         * 0x0100: an unsegmented access PDU (SEG 0, AKF 0). */
        std::vector<uint8_t> access = {0x80, 0x3d, 0x01, 0x01, 0x00, 0x00, 0x00, 0x10};
        uint8_t nonce[13];
        uint8_t mic[4];
        app_nonce_gen(nonce, false, false, seq, 0x0001, 0x0100, iv_index);
        app_encrypt(kDevKey1, nonce, access.data(), uint16_t(access.size()), nullptr, false, mic);
        std::vector<uint8_t> pdu(1 + access.size() + sizeof(mic), 0x00);
        std::memcpy(&pdu[1], access.data(), access.size());
        std::memcpy(&pdu[1 + access.size()], mic, sizeof(mic));
        ASSERT_EQ(r.net_send(0, 0x0100, 3, false, pdu), 0);
        r.run_for(500 * MS);
        r.close_capture();
        ASSERT_TRUE(r.write_keys_file(cap));
        r.stop();
    }
    std::ifstream keys(cap + ".keys");
    std::stringstream k;
    k << keys.rdbuf();
    const auto rows = lines_of(k.str());
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "btmesh_dev_keys:\"0x9d6dd0e96eb25dc19a40ed9914f8f03f\",\"0x0100\"",
                        "btmesh_dev_keys:\"0xa0a1a2a3a4a5a6a7a8a9aaabacadaeaf\",\"0x0001\"",
                        "btmesh_label_uuids:\"0x0073e7e4d8b9440faf8415df4c56c0e1\"",
                        "btmesh_nw_keys:\"0x7dd7364cd842ad18c17c2b820c84c3d6\","
                        "\"0x63964771734fbd76e3b40519d1d94a48\",\"0x12345678\""}));

    auto opcodes = [&](bool with_dev_keys) {
        std::string cmd = "tshark -r '" + cap + "'";
        for (const std::string &row : rows)
            if (with_dev_keys || row.rfind("btmesh_dev_keys", 0) != 0)
                cmd += " -o 'uat:" + row + "'";
        cmd += " -Y 'btmesh.src == 0x0001' -T fields -e btmesh.model.opcode 2>/dev/null";
        return lines_of(run_cmd(cmd));
    };
    const auto with = opcodes(true);
    ASSERT_FALSE(with.empty()) << "the message is in the capture";
    for (const std::string &op : with)
        EXPECT_EQ(op, "0x803d") << "Config Model App Bind, decrypted with the device key";
    EXPECT_TRUE(opcodes(false).empty()) << "without the device key it stays sealed";
    std::remove((cap + ".keys").c_str());
    std::remove(cap.c_str());
    rmdir(dir.c_str());
}

}  // namespace
