// Header area of hdrforge: header build, header update, CRC16 and SHA-256 checksums and
// the version-text rule. Checksums are recomputed here independently (a bitwise CRC and
// OpenSSL's SHA-256) over the byte ranges of the header-area layout.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "hf_test_util.h"
#include "image_file.h"
#include "image_header.h"
#include "ini_file.h"

using namespace hdrforge;
using namespace hftest;

namespace {

// CRC-16/ARC bit by bit (reflected 0x8005, init 0, no final inversion).
uint16_t ref_crc16(uint16_t crc, const uint8_t* p, size_t n) {
  // Each byte is XORed into the low end of the register and then shifted out one bit at a time.
  // The register is XORed with 0xA001 whenever a 1 falls off. Passing an earlier result as crc
  // continues the CRC over another range.
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// The image CRC: bytes 12..751, then 1008..end.
uint16_t ref_image_crc(const bytes& img) {
  // 740 bytes from offset 12 end at 751, so the second call, which starts at 1008, skips
  // 752..1007. The checksum tests show that this gap is the header signature.
  uint16_t c = ref_crc16(0, img.data() + 12, 740);
  return ref_crc16(c, img.data() + 1008, img.size() - 1008);
}

// The hash input is 12..371, 404..751 and 1008 to the end, joined with the gaps removed rather
// than zero-filled. It leaves out bytes 0..11, the 32-byte digest field at 372 and the header
// signature.
bytes ref_image_sha(const bytes& img) {
  bytes covered = slice(img, 12, 360);
  bytes mid = slice(img, 404, 348);
  bytes tail = slice(img, 1008, img.size() - 1008);
  covered.insert(covered.end(), mid.begin(), mid.end());
  covered.insert(covered.end(), tail.begin(), tail.end());
  return openssl_sha256(covered);
}

// Little-endian readers at a byte offset. Neither checks bounds, so off plus the width must stay
// inside b.
uint32_t le32(const bytes& b, size_t off) { return get_le32(b.data() + off); }
uint16_t le16(const bytes& b, size_t off) { return get_le16(b.data() + off); }

// True when b[off, off+len) is all v; len 0 gives true. No bounds check.
bool all_equal(const bytes& b, size_t off, size_t len, uint8_t v) {
  for (size_t i = off; i < off + len; ++i)
    if (b[i] != v) return false;
  return true;
}

bytes pattern(size_t n, uint8_t seed = 1) {
  bytes b(n);
  // i*7 alone repeats every 256 bytes. Adding i>>8 shifts each following 256-byte block by one, so
  // neighbouring blocks of long inputs such as the 3000-byte CRC sample differ.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// A code image: header area of 0xFF with a few fields set, then `payload_len` bytes.
bytes code_image(size_t payload_len) {
  // The header area starts as all 0xFF, so fields the tested code leaves alone can be checked
  // against 0xFF. Bytes 0 and 1 are 5 and 3: an update keeps bytes 0..5 as given, while a build
  // writes byte 1 as 0.
  bytes img(HDR_AREA_SIZE, 0xFF);
  img[0] = 5;
  img[1] = 3;
  put_le16(img.data() + HDR_IMAGE_FLAGS, 0xFFF0);
  put_le16(img.data() + HDR_IMG_ID, 0x2793);
  bytes p = pattern(payload_len, 9);
  // The payload follows the header area unpadded, so the update tests can see padding being added
  // (5 bytes become 8).
  img.insert(img.end(), p.begin(), p.end());
  return img;
}

}  // namespace

TEST(HdrforgeCrc16, KnownAnswerAndContinuation) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0xBB3D is the CRC-16/ARC check value for the nine ASCII digits. The split 4 + 5 shows that
  // feeding a partial result back in as the start value gives the same total.
  EXPECT_EQ(crc16_update(0, digits, 9), 0xBB3D);
  EXPECT_EQ(crc16_update(crc16_update(0, digits, 4), digits + 4, 5), 0xBB3D);
  const bytes data = pattern(3000, 77);
  // 3000 bytes span many 256-byte pattern blocks, comparing the library routine with the bitwise
  // reference.
  EXPECT_EQ(crc16_update(0, data.data(), data.size()), ref_crc16(0, data.data(), data.size()));
}

struct version_case {
  const char* text;
  // verver 1 stores the four pieces as one byte each. verver 2 packs them into one 32-bit word,
  // and the cases with 0 expect the same bytes as 2.
  int verver;
  bool ok;
  uint8_t out[4];  // field content afterwards, starting from FF FF FF FF
};

class HdrforgeVersionText : public ::testing::TestWithParam<version_case> {};

TEST_P(HdrforgeVersionText, Converts) {
  const version_case& c = GetParam();
  // Starting from FF shows how far a failed conversion got. With verver 1 each piece is written as
  // it is read, so a failure leaves the earlier pieces in place. With verver 2 a failure leaves
  // all four bytes untouched.
  uint8_t out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(version_text_convert(c.text, c.verver, out), c.ok);
  EXPECT_EQ(bytes(out, out + 4), bytes(c.out, c.out + 4));
}

// With verver 1, a piece above 255, a negative piece, or fewer or more than four pieces all fail.
// Empty pieces between dots are skipped. A piece is read by its leading number, so "+1" is 1, "2x"
// is 2 and "y" is 0. The default error text is one piece read as 0, so verver 1 writes 00 and then
// fails for too few pieces.
INSTANTIATE_TEST_SUITE_P(
    Table, HdrforgeVersionText,
    ::testing::Values(
        version_case{"1.2.3.4", 1, true, {0x01, 0x02, 0x03, 0x04}},
        version_case{"1.2.3.4", 2, true, {0x21, 0x30, 0x00, 0x20}},  // 0x20003021
        version_case{"1.2.3.4", 0, true, {0x21, 0x30, 0x00, 0x20}},
        version_case{"255.0.17.9", 1, true, {0xFF, 0x00, 0x11, 0x09}},
        version_case{"1.2.300.4", 1, false, {0x01, 0x02, 0xFF, 0xFF}},
        version_case{"1.2.3.4.5", 1, false, {0x01, 0x02, 0x03, 0x04}},
        version_case{"1.-2.3.4", 1, false, {0x01, 0xFF, 0xFF, 0xFF}},
        version_case{"1.2.3", 1, false, {0x01, 0x02, 0x03, 0xFF}},
        version_case{"1.2.3", 2, false, {0xFF, 0xFF, 0xFF, 0xFF}},
        version_case{"1.2.3.4.5", 2, false, {0xFF, 0xFF, 0xFF, 0xFF}},
        version_case{"1..2...3.4.", 1, true, {0x01, 0x02, 0x03, 0x04}},
        version_case{" +1.2x.y.4", 1, true, {0x01, 0x02, 0x00, 0x04}},
        // each piece masked to its width: 0x1F, 0xFF, 0x7FFF, 0x1F
        version_case{"31.511.65535.63", 2, true, {0xFF, 0xFF, 0xFF, 0xFF}},
        version_case{"16.256.32768.32", 2, true, {0x00, 0x00, 0x00, 0x00}},
        version_case{"Read Version Error!", 1, false, {0x00, 0xFF, 0xFF, 0xFF}},
        version_case{"Read Version Error!", 2, false, {0xFF, 0xFF, 0xFF, 0xFF}}));

TEST(HdrforgeIni, ProfileStringSemantics) {
  scratch_dir d;
  // The file mixes CRLF and LF lines, starts with a comment line, and has a Version key in [Other]
  // that must not be picked up. The wanted section name is written in a different case and with
  // spaces inside the brackets.
  const std::string ini = d / "mp.ini";
  write_text(ini,
             "\xEF\xBB\xBF; production settings\r\n"
             "[Other]\n"
             "Version = 9.9.9.9\n"
             "[ mandatoryinfo ]\r\n"
             "  VERSION =   1.2.3.4  \r\n"
             "version = 5.6.7.8\n"
             "Empty=\n"
             "Quoted = \"  spaced  \"\n"
             "Comment = release; with a semicolon\n"
             "Long = " + std::string(300, 'L') + "\n");
  // The first matching key wins: the padded VERSION line is found before the lower-case version
  // line, and the spaces around the value are dropped.
  EXPECT_EQ(ini_read_string(ini, "MandatoryInfo", "Version", "dflt", 255), "1.2.3.4");
  EXPECT_EQ(ini_read_string(ini, "MANDATORYINFO", "version", "dflt", 3), "1.2");
  EXPECT_EQ(ini_read_string(ini, "MandatoryInfo", "Empty", "dflt", 255), "");
  // The quotes are removed, but the spaces they enclose are kept.
  EXPECT_EQ(ini_read_string(ini, "MandatoryInfo", "Quoted", "dflt", 255), "  spaced  ");
  // A semicolon inside a value is kept as text and not treated as a comment.
  EXPECT_EQ(ini_read_string(ini, "MandatoryInfo", "Comment", "dflt", 255), "release; with a semicolon");
  // A 300-character value is cut to size.
  EXPECT_EQ(ini_read_string(ini, "MandatoryInfo", "Long", "dflt", 255), std::string(255, 'L'));
  EXPECT_EQ(ini_read_string(ini, "MandatoryInfo", "Missing", "Read Key Error!", 255), "Read Key Error!");
  EXPECT_EQ(ini_read_string(ini, "NoSection", "Version", "Read Version Error!", 255), "Read Version Error!");
  // A missing key, section or file returns the default, and the default is cut to size as well: 4
  // keeps "Read".
  EXPECT_EQ(ini_read_string(d / "absent.ini", "MandatoryInfo", "Version", "Read Version Error!", 4), "Read");
  EXPECT_TRUE(path_exists(ini));
  EXPECT_FALSE(path_exists(d / "absent.ini"));
}

// Verver comes from [MandatoryInfo]: 1 is taken as given, and an empty or missing value gives 2.
// ini_read_version applies it: a.ini yields one byte per piece, c.ini yields the packed word, and
// an absent file yields false.
TEST(HdrforgeIni, VerverDefaultsToTwo) {
  scratch_dir d;
  write_text(d / "a.ini", "[MandatoryInfo]\nVerver=1\nVersion=1.2.3.4\n");
  write_text(d / "b.ini", "[MandatoryInfo]\nVerver=\nVersion=1.2.3.4\n");
  write_text(d / "c.ini", "[MandatoryInfo]\nVersion=1.2.3.4\n");
  EXPECT_EQ(ini_read_verver(d / "a.ini"), 1);
  EXPECT_EQ(ini_read_verver(d / "b.ini"), 2);
  EXPECT_EQ(ini_read_verver(d / "c.ini"), 2);
  uint8_t v[4];
  ASSERT_TRUE(ini_read_version(d / "a.ini", v));
  EXPECT_EQ(bytes(v, v + 4), (bytes{1, 2, 3, 4}));
  ASSERT_TRUE(ini_read_version(d / "c.ini", v));
  EXPECT_EQ(get_le32(v), 0x20003021u);
  EXPECT_FALSE(ini_read_version(d / "absent.ini", v));
}

// The extension is replaced from the last '.' in the whole path, even one inside a folder name
// (dir.d/image becomes dir.tmp). With no dot the extension is appended, and of several dots only
// the last part is replaced.
TEST(HdrforgePaths, ExtensionReplacement) {
  EXPECT_EQ(path_replace_extension("a/b.bin", ".tmp"), "a/b.tmp");
  EXPECT_EQ(path_replace_extension("fw", ".tmp"), "fw.tmp");
  EXPECT_EQ(path_replace_extension("dir.d/image", ".tmp"), "dir.tmp");
  EXPECT_EQ(path_replace_extension("x.tar.gz", "_MP.bin"), "x.tar_MP.bin");
}

// For each image type: the expected img_id at offset 4, the flags at offset 2, and whether the
// UUID at 12 and the version at 96 are written.
struct build_case {
  const char* type;
  uint16_t img_id;
  uint16_t flags;
  bool uuid;
};

class HdrforgeHeaderBuild : public ::testing::TestWithParam<build_case> {};

// A raw image of 10 bytes in CRC mode: 1036-byte output, payload padded to 12 with 0xFF,
// fields per image type, unsigned fields left 0xFF, CRC over the documented ranges.
TEST_P(HdrforgeHeaderBuild, TenByteImageInCrcMode) {
  const build_case& c = GetParam();
  scratch_dir d;
  const bytes raw = pattern(10, 3);
  write_file(d / "raw.bin", raw);
  write_text(d / "mp.ini", "[MandatoryInfo]\nVerver=1\nVersion=1.2.3.4\n");

  int rc = -1;
  captured out = capture([&] {
    // With an empty second argument the test expects no key material, so the key and signature
    // fields stay 0xFF.
    rc = append_kesto2_code_img_hdr_ini(d / "raw.bin", "", image_type_from_name(c.type), CHECK_CRC, d / "mp.ini");
  });
  ASSERT_EQ(rc, 0) << out.err;
  // The output goes to the input path with its extension replaced by .tmp; the input file itself
  // is only read.
  EXPECT_EQ(read_file(d / "raw.bin"), raw) << "the input is not changed";
  const bytes img = read_file(d / "raw.tmp");
  // 1036 = 1024 bytes of header area + 10 payload bytes padded up to 12.
  ASSERT_EQ(img.size(), 1036u);

  EXPECT_EQ(img[0], 5);
  EXPECT_EQ(img[1], 0);
  EXPECT_EQ(le16(img, 2), c.flags);
  EXPECT_EQ(le16(img, 4), c.img_id);
  // The length field at offset 8 holds the padded length, 12, not the raw 10.
  EXPECT_EQ(le32(img, 8), 12u);
  if (c.uuid)
    EXPECT_EQ(hex(slice(img, 12, 16)), "6d67def13e33e811b1024d2df40cde01");
  else
    EXPECT_TRUE(all_equal(img, 12, 16, 0xFF));
  EXPECT_EQ(le32(img, 96), c.uuid ? 0x04030201u : 0xFFFFFFFFu) << "version only for app_data";
  // Bytes 28..95, between the UUID and the version field, stay 0xFF.
  EXPECT_TRUE(all_equal(img, 16 + 12, 96 - 28, 0xFF));
  EXPECT_TRUE(all_equal(img, 112, 260, 0xFF)) << "no key: modulus and exponent stay 0xFF";
  EXPECT_TRUE(all_equal(img, 372, 32, 0xFF));
  EXPECT_TRUE(all_equal(img, 480, 1024 - 480, 0xFF)) << "no key: both signatures stay 0xFF";
  EXPECT_EQ(slice(img, 1024, 10), raw);
  EXPECT_EQ(img[1034], 0xFF);
  EXPECT_EQ(img[1035], 0xFF);
  // In CRC mode the digest field stays 0xFF. It still lies inside the CRC range 12..751, so its
  // bytes enter the CRC stored at offset 6.
  EXPECT_EQ(le16(img, 6), ref_image_crc(img));
  char line[32];
  // %02X sets only a minimum width, so a CRC such as 0x0ABC prints as ABC.
  std::snprintf(line, sizeof(line), "CRC16 = %02X\n", ref_image_crc(img));
  EXPECT_EQ(out.out, std::string("Generating CRC16...\n") + line);
}

// The cfg types share flags 0xFFF0 and get no UUID or version. The app_data types use 0xFD70.
// img_id rises by one per type, from 0x2794 for app_data1 to 0x2799 for app_data6.
INSTANTIATE_TEST_SUITE_P(Types, HdrforgeHeaderBuild,
                         ::testing::Values(build_case{"socv_cfg", 0x278D, 0xFFF0, false},
                                           build_case{"oem_cfg", 0x278E, 0xFFF0, false},
                                           build_case{"app_data1", 0x2794, 0xFD70, true},
                                           build_case{"app_data2", 0x2795, 0xFD70, true},
                                           build_case{"app_data5", 0x2798, 0xFD70, true},
                                           build_case{"app_data6", 0x2799, 0xFD70, true}));

// A payload whose CRC comes out 0 at first: the first digest byte becomes 0x00 and the
// CRC is taken again with it.
TEST(HdrforgeHeaderBuildCrc, ZeroCrcIsAdjusted) {
  // Builds twice: the first run gives the header bytes that the CRC covers, and the second uses a
  // payload chosen to force a zero CRC.
  scratch_dir d;
  write_file(d / "raw.bin", bytes{0xAB, 0xCD, 0x00, 0x00});
  ASSERT_EQ(append_kesto2_code_img_hdr_ini(d / "raw.bin", "", IMG_OEM_CFG, CHECK_CRC, d / "none.ini"), 0);
  bytes img = read_file(d / "raw.tmp");
  // A 4-byte payload is already a multiple of four, so there is no padding: 1024 + 4.
  ASSERT_EQ(img.size(), 1028u);
  // Choose the last two payload bytes so that the CRC over the covered ranges is zero:
  // a reflected CRC over data followed by its own value (low byte first) is zero.
  uint16_t c = ref_crc16(0, img.data() + 12, 740);
  // The CRC is continued up to, but not including, the two payload bytes about to be chosen.
  c = ref_crc16(c, img.data() + 1008, img.size() - 1008 - 2);
  // oem_cfg with no ini writes no version or UUID, so the covered header bytes are the same in
  // both runs. Appending c low byte first therefore makes the CRC over the covered ranges 0 in the
  // second run.
  write_file(d / "raw.bin", bytes{0xAB, 0xCD, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});

  ASSERT_EQ(append_kesto2_code_img_hdr_ini(d / "raw.bin", "", IMG_OEM_CFG, CHECK_CRC, d / "none.ini"), 0);
  img = read_file(d / "raw.tmp");
  // A zero CRC is answered by setting digest byte 372 to 0x00 and computing again. Since 372 lies
  // inside 12..751, the new CRC is no longer 0.
  EXPECT_EQ(img[372], 0x00);
  EXPECT_TRUE(all_equal(img, 373, 31, 0xFF));
  EXPECT_NE(le16(img, 6), 0);
  EXPECT_EQ(le16(img, 6), ref_image_crc(img));
}

TEST(HdrforgeChecksum, Sha256CoversTheDocumentedRanges) {
  bytes img = code_image(100);
  // In SHA-256 mode the CRC field is set to 0 and the digest goes to 372..403.
  image_checksum_apply(img.data(), 100, CHECK_SHA256);
  EXPECT_EQ(le16(img, 6), 0);
  const bytes digest = slice(img, 372, 32);
  EXPECT_EQ(digest, ref_image_sha(img));

  // The digest field itself and the header signature are outside the digest.
  for (size_t off : {372u, 390u, 403u, 752u, 900u, 1007u}) {
    bytes changed = img;
    changed[off] ^= 0x5A;
    image_checksum_apply(changed.data(), 100, CHECK_SHA256);
    EXPECT_EQ(slice(changed, 372, 32), digest) << "byte " << off;
  }
  // Everything else from byte 12 on is covered; bytes 0..11 are not.
  for (size_t off : {0u, 6u, 11u}) {
    bytes changed = img;
    changed[off] ^= 0x5A;
    image_checksum_apply(changed.data(), 100, CHECK_SHA256);
    EXPECT_EQ(slice(changed, 372, 32), digest) << "byte " << off;
  }
  // The edge bytes of each hashed range, the first payload byte 1024 and the last one 1123 (1024 +
  // 100 - 1) must all change the digest.
  for (size_t off : {12u, 371u, 404u, 480u, 751u, 1008u, 1023u, 1024u, 1123u}) {
    bytes changed = img;
    changed[off] ^= 0x5A;
    image_checksum_apply(changed.data(), 100, CHECK_SHA256);
    EXPECT_NE(slice(changed, 372, 32), digest) << "byte " << off;
  }
}

TEST(HdrforgeChecksum, CrcLeavesOutOnlyTheHeaderSignature) {
  bytes img = code_image(40);
  // A 40-byte payload is already a multiple of four.
  image_checksum_apply(img.data(), 40, CHECK_CRC);
  const uint16_t crc = le16(img, 6);
  EXPECT_EQ(crc, ref_image_crc(img));
  bytes changed = img;
  // Zeroing the whole header signature, 752..1007, must leave the CRC as it was.
  for (size_t off = 752; off < 1008; ++off) changed[off] = 0x00;
  image_checksum_apply(changed.data(), 40, CHECK_CRC);
  EXPECT_EQ(le16(changed, 6), crc);
  changed[480] ^= 1;  // the payload signature is covered
  image_checksum_apply(changed.data(), 40, CHECK_CRC);
  EXPECT_NE(le16(changed, 6), crc);
}

TEST(HdrforgeChecksum, NoCheckModeZeroesBothFields) {
  bytes img = code_image(8);
  // In CHECK_NONE mode the CRC and all 32 digest bytes become 0.
  image_checksum_apply(img.data(), 8, CHECK_NONE);
  EXPECT_EQ(le16(img, 6), 0);
  EXPECT_TRUE(all_equal(img, 372, 32, 0x00));
}

TEST(HdrforgeHeaderBuild, EightMiBIsRefusedEightMiBLessOneIsAccepted) {
  scratch_dir d;
  // For a build, IMAGE_BUFFER_SIZE bounds the raw input alone: a file of exactly that size is
  // refused before any output file is created.
  write_file(d / "big.bin", bytes(IMAGE_BUFFER_SIZE, 0x11));
  int rc = 0;
  captured out = capture([&] { rc = append_kesto2_code_img_hdr_ini(d / "big.bin", "", IMG_APP_DATA1, CHECK_CRC, ""); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.err, "  ERROR, image file is larger than 8M bytes.\n");
  EXPECT_FALSE(file_exists(d / "big.tmp"));

  // One byte less is accepted and padded up to IMAGE_BUFFER_SIZE, so the last byte is 0xFF
  // padding.
  write_file(d / "fit.bin", bytes(IMAGE_BUFFER_SIZE - 1, 0x22));
  capture([&] { rc = append_kesto2_code_img_hdr_ini(d / "fit.bin", "", IMG_APP_DATA1, CHECK_SHA256, ""); });
  ASSERT_EQ(rc, 0);
  const bytes img = read_file(d / "fit.tmp");
  ASSERT_EQ(img.size(), IMAGE_BUFFER_SIZE + HDR_AREA_SIZE);
  EXPECT_EQ(le32(img, 8), IMAGE_BUFFER_SIZE);
  EXPECT_EQ(img.back(), 0xFF);
  EXPECT_EQ(slice(img, 372, 32), ref_image_sha(img));
}

TEST(HdrforgeHeaderBuild, MissingImageWritesNothing) {
  scratch_dir d;
  int rc = 0;
  // A missing input yields an error naming the path and leaves the folder empty.
  captured out = capture([&] { rc = append_kesto2_code_img_hdr_ini(d / "none.bin", "", IMG_OEM_CFG, CHECK_CRC, ""); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.err, "Open " + (d / "none.bin") + " error.\n");
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{});
}

TEST(HdrforgeHeaderUpdate, PadsToFourAndChecksums) {
  scratch_dir d;
  const bytes in = code_image(5);
  write_file(d / "code.bin", in);
  // The 5-byte payload is padded with three 0xFF bytes to 8, and the length field becomes 8. Bytes
  // 0..5 and 12..371 are kept while the CRC is rewritten.
  ASSERT_EQ(update_kesto2_code_image_header(d / "code.bin", "", CHECK_CRC), 0);
  const bytes img = read_file(d / "code.bin");
  ASSERT_EQ(img.size(), in.size() + 3);
  EXPECT_TRUE(all_equal(img, in.size(), 3, 0xFF));
  EXPECT_EQ(le32(img, 8), 8u);
  EXPECT_EQ(le16(img, 6), ref_image_crc(img));
  EXPECT_EQ(slice(img, 0, 6), slice(in, 0, 6)) << "fields before check16 are kept";
  EXPECT_EQ(slice(img, 12, 360), slice(in, 12, 360));
}

TEST(HdrforgeHeaderUpdate, HeaderAreaOnlyIsAcceptedShorterIsRefused) {
  scratch_dir d;
  write_file(d / "exact.bin", code_image(0));
  // A file of exactly 1024 bytes has payload length 0 and gets no padding.
  ASSERT_EQ(update_kesto2_code_image_header(d / "exact.bin", "", CHECK_SHA256), 0);
  const bytes img = read_file(d / "exact.bin");
  EXPECT_EQ(img.size(), 1024u);
  EXPECT_EQ(le32(img, 8), 0u);
  EXPECT_EQ(slice(img, 372, 32), ref_image_sha(img));

  // One byte short of the header area is refused, and the file stays as it was.
  const bytes short_img = slice(code_image(0), 0, 1023);
  write_file(d / "short.bin", short_img);
  int rc = 0;
  captured out = capture([&] { rc = update_kesto2_code_image_header(d / "short.bin", "", CHECK_CRC); });
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.err.find("shorter than its 1024-byte header area"), std::string::npos) << out.err;
  EXPECT_EQ(read_file(d / "short.bin"), short_img);
}

TEST(HdrforgeHeaderUpdate, EightMiBIsRefusedAndLeftUnchanged) {
  scratch_dir d;
  // For an update the limit counts the whole file, header area included, so a file of
  // IMAGE_BUFFER_SIZE bytes is refused. One byte less is padded back to IMAGE_BUFFER_SIZE.
  bytes big = code_image(IMAGE_BUFFER_SIZE - HDR_AREA_SIZE);
  write_file(d / "big.bin", big);
  int rc = 0;
  captured out = capture([&] { rc = update_kesto2_code_image_header(d / "big.bin", "", CHECK_CRC); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.err, "Error, image file is larger than 8M bytes.\n");
  EXPECT_EQ(read_file(d / "big.bin"), big);

  big.pop_back();
  write_file(d / "fit.bin", big);
  capture([&] { rc = update_kesto2_code_image_header(d / "fit.bin", "", CHECK_CRC); });
  ASSERT_EQ(rc, 0);
  const bytes img = read_file(d / "fit.bin");
  EXPECT_EQ(img.size(), IMAGE_BUFFER_SIZE);
  EXPECT_EQ(le16(img, 6), ref_image_crc(img));
}

TEST(HdrforgeHeaderUpdate, KeepsPermissionsAndLeavesNoTemporaryFile) {
  scratch_dir d;
  write_file(d / "code.bin", code_image(16));
  // Mode 0640 must survive the rewrite, and afterwards the folder holds only code.bin.
  ASSERT_EQ(::chmod((d / "code.bin").c_str(), 0640), 0);
  ASSERT_EQ(update_kesto2_code_image_header(d / "code.bin", "", CHECK_CRC), 0);
  struct stat st;
  ASSERT_EQ(::stat((d / "code.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{"code.bin"});
}

// A file the user may not write is not replaced behind its back: the rewrite fails as
// opening the file for writing fails, and the file stays as it was.
TEST(HdrforgeImageFile, WriteProtectedTargetIsRefused) {
  scratch_dir d;
  // With the folder writable, the refusal can only come from the file's own read-only mode.
  ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);  // the folder itself stays writable
  const bytes in = code_image(16);
  write_file(d / "code.bin", in);
  write_text(d / "Out.json", "old");
  ASSERT_EQ(::chmod((d / "code.bin").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((d / "Out.json").c_str(), 0444), 0);

  run_result r = run_unprivileged([&] { return update_kesto2_code_image_header(d / "code.bin", "", CHECK_CRC); });
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "Open " + (d / "code.bin") + " error.\n");
  EXPECT_EQ(read_file(d / "code.bin"), in);

  const uint8_t data[] = {1, 2, 3};
  // image_file_write to a read-only target reports open_failed and keeps the old content.
  r = run_unprivileged([&] { return static_cast<int>(image_file_write(d / "Out.json", data, sizeof(data))); });
  EXPECT_EQ(r.status, static_cast<int>(write_result::open_failed));
  EXPECT_EQ(read_text(d / "Out.json"), "old");
  EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"Out.json", "code.bin"})) << "no temporary file left";
}

// The temporary file beside the target must itself have a valid name: a target whose
// file name is as long as the system allows is still rewritten.
TEST(HdrforgeImageFile, LongestFileNameIsRewritten) {
  scratch_dir d;
  // (NAME_MAX - 4) + 4 characters make a file name exactly NAME_MAX long.
  const std::string name = std::string(NAME_MAX - 4, 'n') + ".bin";
  const bytes in = code_image(16);
  write_file(d / name, in);
  int rc = -1;
  captured out = capture([&] { rc = update_kesto2_code_image_header(d / name, "", CHECK_CRC); });
  ASSERT_EQ(rc, 0) << out.err;
  const bytes img = read_file(d / name);
  EXPECT_EQ(le16(img, 6), ref_image_crc(img));
  // Afterwards only the target remains in the folder.
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{name});
}

