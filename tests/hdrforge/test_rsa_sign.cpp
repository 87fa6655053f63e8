// RSA signing of hdrforge. Every signature is checked with OpenSSL's command line
// (pkeyutl -verify, PSS, salt length 32, SHA-256) on bytes cut from the written file,
// with keys that OpenSSL generated for the tests.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include <mbedtls/pk.h>

#include "hf_test_util.h"
#include "image_file.h"
#include "image_header.h"
#include "rsa_sign.h"

using namespace hdrforge;
using namespace hftest;

namespace {

std::string load_failure_line(int code) { return "parse pem key failed\xA3\xAC return " + std::to_string(code) + "\n"; }

bytes expected_key_digest(const std::string& key) {
  bytes fields = openssl_modulus(key);
  const bytes e = {0x00, 0x01, 0x00, 0x01};
  fields.insert(fields.end(), e.begin(), e.end());
  return openssl_sha256(fields);
}

std::string report_text(const std::string& key, const bytes& digest) {
  std::string s = "Calculate SHA256 of PUBLIC Key...\n\nKey File Name:\n\t" + key + "\nHash Result (Hexadecimal):\n\t";
  char buf[128];
  for (uint8_t b : digest) {
    std::snprintf(buf, sizeof(buf), "%02X ", b);
    s += buf;
  }
  unsigned zeros = 0;
  for (size_t i = 0; i < 4; ++i) zeros += 8 - static_cast<unsigned>(__builtin_popcount(digest[i]));
  std::snprintf(buf, sizeof(buf), "\nNumber of Zero Bits of the SHA256 Hash:\n\t0x%02X\n", zeros);
  s += buf;
  std::snprintf(buf, sizeof(buf), "One's Complement of Number of Zero Bits of the SHA256 Hash:\n\t0x%02X\n", (~zeros) & 0xFF);
  s += buf;
  return s;
}

}  // namespace

TEST(HdrforgeRsaKey, LoadsPemPkcs8Pkcs1AndDer) {
  const bytes modulus = openssl_modulus(key_path("rsa2048"));
  ASSERT_EQ(modulus.size(), 256u);
  for (const char* kind : {"rsa2048", "rsa2048_pkcs1", "rsa2048_der"}) {
    rsa_key key;
    ASSERT_TRUE(rsa_key_load(key_path(kind), key)) << kind;
    uint8_t n[256], e[4];
    ASSERT_TRUE(rsa_public_fields(key, n, e));
    EXPECT_EQ(bytes(n, n + 256), modulus) << kind;
    EXPECT_EQ(bytes(e, e + 4), (bytes{0, 1, 0, 1})) << kind;
  }
}

struct load_failure {
  const char* what;
  int code;
};

class HdrforgeRsaKeyFailure : public ::testing::TestWithParam<load_failure> {};

