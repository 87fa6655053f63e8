// MP header of hdrforge: the 512-byte TLV header from mp.ini and the image's own fields.
// The written header is decoded element by element here.
#include <gtest/gtest.h>

#include <map>

#include "hf_test_util.h"
#include "image_file.h"
#include "image_header.h"
#include "mp_header.h"

using namespace hdrforge;
using namespace hftest;

namespace {

struct element {
  uint16_t type;
  bytes value;
  bool operator==(const element& o) const { return type == o.type && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const element& e) { return os << "{0x" << std::hex << e.type << ": " << hex(e.value) << "}"; }

// Elements from offset `from` up to the first zero type; `end` is where they stopped.
std::vector<element> decode(const bytes& mp, size_t from, size_t* end = nullptr) {
  std::vector<element> out;
  size_t p = from;
  while (p + 3 <= 512 && get_le16(mp.data() + p) != 0) {
    element e{get_le16(mp.data() + p), slice(mp, p + 3, mp[p + 2])};
    p += 3 + mp[p + 2];
    out.push_back(e);
  }
  if (end) *end = p;
  return out;
}

bytes le(uint32_t v, size_t n) {
  bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A code image header area with the fields the MP header reads, then a payload.
bytes image(uint32_t img_ver, uint32_t flash_addr, size_t payload = 300) {
  bytes img(HDR_AREA_SIZE, 0xFF);
  img[HDR_SECURE_VER] = 7;
  put_le16(img.data() + HDR_IMG_ID, 0x2793);
  put_le32(img.data() + HDR_IMG_VER, img_ver);
  put_le32(img.data() + HDR_FLASH_ADDR, flash_addr);
  for (size_t i = 0; i < payload; ++i) img.push_back(static_cast<uint8_t>(i));
  return img;
}

const char* const kIni =
    "[MandatoryInfo]\n"
    "BinID=ID_APP\n"
    "Version=1.2.3.4\n"
    "PartNumber=ZM7402-TEST\n"
    "[OptionalInfo]\n"
    "DependOnDspSys=2.0.1.0\n"
    "DependOnConfig=1.0.3.0\n"
    "DependOnApp=1.2.3\n"
    "Comment=hello\n"
    "Author=kit\n"
    "Date=2026-01-15\n"
    "Revision=1FF\n";

struct mp_run {
  int rc;
  captured out;
  bytes written;  // the _MP.bin file, empty when absent
};

mp_run append(const scratch_dir& d, const bytes& img, const std::string& ini_text, const std::string& name = "app.bin",
              std::string ini_option = "") {
  write_file(d / name, img);
  if (!ini_text.empty()) write_text(d / "mp.ini", ini_text);
  if (ini_option.empty()) ini_option = d / "mp.ini";
  mp_run r;
  r.out = capture([&] { r.rc = AppendMpHeader(d / name, ini_option); });
  const std::string out_path = path_replace_extension(d / name, "_MP.bin");
  if (file_exists(out_path)) r.written = read_file(out_path);
  EXPECT_EQ(read_file(d / name), img) << "the image is never changed";
  return r;
}

}  // namespace

TEST(HdrforgeMpHeader, CodeImageWithEveryElement) {
  scratch_dir d;
  const bytes img = image(0xFFFFFFFF, 0x01801000);
  mp_run r = append(d, img, kIni);
  ASSERT_EQ(r.rc, 0) << r.out.out << r.out.err;
  EXPECT_EQ(r.out.out, "MP header appending start...\n" + (d / "mp.ini") + "\nMP header appending OK!\n");
  ASSERT_EQ(r.written.size(), 512 + img.size());
  EXPECT_EQ(slice(r.written, 512, img.size()), img);
  const bytes mp = slice(r.written, 0, 512);

  // Mandatory elements at their fixed offsets.
  bytes part(32, 0xFF);
  const bytes part_text = text("ZM7402-TEST");
  std::copy(part_text.begin(), part_text.end(), part.begin());
  part[11] = 0;
  EXPECT_EQ(decode(mp, 0), (std::vector<element>{{1, le(0x0300, 2)},
                                                 {2, le(0x20003021, 4)},
                                                 {3, part},
                                                 {4, le(static_cast<uint32_t>(img.size()), 4)},
                                                 {0x20, bytes{0x00, 0x01, 0x01, 0x30, 0x00, 0x00, 0x00, 0x05, 0x02,
                                                              0x10, 0x00, 0x00}},
                                                 {0x50, text("hello")},
                                                 {0x51, text("kit")},
                                                 {0x52, text("2026-01-15")},
                                                 {0xFE, bytes{0xFF}},
                                                 {0x11, bytes{1}},
                                                 {0x12, le(0x2793, 2)},
                                                 {0x13, le(0x00801000, 4)},
                                                 {0x14, le(static_cast<uint32_t>(img.size()), 4)},
                                                 {0x15, bytes{7}},
                                                 {0x16, le(0x20003021, 4)},
                                                 {0x22, bytes{2}}}));
  size_t end = 0;
  decode(mp, 54, &end);
  EXPECT_EQ(slice(mp, end, 512 - end), bytes(512 - end, 0)) << "zero after the last element";
}

// "Revision" keeps the low 8 bits of the hexadecimal number, however many digits it has
// (a 64-bit conversion would saturate to 0xFF beyond 16 digits).
TEST(HdrforgeMpHeader, RevisionKeepsTheLowEightBitsOfAnyLength) {
  struct revision_case {
    const char* text;
    uint8_t value;
  };
  const revision_case cases[] = {
      {"1FF", 0xFF},
      {"1111111111111111111111111111111", 0x11},  // 31 ones
      {"123456789ABCDEF0123", 0x23},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFF00", 0x00},
      {"10000000000000000000000000000a5", 0xA5},
      {"ab", 0xAB},
      {"0x1a", 0x1A},
      {"0X1A", 0x1A},
      {"  \t7", 0x07},
      {"+10", 0x10},
      {"-1", 0xFF},
      {"-10000000000000000000000000001", 0xFF},
      {"12zz34", 0x12},
      {"zz", 0x00},
      {"0x", 0x00},
      {"0xg", 0x00},
  };
  for (const revision_case& c : cases) EXPECT_EQ(mp_revision_value(c.text), c.value) << c.text;

  scratch_dir d;
  std::string ini = kIni;
  ini.replace(ini.find("Revision=1FF"), 12, "Revision=1111111111111111111111111111111");
  mp_run r = append(d, image(0x01020304, 0xFFFFFFFF), ini);
  ASSERT_EQ(r.rc, 0) << r.out.out;
  bool found = false;
  for (const element& e : decode(slice(r.written, 0, 512), 54)) {
    if (e.type != 0xFE) continue;
    found = true;
    EXPECT_EQ(e.value, bytes{0x11});
  }
  EXPECT_TRUE(found);
}

TEST(HdrforgeMpHeader, BuiltConfigurationImageTakesTheIniVersionAndHasNoFlashAddress) {
  scratch_dir d;
  write_file(d / "cfg.bin", bytes(20, 0x42));
  ASSERT_EQ(append_kesto2_code_img_hdr_ini(d / "cfg.bin", "", IMG_OEM_CFG, CHECK_CRC, ""), 0);
  const bytes img = read_file(d / "cfg.tmp");
  mp_run r = append(d, img, "[MandatoryInfo]\nBinID=ID_CONFIG\nVersion=9.8.7.6\nVerver=1\nPartNumber=P\n", "cfg.tmp");
  ASSERT_EQ(r.rc, 0) << r.out.out;
  EXPECT_EQ(r.out.out, "MP header appending start...\n" + (d / "mp.ini") +
                           "\nNo BinDependence...\nNo Comment...\nNo Author...\nNo Date...\nNo Revision...\n"
                           "MP header appending OK!\n");
  const bytes mp = slice(r.written, 0, 512);
  EXPECT_EQ(slice(mp, 8, 4), (bytes{9, 8, 7, 6}));
  EXPECT_EQ(decode(mp, 54), (std::vector<element>{{0x11, bytes{1}},
                                                  {0x12, le(0x278E, 2)},
                                                  {0x14, le(1044, 4)},
                                                  {0x15, bytes{0}},
                                                  {0x16, bytes{9, 8, 7, 6}},
                                                  {0x22, bytes{1}}}));
}

TEST(HdrforgeMpHeader, ImageVersionWinsOverTheIni) {
  scratch_dir d;
  mp_run r = append(d, image(0x11223344, 0xFFFFFFFF), "[MandatoryInfo]\nBinID=ID_PATCH\nPartNumber=P\n");
  ASSERT_EQ(r.rc, 0) << r.out.out;
  EXPECT_EQ(slice(r.written, 8, 4), le(0x11223344, 4));
}

TEST(HdrforgeMpHeader, EveryBinIdName) {
  const std::map<std::string, int> table = {
      {"ID_CONFIG", 0x0100},       {"ID_PATCH", 0x0200},         {"ID_APP", 0x0300},
      {"ID_APP_DATA", 0x0400},     {"ID_APP_DATA_TONE", 0x0401}, {"ID_APP_DATA_VP", 0x0402},
      {"ID_APP_DSP_PARAM", 0x0410}, {"ID_DSP_SYS", 0x0500},      {"ID_DSP_PATCH", 0x0601},
      {"ID_DSP_SCENARIO1", 0x0602}, {"ID_SECURE_BOOTLOADER", 0x0700}, {"ID_OTA_HEADER", 0x0800},
      {"ID_APP_DATA1", 0x0901},    {"ID_APP_DATA2", 0x0902},     {"ID_APP_DATA3", 0x0903},
      {"ID_APP_DATA4", 0x0904},    {"ID_APP_DATA5", 0x0905},     {"ID_APP_DATA6", 0x0906},
      {"ID_MP_RF_TEST", 0x0201},   {"ID_DSP_SCENARIO2", 0x0603}};
  for (const auto& [name, code] : table) EXPECT_EQ(mp_bin_id_from_name(name), code) << name;
  EXPECT_EQ(mp_bin_id_from_name("id_app"), -1);
  EXPECT_EQ(mp_bin_id_from_name("ID_APP "), -1);
}

struct failure_case {
  const char* name;
  std::string ini;  // empty: no mp.ini at all
  const char* last_line;
};

class HdrforgeMpHeaderFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(HdrforgeMpHeaderFailure, WritesNothing) {
  scratch_dir d;
  mp_run r = append(d, image(0xFFFFFFFF, 0x01801000), GetParam().ini);
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.written.empty());
  const std::string& o = r.out.out;
  ASSERT_GE(o.size(), std::string(GetParam().last_line).size());
  EXPECT_EQ(o.substr(o.size() - std::string(GetParam().last_line).size()), GetParam().last_line) << o;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HdrforgeMpHeaderFailure,
    ::testing::Values(
        failure_case{"NoIni", "", "File mp.ini is not found, mp header appending stopped!\n"},
        failure_case{"LowerCaseBinId", "[MandatoryInfo]\nBinID=id_app\nVersion=1.2.3.4\nPartNumber=P\n",
                     "Get BinID error, mp header appending stopped!\n"},
        failure_case{"NoBinId", "[MandatoryInfo]\nVersion=1.2.3.4\nPartNumber=P\n",
                     "Get BinID error, mp header appending stopped!\n"},
        failure_case{"ThreePartVersion", "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3\nPartNumber=P\n",
                     "Get Version error, mp header appending stopped!\n"},
        failure_case{"NoVersion", "[MandatoryInfo]\nBinID=ID_APP\nPartNumber=P\n",
                     "Get Version error, mp header appending stopped!\n"},
        failure_case{"NoPartNumber", "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3.4\n",
                     "Get PartNumber error, mp header appending stopped!\n"},
        failure_case{"PartNumber32", "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3.4\nPartNumber=0123456789abcdef0123456789abcdef\n",
                     "Get PartNumber error, mp header appending stopped!\n"},
        failure_case{"TextsTooBig",
                     "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3.4\nPartNumber=P\n[OptionalInfo]\nComment=" +
                         std::string(200, 'c') + "\nAuthor=" + std::string(200, 'a') + "\nDate=" + std::string(200, 'd') + "\n",
                     "MP information is too big to fill in the 512 bytes MP header, appending stopped!\n"}),
    [](const ::testing::TestParamInfo<failure_case>& i) { return std::string(i.param.name); });

// The optional elements may take exactly 458 bytes; one byte more is refused.
TEST(HdrforgeMpHeader, OptionalElementsFillExactly458Bytes) {
  // Without flash address and dependencies the fixed optional elements take 31 bytes;
  // three texts of 255 + 160 + n bytes take 9 + 415 + n more.
  for (size_t date_len : {3u, 4u}) {
    scratch_dir d;
    const std::string ini = "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3.4\nPartNumber=P\n[OptionalInfo]\nComment=" +
                            std::string(300, 'c') + "\nAuthor=" + std::string(160, 'a') +
                            "\nDate=" + std::string(date_len, 'd') + "\n";
    mp_run r = append(d, image(0xFFFFFFFF, 0xFFFFFFFF), ini);
    if (date_len == 3) {
      ASSERT_EQ(r.rc, 0) << r.out.out;
      size_t end = 0;
      const std::vector<element> els = decode(slice(r.written, 0, 512), 54, &end);
      EXPECT_EQ(end, 512u);
      EXPECT_EQ(els.front().value, text(std::string(255, 'c'))) << "comments are cut to 255 characters";
    } else {
      EXPECT_NE(r.rc, 0);
      EXPECT_TRUE(r.written.empty());
    }
  }
}

TEST(HdrforgeMpHeader, DependencyEntries) {
  scratch_dir d;
  mp_run r = append(d, image(0xFFFFFFFF, 0xFFFFFFFF),
                    "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3.4\nVerver=1\nPartNumber=P\n[OptionalInfo]\n"
                    "DependOnDspScenario2=3.3.3.3\ndependonpatch = 1.2.3.4\nDependOnApp=Read BinDependence Error!\n"
                    "DependOnAppData=\nDependOnAppDataTone=1.2.3.4.5\n");
  ASSERT_EQ(r.rc, 0) << r.out.out;
  const std::vector<element> els = decode(slice(r.written, 0, 512), 54);
  ASSERT_FALSE(els.empty());
  // Always the packed form (even with Verver 1), in the fixed key order.
  EXPECT_EQ(els[0], (element{0x20, bytes{0x00, 0x02, 0x21, 0x30, 0x00, 0x20, 0x03, 0x06, 0x33, 0x30, 0x00, 0x18}}));
  EXPECT_EQ(r.out.out.find("No BinDependence"), std::string::npos);

  mp_run none = append(d, image(0xFFFFFFFF, 0xFFFFFFFF),
                       "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3.4\nPartNumber=P\n[OptionalInfo]\nDependOnApp=1.2.3\n");
  ASSERT_EQ(none.rc, 0);
  EXPECT_NE(none.out.out.find("No BinDependence...\n"), std::string::npos);
  EXPECT_EQ(decode(slice(none.written, 0, 512), 54).front().type, 0x11);
}

TEST(HdrforgeMpHeader, IniPathIsTheFirstWordOfTheOption) {
  scratch_dir d;
  write_text(d / "one.ini", "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3.4\nPartNumber=P\n");
  mp_run r = append(d, image(0xFFFFFFFF, 0xFFFFFFFF), "", "app.bin", "  " + (d / "one.ini") + " two words");
  EXPECT_EQ(r.rc, 0) << r.out.out;
  EXPECT_EQ(r.out.out.rfind("MP header appending start...\n" + (d / "one.ini") + "\n", 0), 0u);

  mp_run missing = append(d, image(0xFFFFFFFF, 0xFFFFFFFF), "", "app.bin", (d / "my") + " settings.ini");
  EXPECT_NE(missing.rc, 0);
  EXPECT_NE(missing.out.out.find("File mp.ini is not found"), std::string::npos);
}

TEST(HdrforgeMpHeader, OutputNamesAndImageErrors) {
  scratch_dir d;
  write_text(d / "mp.ini", "[MandatoryInfo]\nBinID=ID_APP\nVersion=1.2.3.4\nPartNumber=P\n");
  write_file(d / "fw", image(0xFFFFFFFF, 0xFFFFFFFF));
  int rc = 0;
  captured out = capture([&] { rc = AppendMpHeader(d.path() + "/fw", d / "mp.ini"); });
  // The scratch folder name has no "." only when the system's temporary folder has none.
  if (d.path().find('.') == std::string::npos) {
    EXPECT_NE(rc, 0);
    EXPECT_EQ(out.err, "Get MP source file error, check file name please.\n");
    EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"fw", "mp.ini"}));
  }

  out = capture([&] { rc = AppendMpHeader(d / "absent.bin", d / "mp.ini"); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.err, "Open " + (d / "absent.bin") + " fails.\nOpen " + (d / "absent.bin") + " error.\n");

  write_file(d / "big.bin", bytes(IMAGE_BUFFER_SIZE - 512, 0xFF));
  out = capture([&] { rc = AppendMpHeader(d / "big.bin", d / "mp.ini"); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.err, "Error, image file is larger than 8M bytes.\n");
  EXPECT_FALSE(file_exists(d / "big_MP.bin"));

  write_file(d / "fit.bin", bytes(IMAGE_BUFFER_SIZE - 513, 0xFF));
  out = capture([&] { rc = AppendMpHeader(d / "fit.bin", d / "mp.ini"); });
  EXPECT_EQ(rc, 0) << out.out;
  EXPECT_EQ(read_file(d / "fit_MP.bin").size(), IMAGE_BUFFER_SIZE - 1);
}
