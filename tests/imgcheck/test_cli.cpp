// imgcheck run as a program on the images the hdrforge program writes: every kind of
// image the hdrforge tests make (data images of every type and check type, code images
// of every key type, execute-in-place and masked encryption, MP headers, OTA header
// files, keys in PEM and DER) passes with the keys it was made with; the report, the
// JSON, the decrypted region and the exit statuses.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "ic_test_util.h"
#include "image_file.h"

#ifndef HDRFORGE_BIN
#error "HDRFORGE_BIN must name the built hdrforge program"
#endif
#ifndef IMGCHECK_BIN
#error "IMGCHECK_BIN must name the built imgcheck program"
#endif

using namespace hftest;
using namespace ictest;

namespace
{

run_result hdrforge(const scratch_dir &d, std::vector<std::string> args)
{
    args.insert(args.begin(), HDRFORGE_BIN);
    return run(args, d.path());
}

run_result imgcheck(const scratch_dir &d, std::vector<std::string> args)
{
    args.insert(args.begin(), IMGCHECK_BIN);
    return run(args, d.path());
}

const char *const kMpIni =
    "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.4.27.2\nPartNumber=ZM7402-E2E\n"
    "[OptionalInfo]\nComment=end to end\nDependOnPatch=1.0.0.1\nRevision=2a\n";

std::string der_public_key(const std::string &kind)
{
    const std::string path = key_path(kind) + ".pub.der";
    if (!file_exists(path) && shell("openssl pkey -in '" + key_path(kind) +
                                    "' -pubout -outform DER -out '" + path + "' 2>/dev/null")
                                      .first != 0)
    {
        throw std::runtime_error("openssl could not write a DER public key");
    }
    return path;
}

// One run of hdrforge and the imgcheck run that must accept its output.
struct produce_case
{
    const char *name;
    const char *input; // "raw": 777 raw bytes; "code:<flags hex>": a code image; "ota": 1500 bytes
    std::vector<std::string> run;   // hdrforge arguments ("{key}" stands for the private key)
    const char *output;             // file hdrforge writes
    std::vector<std::string> check; // imgcheck arguments ({pub}, {der}, {key} keys)
};

std::vector<std::string> expand(std::vector<std::string> args)
{
    for (std::string &a : args)
    {
        if (a == "{key}")
        {
            a = key_path("rsa2048");
        }
        else if (a == "{pkcs1}")
        {
            a = key_path("rsa2048_pkcs1");
        }
        else if (a == "{derkey}")
        {
            a = key_path("rsa2048_der");
        }
        else if (a == "{pub}")
        {
            a = public_key_path(key_path("rsa2048"));
        }
        else if (a == "{der}")
        {
            a = der_public_key("rsa2048");
        }
    }
    return args;
}

class ImgcheckProduced : public ::testing::TestWithParam<produce_case>
{
};

TEST_P(ImgcheckProduced, PassesImgcheck)
{
    const produce_case &p = GetParam();
    scratch_dir d;
    const std::string input = p.input;
    if (input == "raw")
    {
        bytes raw(777);
        for (size_t i = 0; i < raw.size(); ++i)
        {
            raw[i] = static_cast<uint8_t>(i * 13 + 1);
        }
        write_file(d / "in.bin", raw);
    }
    else if (input == "ota")
    {
        write_file(d / "in.bin", bytes(1500, 0x66));
    }
    else
    {
        code_layout l;
        l.flags = static_cast<uint16_t>(std::stoul(input.substr(5), nullptr, 16));
        write_file(d / "in.bin", code_image(l));
    }
    write_text(d / "AESKeySetting.json", kAesKeyFile);
    write_text(d / "mp.ini", kMpIni);

    run_result made = hdrforge(d, expand(p.run));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::vector<std::string> args = expand(p.check);
    args.push_back(p.output);
    run_result r = imgcheck(d, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nresult: OK\n"), std::string::npos) << r.out;
    // Nothing on standard error but the notice that development device constants were used.
    size_t start = 0;
    while (start < r.err.size())
    {
        const size_t end = r.err.find('\n', start);
        const std::string line = r.err.substr(start, end - start);
        EXPECT_NE(line.find("DEVELOPMENT device constants"), std::string::npos) << line;
        start = end == std::string::npos ? r.err.size() : end + 1;
    }
}

// The scenarios of the hdrforge tests, with the inputs they use.
INSTANTIATE_TEST_SUITE_P(
    Table, ImgcheckProduced,
    ::testing::Values(
        produce_case{"SocvCfgCrc", "raw", {"-p", "in.bin", "-t", "socv_cfg"}, "in.tmp", {}},
        produce_case{"OemCfgSha256Signed",
                     "raw",
                     {"-p", "in.bin", "-t", "oem_cfg", "-c", "sha256", "-r", "{key}"},
                     "in.tmp",
                     {"-k", "{pub}"}},
        produce_case{"AppData1Crc", "raw", {"-p", "in.bin", "-t", "app_data1"}, "in.tmp", {}},
        produce_case{"AppData2Sha256",
                     "raw",
                     {"-p", "in.bin", "-t", "app_data2", "-c", "sha256"},
                     "in.tmp",
                     {}},
        produce_case{"AppData3CrcSignedPkcs1",
                     "raw",
                     {"-p", "in.bin", "-t", "app_data3", "-r", "{pkcs1}"},
                     "in.tmp",
                     {"--key", "{der}"}},
        produce_case{"AppData4Sha256SignedDer",
                     "raw",
                     {"-p", "in.bin", "-t", "app_data4", "-c", "sha256", "-r", "{derkey}"},
                     "in.tmp",
                     {"-k", "{derkey}"}},
        produce_case{"AppData5WithMp",
                     "raw",
                     {"-p", "in.bin", "-t", "app_data5", "-r", "{key}", "-m", "1"},
                     "in_MP.bin",
                     {"-k", "{pub}"}},
        produce_case{"AppData6Sha256WithMpAndSummary",
                     "raw",
                     {"-p", "in.bin", "-t", "app_data6", "-c", "sha256", "-r", "{key}", "-m", "1",
                      "-s", "2"},
                     "in_MP.bin",
                     {"-d", "Out.json"}},
        produce_case{
            "AppCodePlainText", "code:FFF0", {"-p", "in.bin", "-c", "sha256"}, "in.bin", {}},
        produce_case{"AppCodeMasked",
                     "code:FFF0",
                     {"-p", "in.bin", "-e", "1", "-r", "{key}"},
                     "in.bin",
                     {"-k", "{pub}"}},
        produce_case{"AppCodeKeyType0",
                     "code:FF82",
                     {"-p", "in.bin", "-r", "{key}"},
                     "in.bin",
                     {"-k", "{pub}"}},
        produce_case{
            "AppCodeKeyType1", "code:FF92", {"-p", "in.bin", "-c", "sha256"}, "in.bin", {}},
        produce_case{"RomPatchKeyType2",
                     "code:FFA2",
                     {"-p", "in.bin", "-t", "rom_patch", "-r", "{key}"},
                     "in.bin",
                     {"-k", "{pub}", "-a", "AESKeySetting.json", "-x", "region.bin"}},
        produce_case{"SecureBootKeyType3",
                     "code:FFB2",
                     {"-p", "in.bin", "-t", "secure_boot", "-c", "sha256", "-r", "{key}"},
                     "in.bin",
                     {"-k", "{pub}"}},
        produce_case{"AppCodeKeyType4WithMpAndSummary",
                     "code:FFC2",
                     {"-p", "in.bin", "-c", "sha256", "-r", "{key}", "-m", "1", "-s", "1"},
                     "in_MP.bin",
                     {"-d", "Out.json", "-a", "AESKeySetting.json", "-x", "region.bin"}},
        produce_case{"AppCodeExecuteInPlace",
                     "code:FFA9",
                     {"-p", "in.bin", "-r", "{key}"},
                     "in.bin",
                     {"-k", "{pub}"}},
        produce_case{"MpRfTestMasked",
                     "code:FFF0",
                     {"-p", "in.bin", "-t", "mp_rf_test", "-e", "1"},
                     "in.bin",
                     {}},
        produce_case{"OtaHeader",
                     "ota",
                     {"-p", "in.bin", "-t", "ota_header", "-r", "{key}"},
                     "in.bin",
                     {"--ota", "-k", "{pub}"}},
        produce_case{"OtaHeaderWithMp",
                     "ota",
                     {"-p", "in.bin", "-t", "ota_header", "-r", "{key}", "-m", "1"},
                     "in_MP.bin",
                     {"--ota", "-k", "{pub}"}}),
    [](const ::testing::TestParamInfo<produce_case> &i) { return std::string(i.param.name); });

// The largest image hdrforge writes: 8 MiB less one byte of payload, padded.
TEST(ImgcheckCli, LargestImage)
{
    scratch_dir d;
    write_file(d / "fit.bin", bytes(hdrforge::IMAGE_BUFFER_SIZE - 1, 0x01));
    ASSERT_EQ(hdrforge(d, {"-p", "fit.bin", "-t", "app_data4", "-c", "sha256"}).status, 0);
    run_result r = imgcheck(d, {"fit.tmp"});
    EXPECT_EQ(r.status, 0) << r.out;
    bytes bigger = read_file(d / "fit.tmp");
    bigger.resize(bigger.size() + 512, 0); // more than any image hdrforge writes
    write_file(d / "big.bin", bigger);
    r = imgcheck(d, {"big.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("result: FAILED: file_size\n"), std::string::npos) << r.out;
}

// The decrypted region is the input's plain text; the report and the JSON say where it
// went. A changed octet and a wrong key end with status 1 and the field named.
TEST(ImgcheckCli, DecryptReportJsonAndFailures)
{
    load_dev_constants();
    scratch_dir d;
    code_layout l;
    l.flags = 0xFFB2;
    const bytes plain = code_image(l);
    write_file(d / "app.bin", plain);
    write_text(d / "AESKeySetting.json", kAesKeyFile);
    ASSERT_EQ(hdrforge(d, {"-p", "app.bin", "-r", key_path("rsa2048")}).status, 0);
    const std::string pub = public_key_path(key_path("rsa2048"));

    run_result r =
        imgcheck(d, {"-k", pub, "-a", "AESKeySetting.json", "-x", "plain.bin", "app.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(d / "plain.bin"), slice(plain, l.region_offset, 4096));
    EXPECT_NE(
        r.out.find(
            "encryption: encrypted region, key type 3 ENC_KEY_OCEK_WITH_OEMCONST, region at 1280, "
            "4096 bytes\ndecrypted region written to plain.bin\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  region_addr  @32    0x01801500\n"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("  ok    payload_sig   RSASSA-PSS signature verified against the given key\n"),
        std::string::npos)
        << r.out;

    r = imgcheck(d, {"--json", "-k", pub, "app.bin"});
    ASSERT_EQ(r.status, 0);
    cJSON *root = cJSON_Parse(r.out.c_str());
    ASSERT_NE(root, nullptr) << r.out;
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(root, "ok")));
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(root, "mp_header")));
    EXPECT_EQ(
        cJSON_GetObjectItem(cJSON_GetObjectItem(root, "encryption"), "region_offset")->valueint,
        0x500);
    cJSON_Delete(root);

    bytes changed = read_file(d / "app.bin");
    changed[2000] ^= 0x40;
    write_file(d / "changed.bin", changed);
    r = imgcheck(d, {"-k", pub, "changed.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nresult: FAILED: check16 payload_sig\n"), std::string::npos) << r.out;

    r = imgcheck(d, {"--json", "-k", public_key_path(key_path("rsa2048_b")), "app.bin"});
    EXPECT_EQ(r.status, 1);
    root = cJSON_Parse(r.out.c_str());
    ASSERT_NE(root, nullptr) << r.out;
    std::string names;
    for (const cJSON *f = cJSON_GetObjectItem(root, "failures")->child; f; f = f->next)
    {
        names += std::string(names.empty() ? "" : " ") + f->valuestring;
    }
    EXPECT_EQ(names, "rsa_modulus payload_sig header_sig");
    cJSON_Delete(root);

    write_file(d / "cut.bin", slice(read_file(d / "app.bin"), 0, 3000));
    r = imgcheck(d, {"cut.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nresult: FAILED: payload_size check16 payload_sig region_len\n"),
              std::string::npos)
        << r.out;
}

// Two outputs of the hdrforge tests are not finished images, and imgcheck says why: the
// MP header put in front of a code image whose header was never updated (mpheader 2), and
// a header update with encryption masked on an image whose flags ask for an encrypted
// region (the chip would decrypt plain text).
TEST(ImgcheckCli, UnfinishedImagesAreNamed)
{
    scratch_dir d;
    code_layout l;
    l.flags = 0xFFB2;
    write_file(d / "app.bin", code_image(l));
    write_text(d / "mp.ini", kMpIni);
    ASSERT_EQ(hdrforge(d, {"-p", "app.bin", "-m", "2"}).status, 0);
    run_result r = imgcheck(d, {"app_MP.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nresult: FAILED: payload_size check16 region_addr region_len\n"),
              std::string::npos)
        << r.out;

    ASSERT_EQ(hdrforge(d, {"-p", "app.bin", "-e", "1"}).status, 0);
    r = imgcheck(d, {"app.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find(
            "FAIL  region_addr   bit 24 of region_addr and flash_addr is not set: the payload was "
            "never encrypted\n"),
        std::string::npos)
        << r.out;
}

struct usage_case
{
    const char *name;
    std::vector<std::string> args;
    const char *err_begin;
};

class ImgcheckUsage : public ::testing::TestWithParam<usage_case>
{
};

// Inputs that cannot be checked end with status 2 and a reason, without a report.
TEST_P(ImgcheckUsage, Status2)
{
    scratch_dir d;
    write_file(d / "img.bin", bytes(2048, 0xFF));
    write_text(d / "bad.json", "{\"OCEK\": \"00\"}");
    write_text(d / "summary.json", "{\"SecurityLevel\": \"1\"}");
    run_result r = imgcheck(d, GetParam().args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(GetParam().err_begin, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("result:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImgcheckUsage,
    ::testing::Values(
        usage_case{"NoImage", {}, "imgcheck: no image file given\nusage: "},
        usage_case{
            "TwoImages", {"img.bin", "img.bin"}, "imgcheck: more than one image file given\n"},
        usage_case{
            "UnknownOption", {"--nosuch", "img.bin"}, "imgcheck: undefined option: --nosuch\n"},
        usage_case{"BadMpValue",
                   {"--mp=maybe", "img.bin"},
                   "imgcheck: option value is invalid: --mp=maybe\n"},
        usage_case{"OtaWithoutKey", {"--ota", "img.bin"}, "imgcheck: --ota needs --key"},
        usage_case{"MissingImage", {"absent.bin"}, "imgcheck: cannot read absent.bin\n"},
        usage_case{"KeyNotAKey", {"-k", "img.bin", "img.bin"}, "imgcheck: img.bin holds no public"},
        usage_case{
            "DigestNeitherHexNorFile", {"-d", "12ab", "img.bin"}, "imgcheck: \"12ab\" is neither"},
        usage_case{"SummaryWithoutDigest",
                   {"-d", "summary.json", "img.bin"},
                   "imgcheck: summary.json has no \"RsaKeySha\""},
        usage_case{"BadAesKeyFile",
                   {"-a", "bad.json", "img.bin"},
                   "imgcheck: cannot use the AES key file"}),
    [](const ::testing::TestParamInfo<usage_case> &i) { return std::string(i.param.name); });

TEST(ImgcheckCli, HelpAndForcedMpMode)
{
    scratch_dir d;
    run_result r = imgcheck(d, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: " + std::string(IMGCHECK_BIN) + " [options] ... IMAGE\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("  -x, --decrypt "), std::string::npos);

    write_file(d / "in.bin", bytes(100, 0x11));
    write_text(d / "mp.ini", kMpIni);
    ASSERT_EQ(hdrforge(d, {"-p", "in.bin", "-t", "app_data1", "-m", "1"}).status, 0);
    EXPECT_EQ(imgcheck(d, {"in_MP.bin"}).status, 0);
    // Told there is no MP header, the MP header is read as an image header and fails.
    r = imgcheck(d, {"--mp", "no", "in_MP.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("FAIL  ic_type"), std::string::npos) << r.out;
    // Told there is one, a plain image's header is read as an MP header and fails.
    r = imgcheck(d, {"--mp", "yes", "in.tmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("FAIL  mp.bin_id"), std::string::npos) << r.out;
}

} // namespace