// A path that is a symbolic link is written through, as opening it for writing would:
// the file it names is replaced and the link stays, also when that file is new.
TEST(HdrforgeImageFile, SymbolicLinksAreFollowed) {
  scratch_dir d;
  ASSERT_EQ(::mkdir((d / "images").c_str(), 0755), 0);
  const bytes in = code_image(16);
  write_file(d / "images/real.bin", in);
  // The link target is relative, so it is resolved from the link's folder.
  ASSERT_EQ(::symlink("images/real.bin", (d / "app.bin").c_str()), 0);
  int rc = -1;
  captured out = capture([&] { rc = update_kesto2_code_image_header(d / "app.bin", "", CHECK_CRC); });
  ASSERT_EQ(rc, 0) << out.err;
  struct stat st;
  ASSERT_EQ(::lstat((d / "app.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not replaced by a file";
  // The file behind the link holds the rewritten image, and no temporary file is left beside it.
  const bytes img = read_file(d / "images/real.bin");
  EXPECT_NE(img, in);
  EXPECT_EQ(le16(img, 6), ref_image_crc(img));
  EXPECT_EQ(list_dir(d / "images"), std::vector<std::string>{"real.bin"});

  // This link dangles: writing through it creates images/new.json, and the link stays a link.
  ASSERT_EQ(::symlink((d / "images/new.json").c_str(), (d / "Out.json").c_str()), 0);  // names no file yet
  const uint8_t data[] = {'{', '}'};
  ASSERT_EQ(image_file_write(d / "Out.json", data, sizeof(data)), write_result::ok);
  ASSERT_EQ(::lstat((d / "Out.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_text(d / "images/new.json"), "{}");

  // A link that names itself cannot be opened. The write reports open_failed, and the link itself
  // stays.
  ASSERT_EQ(::symlink("loop", (d / "loop").c_str()), 0);
  EXPECT_EQ(image_file_write(d / "loop", data, sizeof(data)), write_result::open_failed);
  ASSERT_EQ(::lstat((d / "loop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}