TEST_P(HdrforgeRsaKeyFailure, ReportsTheLibraryCode) {
  scratch_dir d;
  write_text(d / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n");
  const std::string what = GetParam().what;
  std::string path;
  if (what == "missing") path = d / "absent.pem";
  else if (what == "folder") path = d.path();
  else if (what == "garbage") path = d / "garbage.pem";
  else path = key_path(what);

  rsa_key key;
  bool ok = true;
  captured out = capture([&] { ok = rsa_key_load(path, key); });
  EXPECT_FALSE(ok);
  if (GetParam().code != 0)
    EXPECT_EQ(out.out, load_failure_line(GetParam().code));
  else
    EXPECT_EQ(out.out.rfind("parse pem key failed\xA3\xAC return -", 0), 0u) << out.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HdrforgeRsaKeyFailure,
    ::testing::Values(load_failure{"missing", MBEDTLS_ERR_PK_FILE_IO_ERROR},
                      load_failure{"folder", MBEDTLS_ERR_PK_FILE_IO_ERROR},
                      load_failure{"rsa2048_enc", MBEDTLS_ERR_PK_PASSWORD_REQUIRED},
                      load_failure{"ec256", MBEDTLS_ERR_PK_TYPE_MISMATCH},
                      load_failure{"garbage", 0}));

TEST(HdrforgeRsaSign, TwoSignaturesDifferAndBothVerify) {
  const bytes data = {'h', 'd', 'r', 'f', 'o', 'r', 'g', 'e'};
  const bytes digest = openssl_sha256(data);
  rsa_key key;
  ASSERT_TRUE(rsa_key_load(key_path("rsa2048"), key));
  uint8_t s1[256], s2[256];
  int r1 = -1, r2 = -1;
  captured out = capture([&] {
    r1 = rsa_sign_digest(key, digest.data(), s1);
    r2 = rsa_sign_digest(key, digest.data(), s2);
  });
  ASSERT_EQ(r1, 0);
  ASSERT_EQ(r2, 0);
  EXPECT_EQ(out.out, "  PKCS#1 data sign  : passed\n  PKCS#1 data sign  : passed\n");
  EXPECT_NE(bytes(s1, s1 + 256), bytes(s2, s2 + 256)) << "each signature draws a fresh salt";
  EXPECT_TRUE(openssl_pss_verify(key_path("rsa2048"), data, bytes(s1, s1 + 256)));
  EXPECT_TRUE(openssl_pss_verify(key_path("rsa2048"), data, bytes(s2, s2 + 256)));
  EXPECT_FALSE(openssl_pss_verify(key_path("rsa2048_b"), data, bytes(s1, s1 + 256)));
  bytes tampered(s1, s1 + 256);
  tampered[100] ^= 1;
  EXPECT_FALSE(openssl_pss_verify(key_path("rsa2048"), data, tampered));
}

TEST(HdrforgeRsaSign, SigningRefusesKeysThatDoNotFitTheHeader) {
  uint8_t digest[32] = {1, 2, 3};
  uint8_t sig[256];
  int rc = 0;
  captured out = capture([&] { rc = rsa_sign_with_key_file(key_path("rsa3072"), digest, sig, "fail\n", "ok\n"); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.out, "Error, RSA key is 3072 bits, the image header holds a 2048-bit key only.\nError, read key failed.\n");

  out = capture([&] { rc = rsa_sign_with_key_file(key_path("rsa2048_enc"), digest, sig, "fail\n", "ok\n"); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.out, load_failure_line(MBEDTLS_ERR_PK_PASSWORD_REQUIRED) + "Error, read key failed.\n");
}

TEST(HdrforgeOtaHeader, OnlyTheSignatureBytesChange) {
  scratch_dir d;
  bytes ota(2000);
  for (size_t i = 0; i < ota.size(); ++i) ota[i] = static_cast<uint8_t>(i * 13 + 1);
  write_file(d / "ota.bin", ota);
  int rc = -1;
  captured out = capture([&] { rc = update_kesto2_ota_header_rsa_signature(d / "ota.bin", key_path("rsa2048")); });
  ASSERT_EQ(rc, 0) << out.err;
  EXPECT_EQ(out.out, "  PKCS#1 data sign  : passed\nRSA sign image header OK.\n");
  const bytes signed_ota = read_file(d / "ota.bin");
  ASSERT_EQ(signed_ota.size(), 2000u);
  EXPECT_EQ(slice(signed_ota, 0, 752), slice(ota, 0, 752));
  EXPECT_EQ(slice(signed_ota, 1008, 992), slice(ota, 1008, 992));
  EXPECT_TRUE(openssl_pss_verify(key_path("rsa2048"), slice(ota, 0, 736), slice(signed_ota, 752, 256)));
}

TEST(HdrforgeOtaHeader, SizeLimits) {
  scratch_dir d;
  const bytes short_ota(1007, 0x42);
  write_file(d / "short.bin", short_ota);
  int rc = 0;
  captured out = capture([&] { rc = update_kesto2_ota_header_rsa_signature(d / "short.bin", key_path("rsa2048")); });
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.err.find("shorter than the 1008 bytes"), std::string::npos) << out.err;
  EXPECT_EQ(read_file(d / "short.bin"), short_ota);

  write_file(d / "min.bin", bytes(1008, 0x42));
  capture([&] { rc = update_kesto2_ota_header_rsa_signature(d / "min.bin", key_path("rsa2048")); });
  ASSERT_EQ(rc, 0);
  const bytes min_ota = read_file(d / "min.bin");
  EXPECT_EQ(min_ota.size(), 1008u);
  EXPECT_TRUE(openssl_pss_verify(key_path("rsa2048"), bytes(736, 0x42), slice(min_ota, 752, 256)));

  const bytes big(IMAGE_BUFFER_SIZE, 0x42);
  write_file(d / "big.bin", big);
  out = capture([&] { rc = update_kesto2_ota_header_rsa_signature(d / "big.bin", key_path("rsa2048")); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.err, "Error, image file is larger than 8M bytes.\n");
  EXPECT_EQ(read_file(d / "big.bin"), big);
}

TEST(HdrforgeOtaHeader, KeyOrFileFailureLeavesTheFileUnchanged) {
  scratch_dir d;
  const bytes ota(1500, 0x33);
  write_file(d / "ota.bin", ota);
  int rc = 0;
  captured out = capture([&] { rc = update_kesto2_ota_header_rsa_signature(d / "ota.bin", d / "absent.pem"); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.out, load_failure_line(MBEDTLS_ERR_PK_FILE_IO_ERROR) + "Error, read key failed.\n");
  EXPECT_EQ(read_file(d / "ota.bin"), ota);
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{"ota.bin"});

  out = capture([&] { rc = update_kesto2_ota_header_rsa_signature(d / "absent.bin", key_path("rsa2048")); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.err, "Open " + (d / "absent.bin") + " error.\n");
}

TEST(HdrforgeKeyDigest, ReportForAQualifyingKey) {
  const std::string key = key_path("rsa2048");
  uint8_t sha[33];
  std::memset(sha, 0, sizeof(sha));
  captured out = capture([&] { rsa_public_key_digest_report(key, sha); });
  const bytes expected = expected_key_digest(key);
  EXPECT_EQ(bytes(sha, sha + 32), expected);
  EXPECT_EQ(sha[32], 0);
  EXPECT_EQ(out.out, report_text(key, expected));
  EXPECT_EQ(out.err, "");
}

TEST(HdrforgeKeyDigest, UnqualifiedKeysLeaveTheBufferAsItWas) {
  for (const char* kind : {"rsa3072", "rsa2048_e3"}) {
    const std::string key = key_path(kind);
    uint8_t sha[33];
    std::memset(sha, 0, sizeof(sha));
    captured out = capture([&] { rsa_public_key_digest_report(key, sha); });
    EXPECT_EQ(bytes(sha, sha + 33), bytes(33, 0)) << kind;
    EXPECT_EQ(out.err, "ERROR, invalid RSA key format.\n") << kind;
    EXPECT_EQ(out.out, report_text(key, bytes(32, 0))) << kind;
    EXPECT_NE(out.out.find("\t0x20\n"), std::string::npos);
    EXPECT_NE(out.out.find("\t0xDF\n"), std::string::npos);
  }
  uint8_t sha[33];
  std::memset(sha, 0xA5, sizeof(sha));
  captured out = capture([&] { rsa_public_key_digest_report(key_path("rsa2048_enc"), sha); });
  EXPECT_EQ(bytes(sha, sha + 33), bytes(33, 0xA5));
  EXPECT_EQ(out.out, load_failure_line(MBEDTLS_ERR_PK_PASSWORD_REQUIRED) + "Error, read key failed.\n");
}

// Header build and header update with a key: both signatures verify with OpenSSL on the
// bytes cut from the written file, the key fields hold the public key, and the public-key
// digest equals SHA-256 of header bytes 112 to 371.
TEST(HdrforgeSignedImages, HeaderBuildSignaturesVerify) {
  scratch_dir d;
  const std::string key = key_path("rsa2048");
  bytes raw(3001);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i ^ 0x5C);
  write_file(d / "data.bin", raw);
  int rc = -1;
  captured out = capture([&] { rc = append_kesto2_code_img_hdr_ini(d / "data.bin", key, IMG_APP_DATA1 + 2, CHECK_SHA256, ""); });
  ASSERT_EQ(rc, 0) << out.out << out.err;
  const bytes img = read_file(d / "data.tmp");
  std::string digest_hex = hex(slice(img, 372, 32));
  for (char& c : digest_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(out.out,
            "  PKCS#1 data sign  : passed\nRSA sign image payload OK.\nGenerating SHA256...\nSHA256 = " + digest_hex +
                "\n  PKCS#1 data sign  : passed\nRSA sign image header OK.\n");

  ASSERT_EQ(img.size(), 1024u + 3004u);
  EXPECT_EQ(slice(img, 112, 256), openssl_modulus(key));
  EXPECT_EQ(slice(img, 368, 4), (bytes{0, 1, 0, 1}));
  EXPECT_TRUE(openssl_pss_verify(key, slice(img, 1024, 3004), slice(img, 480, 256)));
  EXPECT_TRUE(openssl_pss_verify(key, slice(img, 0, 736), slice(img, 752, 256)));

  uint8_t sha[33] = {};
  capture([&] { rsa_public_key_digest_report(key, sha); });
  EXPECT_EQ(bytes(sha, sha + 32), openssl_sha256(slice(img, 112, 260)));
}

TEST(HdrforgeSignedImages, HeaderUpdateSignaturesVerifyAndKeyFailureKeepsTheFile) {
  scratch_dir d;
  const std::string key = key_path("rsa2048_b");
  bytes img(1024 + 402, 0xFF);
  for (size_t i = 1024; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 3);
  write_file(d / "code.bin", img);

  int rc = 0;
  captured out = capture([&] { rc = update_kesto2_code_image_header(d / "code.bin", key_path("rsa3072"), CHECK_CRC); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(read_file(d / "code.bin"), img);

  capture([&] { rc = update_kesto2_code_image_header(d / "code.bin", key, CHECK_CRC); });
  ASSERT_EQ(rc, 0);
  const bytes out_img = read_file(d / "code.bin");
  ASSERT_EQ(out_img.size(), 1024u + 404u);
  EXPECT_EQ(slice(out_img, 112, 256), openssl_modulus(key));
  EXPECT_TRUE(openssl_pss_verify(key, slice(out_img, 1024, 404), slice(out_img, 480, 256)));
  EXPECT_TRUE(openssl_pss_verify(key, slice(out_img, 0, 736), slice(out_img, 752, 256)));
}
