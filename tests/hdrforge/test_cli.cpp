// hdrforge run as a process: exit statuses (as the shell sees them), messages, the
// stages of the dispatch and their output files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>

#include <string>
#include <vector>

#include "hf_test_util.h"
#include "image_file.h"

#ifndef HDRFORGE_BIN
#error "HDRFORGE_BIN must name the built hdrforge program"
#endif

using namespace hftest;

namespace {

const std::string kBin = HDRFORGE_BIN;
// The build puts the development constants beside the program, where it looks by default.
const std::string kConstants = kBin.substr(0, kBin.rfind('/')) + "/hdrforge-device-constants.json";

run_result run_hdrforge(const scratch_dir& d, std::vector<std::string> args, long file_size_limit = 0) {
  args.insert(args.begin(), kBin);
  return run(args, d.path(), {}, file_size_limit);
}

std::string usage() { return expected_usage(kBin); }

bytes code_image(size_t payload_len) {
  bytes img(1024, 0xFF);
  img[0] = 5;
  hdrforge::put_le16(img.data() + 2, 0xFFF0);
  for (size_t i = 0; i < payload_len; ++i) img.push_back(static_cast<uint8_t>(i * 11 + 7));
  return img;
}

}  // namespace

TEST(HdrforgeCli, NoArgumentsRunsWithDefaultsSilently) {
  scratch_dir d;
  run_result r = run_hdrforge(d, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{});
}

TEST(HdrforgeCli, HelpAnywhereWinsOverErrors) {
  scratch_dir d;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-?"}, {"--nosuch", "-t", "bad", "--help"}, {"-p", "x.bin", "-m", "1", "-?"}}) {
    run_result r = run_hdrforge(d, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, usage());
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{}) << "no stage runs";
}

