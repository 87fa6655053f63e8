// hdrforge run as a process: exit statuses (as the shell sees them), messages, the
// stages of the dispatch and their output files.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

run_result run_hdrforge(const scratch_dir& d, std::vector<std::string> args, long file_size_limit = 0) {
  args.insert(args.begin(), kBin);
  return run(args, d.path(), {}, file_size_limit);
}

std::string usage() {
  return "usage: " + kBin +
         " [options] ... \n"
         "options:\n"
         "  -a, --aeskey           AES Key file path (string [=AESKeySetting.json])\n"
         "  -r, --rsakey           RSA Key file path (string [=])\n"
         "  -c, --checktype        check type:one of crc, sha256 (string [=crc])\n"
         "  -p, --binpath          bin file path (string [=])\n"
         "  -t, --bintype          bin file type.one of oem_cfg, app_data1, app_data2, app_data3, app_data4, "
         "app_data5, app_data6, rom_patch, app_code, secure_boot, ota_header,mp_rf_test (string [=app_code])\n"
         "  -o, --outkeypath       encrypted AES key file path (string [=Out.json])\n"
         "  -m, --mpheader         1:add mpheader;2:only add mpheader; 0:not add, default: 0 (int [=0])\n"
         "  -i, --mpinipath        mp.ini file path (string [=])\n"
         "  -e, --encryptmask      1:mask aes encrypt; 0:do encrypt, default: 0 (bool [=0])\n"
         "  -s, --securitylevel    level: 0-3, default: -1 (int [=-1])\n"
         "  -?, --help             print this message\n";
}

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