TEST(HdrforgeCli, ParseErrorPrintsTheFirstMessageAndUsage) {
  scratch_dir d;
  run_result r = run_hdrforge(d, {"-t", "App_code", "--nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "option value is invalid: --bintype=App_code\n" + usage());
  r = run_hdrforge(d, {"-c", "sha256", "--binpath"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "option needs value: --binpath\n" + usage());
  r = run_hdrforge(d, {"-p", std::string(256, 'p')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "argument 2 is longer than 255 bytes\n" + usage());
}

struct status_case {
  const char* name;
  std::vector<std::string> args;
  int status;          // as the shell sees it: the 8-bit two's complement
  const char* err;     // standard error exactly
};

class HdrforgeCliStatus : public ::testing::TestWithParam<status_case> {};

TEST_P(HdrforgeCliStatus, ReachesItsStatus) {
  scratch_dir d;
  write_file(d / "short.bin", bytes(1000, 0x55));
  write_file(d / "ota.bin", bytes(1500, 0x66));
  run_result r = run_hdrforge(d, GetParam().args);
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(read_file(d / "short.bin"), bytes(1000, 0x55));
  EXPECT_EQ(read_file(d / "ota.bin"), bytes(1500, 0x66));
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"ota.bin", "short.bin"})) << "no output on failure";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HdrforgeCliStatus,
    ::testing::Values(
        status_case{"HeaderBuildMissingImage", {"-p", "absent.bin", "-t", "oem_cfg"}, 255,
                    "Open absent.bin error.\nappend_kesto2_code_img_hdr error.\n"},
        status_case{"HeaderUpdateMissingImage", {"-p", "absent.bin", "-e", "1"}, 253,
                    "Open absent.bin error.\nupdate_kesto2_code_image_header error.\n"},
        status_case{"HeaderUpdateTooShort", {"-p", "short.bin", "-t", "rom_patch", "-e", "1"}, 253,
                    "Error, image file short.bin is 1000 bytes, shorter than its 1024-byte header area.\n"
                    "update_kesto2_code_image_header error.\n"},
        status_case{"OtaUnreadableKey", {"-p", "ota.bin", "-t", "ota_header", "-r", "."}, 252,
                    "update_kesto2_ota_header_rsa_signature error.\n"},
        status_case{"OtaTooShort", {"-p", "short.bin", "-t", "ota_header", "-r", "absent.pem"}, 252,
                    "Error, OTA header file short.bin is 1000 bytes, shorter than the 1008 bytes that hold its "
                    "signature.\nupdate_kesto2_ota_header_rsa_signature error.\n"},
        status_case{"MpHeaderWithoutPath", {"-m", "1"}, 248, "file path is empty.\n"},
        status_case{"MpHeaderAnyNonZeroWithoutPath", {"--mpheader=-1", "-t", "oem_cfg"}, 248, "file path is empty.\n"}),
    [](const ::testing::TestParamInfo<status_case>& i) { return std::string(i.param.name); });

TEST(HdrforgeCli, HeaderBuildWritesTheTmpFileSigned) {
  scratch_dir d;
  const std::string key = key_path("rsa2048");
  bytes raw(777, 0x3C);
  write_file(d / "cfg.bin", raw);
  run_result r = run_hdrforge(d, {"-p", "cfg.bin", "-t", "oem_cfg", "-r", key, "-c", "sha256"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(d / "cfg.bin"), raw);
  const bytes img = read_file(d / "cfg.tmp");
  ASSERT_EQ(img.size(), 1024u + 780u);
  EXPECT_TRUE(openssl_pss_verify(key, slice(img, 1024, 780), slice(img, 480, 256)));
  EXPECT_TRUE(openssl_pss_verify(key, slice(img, 0, 736), slice(img, 752, 256)));
}

TEST(HdrforgeCli, WorkingPathWhoseOnlyDotIsInAFolderName) {
  scratch_dir d;
  ASSERT_EQ(::mkdir((d / "images.d").c_str(), 0755), 0);
  write_file(d / "images.d/raw", bytes(8, 1));
  run_result r = run_hdrforge(d, {"-p", "images.d/raw", "-t", "app_data2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(d / "images.tmp"));
  EXPECT_EQ(read_file(d / "images.tmp").size(), 1032u);
}

TEST(HdrforgeCli, AppDataVersionComesFromMpIniInTheWorkingFolder) {
  scratch_dir d;
  write_file(d / "data.bin", bytes(4, 1));
  write_text(d / "mp.ini", "[MandatoryInfo]\nVersion=1.2.3.4\n");
  ASSERT_EQ(run_hdrforge(d, {"-p", "data.bin", "-t", "app_data1"}).status, 0);
  EXPECT_EQ(hdrforge::get_le32(read_file(d / "data.tmp").data() + 96), 0x20003021u);
}

TEST(HdrforgeCli, CodeImageUpdateSignsInPlace) {
  scratch_dir d;
  const std::string key = key_path("rsa2048");
  const bytes in = code_image(301);
  write_file(d / "app.bin", in);
  run_result r = run_hdrforge(d, {"--binpath", "app.bin", "--encryptmask", "1", "-r", key, "-c", "sha256"});
  ASSERT_EQ(r.status, 0) << r.err;
  const bytes img = read_file(d / "app.bin");
  ASSERT_EQ(img.size(), 1024u + 304u);
  EXPECT_TRUE(openssl_pss_verify(key, slice(img, 1024, 304), slice(img, 480, 256)));
  EXPECT_TRUE(openssl_pss_verify(key, slice(img, 0, 736), slice(img, 752, 256)));
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{"app.bin"});
}

TEST(HdrforgeCli, BadKeysLeaveTheCodeImageUnchanged) {
  scratch_dir d;
  const bytes in = code_image(64);
  write_file(d / "app.bin", in);
  for (const char* kind : {"rsa2048_enc", "rsa3072", "ec256"}) {
    run_result r = run_hdrforge(d, {"-p", "app.bin", "-e", "1", "-r", key_path(kind)});
    EXPECT_EQ(r.status, 253) << kind;
    EXPECT_NE(r.out.find("Error, read key failed.\n"), std::string::npos) << kind;
    EXPECT_EQ(r.err, "update_kesto2_code_image_header error.\n") << kind;
    EXPECT_EQ(read_file(d / "app.bin"), in) << kind;
  }
  run_result r = run_hdrforge(d, {"-p", "app.bin", "-e", "1", "-r", d / "absent.pem"});
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(read_file(d / "app.bin"), in);
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{"app.bin"});
}

TEST(HdrforgeCli, EightMiBLimitThroughTheCommandLine) {
  scratch_dir d;
  write_file(d / "big.bin", bytes(hdrforge::IMAGE_BUFFER_SIZE, 0x01));
  run_result r = run_hdrforge(d, {"-p", "big.bin", "-t", "app_data4"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "  ERROR, image file is larger than 8M bytes.\nappend_kesto2_code_img_hdr error.\n");
  EXPECT_FALSE(file_exists(d / "big.tmp"));

  write_file(d / "fit.bin", bytes(hdrforge::IMAGE_BUFFER_SIZE - 1, 0x01));
  r = run_hdrforge(d, {"-p", "fit.bin", "-t", "app_data4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d / "fit.tmp").size(), hdrforge::IMAGE_BUFFER_SIZE + 1024);
}

// Writes that fail half way (file size limit) or cannot start (a folder in the way)
// report the output name and leave neither a partial output nor a temporary file.
TEST(HdrforgeCli, FailedWritesLeaveNothingBehind) {
  scratch_dir d;
  write_file(d / "raw.bin", bytes(5000, 0x77));
  run_result r = run_hdrforge(d, {"-p", "raw.bin", "-t", "oem_cfg"}, 4096);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Write raw.tmp error.\nappend_kesto2_code_img_hdr error.\n");
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{"raw.bin"});

  const bytes in = code_image(6000);
  write_file(d / "app.bin", in);
  r = run_hdrforge(d, {"-p", "app.bin", "-e", "1"}, 4096);
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.err, "Write app.bin error.\nupdate_kesto2_code_image_header error.\n");
  EXPECT_EQ(read_file(d / "app.bin"), in);
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"app.bin", "raw.bin"}));

  ASSERT_EQ(::mkdir((d / "raw.tmp").c_str(), 0755), 0);
  r = run_hdrforge(d, {"-p", "raw.bin", "-t", "oem_cfg"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Open raw.tmp error.\nappend_kesto2_code_img_hdr error.\n");
}

// ---- The whole pipeline: encryption, signing, MP header and key summary ----

namespace {

const bytes kOcek = from_hex("3a1f5c7e9b2d4f60718293a4b5c6d7e8");
const bytes kPassword = from_hex("000a5f3c2b1d4e6f8a9b0c1d2e3f4051");
const char* const kAesKeyFile =
    "{\n\t\"EEK\":\t\"00112233445566778899aabbccddeeff\",\n\t\"ocek\":\t\"3a1f5c7e9b2d4f60718293a4b5c6d7e8\",\n"
    "\t\"Password\":\t\"000a5f3c2b1d4e6f8a9b0c1d2e3f4051\"\n}";
const char* const kMpIni =
    "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.4.27.2\nPartNumber=ZM7402-E2E\n[OptionalInfo]\nComment=end to end\n";

constexpr uint32_t kFlash = 0x00801000;
constexpr uint32_t kRegionOffset = 0x500;

// A code image whose header asks for encryption of 4090 bytes at 0x500 with `key_type`.
bytes encrypted_code_image(int key_type, uint16_t control = 0x2) {
  bytes img = code_image(6002);
  hdrforge::put_le16(img.data() + 2, static_cast<uint16_t>(0xFF80 | (key_type << 4) | control));
  hdrforge::put_le16(img.data() + 4, 0x2793);
  hdrforge::put_le32(img.data() + 32, kFlash + kRegionOffset);
  hdrforge::put_le32(img.data() + 36, 4090);
  hdrforge::put_le32(img.data() + 40, kFlash);
  return img;
}

bool contains_any_case(const std::string& haystack, const bytes& value) {
  std::string lower = hex(value), upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return haystack.find(lower) != std::string::npos || haystack.find(upper) != std::string::npos;
}

}  // namespace

TEST(HdrforgePipeline, AppCodeWithMpHeaderAndKeySummary) {
  scratch_dir d;
  const std::string key = key_path("rsa2048");
  const bytes in = encrypted_code_image(3);
  write_file(d / "app.bin", in);
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  write_text(d / "mp.ini", kMpIni);

  run_result r = run_hdrforge(d, {"-p", "app.bin", "-t", "app_code", "-r", key, "-c", "sha256", "--mpheader", "1",
                                  "--securitylevel", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Encryption and key wrapping use the development constants: said and warned once.
  EXPECT_EQ(r.err, "go encrypt.\n" + development_warning(kConstants));
  EXPECT_EQ(r.out.find("Device constants: "), r.out.rfind("Device constants: "));
  EXPECT_NE(r.out.find("Device constants: " + kConstants + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"AESKeySetting.json", "Out.json", "app.bin", "app_MP.bin", "mp.ini"}));

  // Encrypted region: CBC over E under CMAC(OCEK, OEMCONST), computed with OpenSSL.
  const dev_constants dc = read_dev_constants();
  const bytes img = read_file(d / "app.bin");
  ASSERT_EQ(img.size(), 1024u + 6004u);
  EXPECT_EQ(slice(img, kRegionOffset, 4096),
            ref_cbc_e(ref_cmac_e(kOcek, dc.oemconst), bytes(16, 0), slice(in, kRegionOffset, 4096)));
  EXPECT_EQ(slice(img, kRegionOffset + 4096, 6002 + 1024 - kRegionOffset - 4096),
            slice(in, kRegionOffset + 4096, 6002 + 1024 - kRegionOffset - 4096));
  EXPECT_EQ(hdrforge::get_le32(img.data() + 36), 4096u);

  // Signatures and key fields.
  EXPECT_TRUE(openssl_pss_verify(key, slice(img, 1024, 6004), slice(img, 480, 256)));
  EXPECT_TRUE(openssl_pss_verify(key, slice(img, 0, 736), slice(img, 752, 256)));
  EXPECT_EQ(slice(img, 112, 256), openssl_modulus(key));

  // MP file: 512-byte header, then the final image.
  const bytes mp = read_file(d / "app_MP.bin");
  ASSERT_EQ(mp.size(), 512u + img.size());
  EXPECT_EQ(slice(mp, 512, img.size()), img);
  EXPECT_EQ(hdrforge::get_le16(mp.data() + 3), 0x0300);
  EXPECT_EQ(hdrforge::get_le32(mp.data() + 50), img.size());

  // Key summary.
  const std::string sha = hex(openssl_sha256(slice(img, 112, 260)));
  EXPECT_EQ(read_text(d / "Out.json"), "{\n\t\"OCEK\":\t\"" + hex(ref_e(dc.vtxconst, kOcek)) + "\",\n\t\"PASSWORD\":\t\"" +
                                           hex(ref_e(dc.vtxconst, kPassword)) + "\",\n\t\"RsaKeySha\":\t\"" + sha +
                                           "\",\n\t\"SecurityLevel\":\t\"2\"\n}");
  const size_t success =
      r.out.find("Image has been successfully encrypted, image_name:app.bin, enc_key_type:ENC_KEY_OCEK_WITH_OEMCONST\n");
  ASSERT_NE(success, std::string::npos);
  EXPECT_GT(success, r.out.find("Generating SHA256...")) << "said once the image is written";
  EXPECT_NE(r.out.find("MP header appending OK!\n"), std::string::npos);

  // Key material never reaches the output.
  for (const bytes& secret : {dc.scek, dc.vtxconst, dc.oemconst, dc.deck_wrap_iv, kOcek, kPassword}) {
    EXPECT_FALSE(contains_any_case(r.out + r.err, secret));
  }
}

TEST(HdrforgePipeline, EncryptionMaskAndOnlyMpHeader) {
  scratch_dir d;
  const bytes in = encrypted_code_image(3);
  write_file(d / "app.bin", in);
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  write_text(d / "mp.ini", kMpIni);

  // mpheader 2: the image stage is skipped, the MP stage runs on the file itself.
  run_result r = run_hdrforge(d, {"-p", "app.bin", "-m", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(d / "app.bin"), in);
  EXPECT_EQ(slice(read_file(d / "app_MP.bin"), 512, in.size()), in);

  // encryptmask 1: only the header update runs, the payload stays plain.
  r = run_hdrforge(d, {"-p", "app.bin", "-e", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slice(read_file(d / "app.bin"), 1024, 6002), slice(in, 1024, 6002));
}

TEST(HdrforgePipeline, BadAesKeyFileSkipsTheKeySummary) {
  scratch_dir d;
  write_file(d / "app.bin", encrypted_code_image(2));
  write_text(d / "AESKeySetting.json",
             "{\"OCEK\":\"3a1f5c7e9b2d4f60718293a4b5c6d7e8\",\"PASSWORD\":\"000a5f3c2b1d4e6f8a9b0c1d2e3f405\"}");
  run_result r = run_hdrforge(d, {"-p", "app.bin", "-s", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("AES key len error\n"), std::string::npos);
  EXPECT_NE(r.out.find("enc_key_type:ENC_KEY_OCEK\n"), std::string::npos) << "slots read before the error stay";
  EXPECT_EQ(r.err, "go encrypt.\nKey summary skipped: a member of the AES key file AESKeySetting.json is not a text "
                   "of 32 characters.\n");
  EXPECT_FALSE(file_exists(d / "Out.json"));
}

// A key file that is not valid JSON (text after the object) loads nothing; when a key
// summary was asked for, the skip is reported on standard error and the run succeeds.
TEST(HdrforgePipeline, InvalidKeyFileSaysWhyTheKeySummaryIsSkipped) {
  scratch_dir d;
  write_text(d / "keys.json", std::string(kAesKeyFile) + "xyz");
  run_result r = run_hdrforge(d, {"-s", "2", "-a", "keys.json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Key summary skipped: the AES key file keys.json is not valid JSON.\n");
  EXPECT_FALSE(file_exists(d / "Out.json"));
  // Without a security level no summary was asked for: nothing to say.
  r = run_hdrforge(d, {"-a", "keys.json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Trailing white space is fine.
  write_text(d / "keys.json", std::string(kAesKeyFile) + " \r\n\t\n");
  r = run_hdrforge(d, {"-s", "2", "-a", "keys.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(d / "Out.json"));
}

// Which constants file a run used, and the development warning, appear exactly in the
// runs that use the constants.
TEST(HdrforgePipeline, RunsThatUseTheDeviceConstantsNameTheirFile) {
  scratch_dir d;
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  write_file(d / "ocek2.bin", encrypted_code_image(2));
  write_file(d / "ocek3.bin", encrypted_code_image(3));
  write_file(d / "data.bin", bytes(100, 1));
  write_text(d / "production.json",
             "{\"SCEK\":\"0f1e2d3c4b5a69788796a5b4c3d2e1f0\",\"VTXCONST\":\"1f1e2d3c4b5a69788796a5b4c3d2e1f0\","
             "\"OEMCONST\":\"2f1e2d3c4b5a69788796a5b4c3d2e1f0\",\"deck_wrap_iv\":\"3f1e2d3c4b5a697887969900\"}");
  struct constants_run {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;  // the constants file named, empty: none
    bool warning;
  };
  const std::string production = d / "production.json";
  const constants_run runs[] = {
      {"data image", {"-p", "data.bin", "-t", "app_data1"}, {}, "", false},
      {"key type 2 only", {"-p", "ocek2.bin"}, {}, "", false},
      {"key type 3", {"-p", "ocek3.bin"}, {}, kConstants, true},
      {"key summary", {"-s", "1", "-o", "k.json"}, {}, kConstants, true},
      {"key type 3 with production constants", {"-p", "ocek3.bin"}, {"HDRFORGE_DEVICE_CONSTANTS=" + production},
       production, false},
      {"key summary with production constants", {"-s", "1", "-o", "k.json"},
       {"HDRFORGE_DEVICE_CONSTANTS=" + production}, production, false},
  };
  for (const constants_run& c : runs) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kBin);
    run_result r = run(args, d.path(), c.env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t named = r.out.find("Device constants: ");
    if (c.file.empty()) {
      EXPECT_EQ(named, std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("Device constants: " + c.file + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(named, r.out.rfind("Device constants: ")) << "once per run";
    }
    EXPECT_EQ(r.err.find("DEVELOPMENT") != std::string::npos, c.warning) << r.err;
    if (c.warning) {
      EXPECT_NE(r.err.find(development_warning(c.file)), std::string::npos);
    }
  }
}

TEST(HdrforgePipeline, FailedHeaderUpdateLeavesThePlainImage) {
  scratch_dir d;
  const bytes in = encrypted_code_image(2);
  write_file(d / "app.bin", in);
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  run_result r = run_hdrforge(d, {"-p", "app.bin", "-r", key_path("rsa3072")});
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.out.find("successfully encrypted"), std::string::npos) << "nothing was encrypted on disk";
  EXPECT_EQ(r.err, "go encrypt.\nupdate_kesto2_code_image_header error.\n");
  EXPECT_EQ(read_file(d / "app.bin"), in) << "not left encrypted but unsigned";
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"AESKeySetting.json", "app.bin"}));

  // The final write fails: no success either.
  r = run_hdrforge(d, {"-p", "app.bin"}, 4096);
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.out.find("successfully encrypted"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "go encrypt.\nWrite app.bin error.\nupdate_kesto2_code_image_header error.\n");
  EXPECT_EQ(read_file(d / "app.bin"), in);
}

// A 3-byte file whose flags ask for encryption: its region (all header fields zero)
// starts inside the header area and is refused before anything is claimed.
TEST(HdrforgePipeline, TinyImageAskingForEncryptionIsRefused) {
  scratch_dir d;
  const bytes in = {0x00, 0x00, 0x22};  // flags 0x0022: encrypted, key type 2
  write_file(d / "app.bin", in);
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  run_result r = run_hdrforge(d, {"-p", "app.bin"});
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.out.find("successfully encrypted"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "go encrypt.\nError, encryption region (region_addr 0x01000000, flash_addr 0x01000000) starts inside the "
            "1024-byte header area.\nencrypt_image_payload error.\n");
  EXPECT_EQ(read_file(d / "app.bin"), in);
}

// A code image whose flags ask for no encryption: "Plain text image." is not a failure,
// the header update still runs on the unchanged payload.
TEST(HdrforgePipeline, PlainTextCodeImageStillGetsItsHeaderUpdate) {
  scratch_dir d;
  const bytes in = code_image(301);  // flags 0xFFF0: bits 0, 1 and 3 clear
  write_file(d / "app.bin", in);
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  run_result r = run_hdrforge(d, {"-p", "app.bin", "-c", "sha256"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "go encrypt.\n");
  EXPECT_EQ(r.out.rfind("Plain text image.\nGenerating SHA256...\n", 0), 0u) << r.out;
  const bytes img = read_file(d / "app.bin");
  ASSERT_EQ(img.size(), 1024u + 304u);
  EXPECT_EQ(slice(img, 1024, 301), slice(in, 1024, 301));
  EXPECT_EQ(hdrforge::get_le32(img.data() + 8), 304u);
  bytes covered = slice(img, 12, 360), mid = slice(img, 404, 348), tail = slice(img, 1008, img.size() - 1008);
  covered.insert(covered.end(), mid.begin(), mid.end());
  covered.insert(covered.end(), tail.begin(), tail.end());
  EXPECT_EQ(slice(img, 372, 32), openssl_sha256(covered));
}

// Encryption that would grow the image to 8 MiB is refused like every image of 8 MiB:
// the run ends in the encryption stage and the image is left as it was.
TEST(HdrforgePipeline, EncryptionGrowingTheImageToEightMiBIsRefused) {
  scratch_dir d;
  bytes in = encrypted_code_image(2);
  const uint32_t flash = 0x00001000;  // the region's end stays below bit 24
  hdrforge::put_le32(in.data() + 32, flash + static_cast<uint32_t>(hdrforge::IMAGE_BUFFER_SIZE) - 16);
  hdrforge::put_le32(in.data() + 36, 16);
  hdrforge::put_le32(in.data() + 40, flash);
  write_file(d / "app.bin", in);
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  run_result r = run_hdrforge(d, {"-p", "app.bin"});
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.err,
            "go encrypt.\nError, encryption region (region_addr 0x01800FF0, region_len 16) lies outside the image "
            "buffer (flash_addr 0x01001000, the image must stay below 8M bytes).\nencrypt_image_payload error.\n");
  EXPECT_EQ(r.out.find("successfully encrypted"), std::string::npos);
  EXPECT_EQ(read_file(d / "app.bin"), in);
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"AESKeySetting.json", "app.bin"}));
}

TEST(HdrforgePipeline, SecurityLevelFourAndDigestBeforeLevelError) {
  scratch_dir d;
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  run_result r = run_hdrforge(d, {"-s", "4"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "rsakey is empty.\n" + development_warning(kConstants));
  const std::string summary = read_text(d / "Out.json");
  EXPECT_NE(summary.find("\"SecurityLevel\":\t\"4\""), std::string::npos);
  EXPECT_EQ(summary.find("RsaKeySha"), std::string::npos);

  // Level 5 with a key: the digest report comes first, then the level error.
  r = run_hdrforge(d, {"-s", "5", "-r", key_path("rsa2048"), "-o", "level5.json"});
  EXPECT_EQ(r.status, 246);
  EXPECT_EQ(r.err, "securitylevel error.\n");
  EXPECT_NE(r.out.find("Hash Result (Hexadecimal):"), std::string::npos);
  EXPECT_FALSE(file_exists(d / "level5.json"));

  // A 3072-bit key gives no digest member.
  r = run_hdrforge(d, {"-s", "1", "-r", key_path("rsa3072"), "-o", "k3072.json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(d / "k3072.json").find("RsaKeySha"), std::string::npos);

  // Without the AES key file the key-summary stage does not run at all.
  r = run_hdrforge(d, {"-s", "9", "-a", "absent.json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

struct pipeline_status_case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string err;
  const char* out_tail;  // end of standard output, nullptr: not checked
};

class HdrforgePipelineStatus : public ::testing::TestWithParam<pipeline_status_case> {};

// Failures of the later stages: the exit status, the messages, and no output file; every
// input stays as it was.
TEST_P(HdrforgePipelineStatus, ReachesItsStatus) {
  scratch_dir d;
  const bytes deck = encrypted_code_image(4), rf = encrypted_code_image(2), ocek3 = encrypted_code_image(3);
  write_file(d / "deck.bin", deck);
  write_file(d / "rf.bin", rf);
  write_file(d / "ocek3.bin", ocek3);
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), kBin);
  run_result r = run(args, d.path(), GetParam().env);
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  EXPECT_EQ(r.err, GetParam().err);
  if (GetParam().out_tail) {
    const std::string tail = GetParam().out_tail;
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  }
  EXPECT_EQ(read_file(d / "deck.bin"), deck);
  EXPECT_EQ(read_file(d / "rf.bin"), rf);
  EXPECT_EQ(read_file(d / "ocek3.bin"), ocek3);
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"AESKeySetting.json", "deck.bin", "ocek3.bin", "rf.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HdrforgePipelineStatus,
    ::testing::Values(
        pipeline_status_case{"EncryptWithoutDeck", {"-p", "deck.bin"}, {}, 254,
                             "go encrypt.\nno DECK in jason file.\nencrypt_image_payload error.\n", nullptr},
        pipeline_status_case{"EncryptRfTestImage", {"-p", "rf.bin", "-t", "mp_rf_test"}, {}, 254,
                             "go encrypt.\nencrypt_image_payload error.\n",
                             "Error, image is not support encryption, stopped.\n"},
        pipeline_status_case{"EncryptWithoutDeviceConstants", {"-p", "ocek3.bin"},
                             {"HDRFORGE_DEVICE_CONSTANTS=/nonexistent/constants.json"}, 254,
                             "go encrypt.\nError, device constants unavailable: cannot read the device constants file "
                             "/nonexistent/constants.json (set HDRFORGE_DEVICE_CONSTANTS to the constants file).\n"
                             "encrypt_image_payload error.\n",
                             nullptr},
        pipeline_status_case{"MpHeaderWithoutIni", {"-p", "rf.bin", "-m", "2"}, {}, 250, "AppendMpHeader error.\n",
                             "File mp.ini is not found, mp header appending stopped!\n"},
        pipeline_status_case{"KeySummaryUnwritable", {"-s", "1", "-o", "missing/Out.json"}, {}, 249,
                             "rsakey is empty.\n" + development_warning(kConstants) + "createjsonfile error.\n", nullptr},
        pipeline_status_case{"KeySummaryWithoutDeviceConstants", {"-s", "1"},
                             {"HDRFORGE_DEVICE_CONSTANTS=/nonexistent/constants.json"}, 249,
                             "rsakey is empty.\nError, device constants unavailable: cannot read the device constants "
                             "file /nonexistent/constants.json (set HDRFORGE_DEVICE_CONSTANTS to the constants file).\n"
                             "createjsonfile error.\n",
                             nullptr},
        pipeline_status_case{"SecurityLevelFive", {"-s", "5"}, {}, 246, "rsakey is empty.\nsecuritylevel error.\n", nullptr},
        pipeline_status_case{"SecurityLevelMinusTwo", {"-s", "-2"}, {}, 246, "rsakey is empty.\nsecuritylevel error.\n",
                             nullptr}),
    [](const ::testing::TestParamInfo<pipeline_status_case>& i) { return std::string(i.param.name); });

// The install rule: the program in bin, the development constants as a sample under
// share/hdrforge (not beside the program, so an installed hdrforge never picks them up
// by itself).
TEST(HdrforgeCli, InstalledProgramRuns) {
  scratch_dir prefix;
  run_result inst = run({KIT_CMAKE_COMMAND, "--install", KIT_BINARY_DIR, "--prefix", prefix.path(), "--component",
                         "hdrforge"},
                        prefix.path());
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  const std::string bin = prefix / "bin/hdrforge";
  const std::string sample = prefix / "share/hdrforge/hdrforge-device-constants.development.json";
  ASSERT_TRUE(file_exists(bin));
  EXPECT_EQ(read_file(sample), read_file(dev_constants_path()));
  EXPECT_FALSE(file_exists(prefix / "bin/hdrforge-device-constants.json"));

  scratch_dir d;
  run_result r = run({bin, "--help"}, d.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, expected_usage(bin));

  // Without constants beside it, a run that needs them says so; given the sample, it warns.
  write_text(d / "AESKeySetting.json", kAesKeyFile);
  r = run({bin, "-s", "1"}, d.path());
  EXPECT_EQ(r.status, 249);
  EXPECT_NE(r.err.find("Error, device constants unavailable: cannot read the device constants file " + prefix.path() +
                       "/bin/hdrforge-device-constants.json"),
            std::string::npos)
      << r.err;
  r = run({bin, "-s", "1"}, d.path(), {"HDRFORGE_DEVICE_CONSTANTS=" + sample});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "rsakey is empty.\n" + development_warning(sample));
}
