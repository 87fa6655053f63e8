// Payload encryption of hdrforge: key file, reversed-block AES, CMAC, the five key types
// and the checks of the encryption operation. Expected ciphertexts are computed with
// OpenSSL's `enc` command line on reversed blocks (hf_test_util), apart from the product.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "device_constants.h"
#include "hf_test_util.h"
#include "image_file.h"
#include "image_header.h"
#include "payload_crypt.h"

using namespace hdrforge;
using namespace hftest;

namespace {

bytes b16(const uint8_t* p) { return bytes(p, p + 16); }

struct slots_t {
  aes_key_slot_t s[KEY_SLOT_COUNT];
  slots_t() { std::memset(s, 0, sizeof(s)); }
};

const bytes kOcek = from_hex("3a1f5c7e9b2d4f60718293a4b5c6d7e8");
const bytes kDeck = from_hex("c0ffee00d15ea5e0badc0de012345678");

slots_t both_keys() {
  slots_t k;
  std::memcpy(k.s[KEY_SLOT_OCEK].key, kOcek.data(), 16);
  k.s[KEY_SLOT_OCEK].present = 1;
  std::memcpy(k.s[KEY_SLOT_DECK].key, kDeck.data(), 16);
  k.s[KEY_SLOT_DECK].present = 1;
  return k;
}

constexpr uint32_t kFlash = 0x00103000;  // regions up to 8 MiB above it keep bit 24 clear

// A code image whose header asks for encryption of `region_len` bytes at file offset
// `offset`, with a payload of `payload_len` bytes after the header area.
bytes code_image(uint16_t flags, uint32_t offset, uint32_t region_len, size_t payload_len = 400) {
  bytes img(HDR_AREA_SIZE, 0xFF);
  img[0] = 5;
  put_le16(img.data() + HDR_IMAGE_FLAGS, flags);
  put_le32(img.data() + HDR_REGION_ADDR, kFlash + offset);
  put_le32(img.data() + HDR_REGION_LEN, region_len);
  put_le32(img.data() + HDR_FLASH_ADDR, kFlash);
  put_le32(img.data() + HDR_PAYLOAD_SIZE, static_cast<uint32_t>(payload_len));
  for (size_t i = 0; i < payload_len; ++i) img.push_back(static_cast<uint8_t>(i * 29 + 5));
  return img;
}

uint16_t flags_for(int key_type, uint16_t control = 0x2) {
  return static_cast<uint16_t>(0xFF80 | (key_type << 4) | control);
}

class HdrforgeEncrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_constants_load_file(dev_constants_path()));
    // The once-per-run note of the constants file (tested on its own below) is taken
    // here, so the tests see only what the encryption prints.
    capture([] { device_constants_get(); });
  }
  void TearDown() override { device_constants_reset(); }

  // Runs encrypt_image_payload on `img` written to a file; returns the status and sets
  // `out_img` and the captured output.
  int encrypt(const bytes& img, int image_type, const slots_t& keys, bytes& out_img, captured& out) {
    write_file(dir_ / "code.bin", img);
    int rc = -1;
    out = capture([&] { rc = encrypt_image_payload(dir_ / "code.bin", keys.s, image_type); });
    out_img = read_file(dir_ / "code.bin");
    return rc;
  }

  scratch_dir dir_;
};

}  // namespace

TEST(HdrforgeBlockConvention, Reverse16) {
  bytes b(32);
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i);
  bytes r = b;
  reverse_16(r.data(), r.size());
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(r[i], 15 - i);
    EXPECT_EQ(r[16 + i], 31 - i);
  }
  bytes odd(15, 7);
  odd[0] = 1;
  captured out = capture([&] { reverse_16(odd.data(), odd.size()); });
  EXPECT_EQ(out.out, "reverse_16 error, size is not a multiple of 16\n");
  EXPECT_EQ(odd[0], 1);
}

TEST(HdrforgeBlockConvention, BlockCbcAndCmacMatchOpenSsl) {
  const bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
  const bytes block = from_hex("00112233445566778899aabbccddeeff");
  // FIPS-197 C.1 for plain AES, then E on the reversed convention.
  uint8_t out[16];
  aes128_encrypt_block(key.data(), block.data(), out);
  EXPECT_EQ(hex(b16(out)), "69c4e0d86a7b0430d8cdb78070b4c55a");
  aes_rev_encrypt_block(key.data(), block.data(), out);
  EXPECT_EQ(b16(out), ref_e(key, block));
  // rev(AES(rev K, rev B)) with the FIPS-197 vector placed in reversed order.
  aes_rev_encrypt_block(rev16(key).data(), rev16(block).data(), out);
  EXPECT_EQ(b16(out), rev16(from_hex("69c4e0d86a7b0430d8cdb78070b4c55a")));

  bytes data(80);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
  const bytes iv = from_hex("f0e0d0c0b0a090807060504030201000");
  bytes cbc = data;
  aes_rev_cbc_encrypt(key.data(), iv.data(), cbc.data(), cbc.size());
  EXPECT_EQ(cbc, ref_cbc_e(key, iv, data));

  uint8_t mac[16];
  aes_rev_cmac(key.data(), block.data(), mac);
  EXPECT_EQ(b16(mac), ref_cmac_e(key, block));
}

// RFC 4493 example 2 (one 16-byte message) through the CMAC construction of the tool
// with plain AES as its block cipher.
TEST(HdrforgeBlockConvention, Rfc4493OneBlockExample) {
  const bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const bytes msg = from_hex("6bc1bee22e409f96e93d7e117393172a");
  uint8_t mac[16];
  cmac_one_block(aes128_encrypt_block, key.data(), msg.data(), mac);
  EXPECT_EQ(hex(b16(mac)), "070a16b46b4d4144f79bdd9dd04a287c");
  // The same construction over E on the reversed key: L and K1 are taken in the tool's
  // byte order, so the result is the reference computation of ref_cmac_e.
  cmac_one_block(aes_rev_encrypt_block, rev16(key).data(), rev16(msg).data(), mac);
  EXPECT_EQ(b16(mac), ref_cmac_e(rev16(key), rev16(msg)));
}

TEST(HdrforgeKeyFile, LoadsSlotsCaseInsensitively) {
  scratch_dir d;
  write_text(d / "k.json",
             "{ \"eek\": \"00112233445566778899AABBCCDDEEFF\", \"Ocek\": \"3a1f5c7e9b2d4f60718293a4b5c6d7e8\","
             "  \"OCEK\": \"ffffffffffffffffffffffffffffffff\", \"password\": \"12zz5678abcdef0011223344556677g8\" }");
  slots_t k;
  bool ok = false;
  captured out = capture([&] { ok = aes_key_file_load(d / "k.json", k.s); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(k.s[KEY_SLOT_EEK].present, 1);
  EXPECT_EQ(hex(b16(k.s[KEY_SLOT_EEK].key)), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(k.s[KEY_SLOT_SCEK].present, 0);
  EXPECT_EQ(k.s[KEY_SLOT_OCEK].present, 1);
  EXPECT_EQ(b16(k.s[KEY_SLOT_OCEK].key), kOcek) << "the first member of any case wins";
  EXPECT_EQ(k.s[KEY_SLOT_DECK].present, 0);
  EXPECT_EQ(k.s[KEY_SLOT_PASSWORD].present, 1);
  // Each group of 8 stops at its first non-hex character; groups are big-endian.
  EXPECT_EQ(hex(b16(k.s[KEY_SLOT_PASSWORD].key)), "00000012abcdef001122334400556677");
}

struct key_file_case {
  const char* name;
  const char* text;  // nullptr: no file
  const char* out;   // standard output
  int filled;        // slots present afterwards (bit per slot)
};

class HdrforgeKeyFileFailure : public ::testing::TestWithParam<key_file_case> {};

TEST_P(HdrforgeKeyFileFailure, ReturnsFalse) {
  scratch_dir d;
  if (GetParam().text) write_text(d / "k.json", GetParam().text);
  slots_t k;
  bool ok = true;
  captured out = capture([&] { ok = aes_key_file_load(d / "k.json", k.s); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.out, GetParam().out);
  int filled = 0;
  for (int s = 0; s < KEY_SLOT_COUNT; ++s) filled |= k.s[s].present << s;
  EXPECT_EQ(filled, GetParam().filled);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HdrforgeKeyFileFailure,
    ::testing::Values(
        key_file_case{"Missing", nullptr, "", 0},
        key_file_case{"NotJson", "{ \"OCEK\": \"3a1f5c7e9b2d4f60718293a4b5c6d7e8\" ", "", 0},
        key_file_case{"ThirtyOneCharacters",
                      "{\"EEK\":\"00112233445566778899aabbccddeeff\",\"OCEK\":\"3a1f5c7e9b2d4f60718293a4b5c6d7e\","
                      "\"DECK\":\"c0ffee00d15ea5e0badc0de012345678\"}",
                      "AES key len error\n", 1 << KEY_SLOT_EEK},
        key_file_case{"NotAText", "{\"SCEK\": 12345678901234567890123456789012}", "AES key len error\n", 0},
        key_file_case{"ThirtyThreeCharacters", "{\"password\":\"3a1f5c7e9b2d4f60718293a4b5c6d7e8f\"}",
                      "AES key len error\n", 0},
        // Text after the JSON value: not valid JSON, nothing loads.
        key_file_case{"TextAfterTheObject", "{\"OCEK\":\"3a1f5c7e9b2d4f60718293a4b5c6d7e8\"}xyz", "", 0},
        key_file_case{"SecondObject",
                      "{\"OCEK\":\"3a1f5c7e9b2d4f60718293a4b5c6d7e8\"}\n{\"DECK\":\"c0ffee00d15ea5e0badc0de012345678\"}",
                      "", 0},
        key_file_case{"CommaAfterTheObject", "{\"OCEK\":\"3a1f5c7e9b2d4f60718293a4b5c6d7e8\"},", "", 0}),
    [](const ::testing::TestParamInfo<key_file_case>& i) { return std::string(i.param.name); });

// The reason a key file did not load, which the key-summary stage reports.
TEST(HdrforgeKeyFile, StatusSaysWhy) {
  scratch_dir d;
  struct status_case {
    const char* text;  // nullptr: no file
    key_file_status status;
  };
  const status_case cases[] = {
      {nullptr, key_file_status::unreadable},
      {"{\"OCEK\":\"3a1f5c7e9b2d4f60718293a4b5c6d7e8\"} \t\r\n", key_file_status::ok},
      {"{\"OCEK\":\"3a1f5c7e9b2d4f60718293a4b5c6d7e8\"} x", key_file_status::not_json},
      {"{\"OCEK\":", key_file_status::not_json},
      {"{\"OCEK\":\"3a1f\"}", key_file_status::bad_member},
      {"{}", key_file_status::ok},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    std::remove((d / "k.json").c_str());
    if (c.text) write_text(d / "k.json", c.text);
    slots_t k;
    key_file_status status = key_file_status::ok;
    const bool ok = aes_key_file_load(d / "k.json", k.s, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ok, c.status == key_file_status::ok);
  }
  write_file(d / "big.json", bytes(1024 * 1024, ' '));
  slots_t k;
  key_file_status status = key_file_status::ok;
  EXPECT_FALSE(aes_key_file_load(d / "big.json", k.s, &status));
  EXPECT_EQ(status, key_file_status::too_large);
}

struct key_type_case {
  int key_type;
  const char* name;
};

class HdrforgeEncryptKeyType : public HdrforgeEncrypt, public ::testing::WithParamInterface<key_type_case> {};

// Every key type against a second computation: the payload key derived with OpenSSL's
// AES on reversed blocks, the region encrypted block by block from the CBC definition.
TEST_P(HdrforgeEncryptKeyType, MatchesTheReferenceComputation) {
  const dev_constants dc = read_dev_constants();
  const int t = GetParam().key_type;
  const uint32_t offset = 1024 + 48;
  const bytes in = code_image(flags_for(t), offset, 100);

  bytes out_img;
  captured out;
  ASSERT_EQ(encrypt(in, IMG_APP_CODE, both_keys(), out_img, out), 0) << out.out << out.err;
  EXPECT_EQ(out.out, "Image has been successfully encrypted, image_name:" + (dir_ / "code.bin") +
                         ", enc_key_type:" + GetParam().name + "\n");
  ASSERT_EQ(out_img.size(), in.size());

  bytes key;
  switch (t) {
    case 0: key = dc.scek; break;
    case 1: key = ref_cmac_e(dc.scek, dc.vtxconst); break;
    case 2: key = kOcek; break;
    case 3: key = ref_cmac_e(kOcek, dc.oemconst); break;
    default: key = ref_cmac_e(kDeck, dc.oemconst); break;
  }
  // region_len 100 becomes 112: 112 bytes are encrypted, the rest stays.
  EXPECT_EQ(get_le32(out_img.data() + HDR_REGION_LEN), 112u);
  EXPECT_EQ(slice(out_img, offset, 112), ref_cbc_e(key, bytes(16, 0), slice(in, offset, 112)));
  EXPECT_EQ(slice(out_img, offset + 112, in.size() - offset - 112), slice(in, offset + 112, in.size() - offset - 112));
  EXPECT_EQ(slice(out_img, HDR_AREA_SIZE, 48), slice(in, HDR_AREA_SIZE, 48));
  EXPECT_EQ(get_le32(out_img.data() + HDR_REGION_ADDR), 0x01000000u | (kFlash + offset));
  EXPECT_EQ(get_le32(out_img.data() + HDR_FLASH_ADDR), 0x01000000u | kFlash);

  bytes iv16 = dc.deck_wrap_iv;
  iv16.resize(16, 0);
  const bytes wrapped = ref_e(dc.vtxconst, xor_bytes(rev16(kDeck), iv16));
  if (t == 4)
    EXPECT_EQ(slice(out_img, HDR_WRAPPED_KEY, 16), wrapped);
  else
    EXPECT_EQ(slice(out_img, HDR_WRAPPED_KEY, 16), slice(in, HDR_WRAPPED_KEY, 16));
  // Only the fields named above changed in the header area.
  bytes expect_hdr = slice(in, 0, HDR_AREA_SIZE);
  std::memcpy(expect_hdr.data() + HDR_REGION_ADDR, out_img.data() + HDR_REGION_ADDR, 12);
  std::memcpy(expect_hdr.data() + HDR_WRAPPED_KEY, out_img.data() + HDR_WRAPPED_KEY, 16);
  EXPECT_EQ(slice(out_img, 0, HDR_AREA_SIZE), expect_hdr);
}

INSTANTIATE_TEST_SUITE_P(Types, HdrforgeEncryptKeyType,
                         ::testing::Values(key_type_case{0, "ENC_KEY_SCEK"},
                                           key_type_case{1, "ENC_KEY_SCEK_WITH_VTXCONST"},
                                           key_type_case{2, "ENC_KEY_OCEK"},
                                           key_type_case{3, "ENC_KEY_OCEK_WITH_OEMCONST"},
                                           key_type_case{4, "ENC_KEY_ON_FLASH"}),
                         [](const ::testing::TestParamInfo<key_type_case>& i) { return std::string(i.param.name); });

TEST_F(HdrforgeEncrypt, ExecuteInPlaceFlagsAndPlainText) {
  bytes out_img;
  captured out;
  // Bits 0 and 3 with bit 1 clear: execute-in-place encryption.
  const bytes xip = code_image(flags_for(2, 0x9), 1024, 32);
  ASSERT_EQ(encrypt(xip, IMG_SECURE_BOOT, both_keys(), out_img, out), 0);
  EXPECT_EQ(slice(out_img, 1024, 32), ref_cbc_e(kOcek, bytes(16, 0), slice(xip, 1024, 32)));

  // Bits 0 and 1 together are refused.
  const bytes both = code_image(flags_for(2, 0x3), 1024, 32);
  EXPECT_NE(encrypt(both, IMG_APP_CODE, both_keys(), out_img, out), 0);
  EXPECT_EQ(out.out, "xip file error encrypt flag.\n");
  EXPECT_EQ(out_img, both);

  // Neither: plain text, success without writing.
  for (uint16_t control : {0x0, 0x1, 0x8}) {
    const bytes plain = code_image(flags_for(2, control), 1024, 32);
    EXPECT_EQ(encrypt(plain, IMG_APP_CODE, both_keys(), out_img, out), 0);
    EXPECT_EQ(out.out, "Plain text image.\n");
    EXPECT_EQ(out_img, plain);
  }
}

struct refusal_case {
  const char* name;
  uint16_t flags;
  int image_type;
  int keys;  // bit 0 OCEK present, bit 1 DECK present
  uint32_t offset;
  uint32_t region_len;
  const char* out;
  const char* err;
};

class HdrforgeEncryptRefusal : public HdrforgeEncrypt, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(HdrforgeEncryptRefusal, LeavesTheImageUnchanged) {
  const refusal_case& c = GetParam();
  slots_t k = both_keys();
  k.s[KEY_SLOT_OCEK].present = c.keys & 1;
  k.s[KEY_SLOT_DECK].present = (c.keys >> 1) & 1;
  const bytes in = code_image(c.flags, c.offset, c.region_len);
  bytes out_img;
  captured out;
  EXPECT_NE(encrypt(in, c.image_type, k, out_img, out), 0);
  EXPECT_EQ(out.out, c.out);
  EXPECT_EQ(out.err.rfind(c.err, 0), 0u) << out.err;
  EXPECT_EQ(out_img, in);
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"code.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, HdrforgeEncryptRefusal,
    ::testing::Values(
        refusal_case{"NoOcekKeyType2", flags_for(2), IMG_APP_CODE, 2, 1024, 32, "", "no OCEK in jason file.\n"},
        refusal_case{"NoOcekKeyType3", flags_for(3), IMG_APP_CODE, 2, 1024, 32, "", "no OCEK in jason file.\n"},
        refusal_case{"NoDeck", flags_for(4), IMG_ROM_PATCH, 1, 1024, 32, "", "no DECK in jason file.\n"},
        refusal_case{"KeyType5", flags_for(5), IMG_APP_CODE, 3, 1024, 32, "", "error encrypt type.\n"},
        refusal_case{"KeyType7", flags_for(7), IMG_APP_CODE, 3, 1024, 32, "", "error encrypt type.\n"},
        refusal_case{"RfTestImage", flags_for(2), IMG_MP_RF_TEST, 3, 1024, 32,
                     "Error, image is not support encryption, stopped.\n", ""},
        refusal_case{"DataImage", flags_for(0), IMG_APP_DATA1, 3, 1024, 32,
                     "Error, image is not support encryption, stopped.\n", ""},
        refusal_case{"RegionBelowFlashAddress", flags_for(2), IMG_APP_CODE, 3, 0xFFFFFF00u, 32, "",
                     "Error, encryption region"},
        refusal_case{"RegionBeyondEightMiB", flags_for(2), IMG_APP_CODE, 3, 8 * 1024 * 1024 - 16, 17, "",
                     "Error, encryption region"},
        refusal_case{"RegionLengthWraps", flags_for(2), IMG_APP_CODE, 3, 1024, 0xFFFFFFF8u, "",
                     "Error, encryption region"},
        // The grown image would be 8 MiB, which the header update refuses.
        refusal_case{"RegionEndingAtEightMiB", flags_for(2), IMG_APP_CODE, 3, 8 * 1024 * 1024 - 16, 16, "",
                     "Error, encryption region (region_addr 0x01902FF0, region_len 16) lies outside the image buffer "
                     "(flash_addr 0x01103000, the image must stay below 8M bytes).\n"},
        refusal_case{"EmptyRegionAtEightMiB", flags_for(2), IMG_APP_CODE, 3, 8 * 1024 * 1024, 0, "",
                     "Error, encryption region"},
        // The header area is the image's own header.
        refusal_case{"RegionAtTheStart", flags_for(2), IMG_APP_CODE, 3, 0, 32, "",
                     "Error, encryption region (region_addr 0x01103000, flash_addr 0x01103000) starts inside the "
                     "1024-byte header area.\n"},
        refusal_case{"RegionInTheAuthenticationBlock", flags_for(3), IMG_APP_CODE, 3, 512, 1024, "",
                     "Error, encryption region (region_addr 0x01103200, flash_addr 0x01103000) starts inside the "
                     "1024-byte header area.\n"},
        refusal_case{"RegionOverlappingTheLastHeaderBlock", flags_for(2), IMG_SECURE_BOOT, 3, 1008, 32, "",
                     "Error, encryption region"},
        refusal_case{"EmptyRegionInTheHeader", flags_for(2), IMG_APP_CODE, 3, 100, 0, "",
                     "Error, encryption region"}),
    [](const ::testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

TEST_F(HdrforgeEncrypt, RegionBeyondTheFileExtendsItWithZeros) {
  const bytes in = code_image(flags_for(2), 1024 + 384, 40, 400);  // file ends at 1424
  bytes out_img;
  captured out;
  ASSERT_EQ(encrypt(in, IMG_APP_CODE, both_keys(), out_img, out), 0);
  ASSERT_EQ(out_img.size(), 1024u + 384u + 48u);
  bytes plain = slice(in, 1024 + 384, 16);
  plain.resize(48, 0);
  EXPECT_EQ(slice(out_img, 1024 + 384, 48), ref_cbc_e(kOcek, bytes(16, 0), plain));
  EXPECT_EQ(get_le32(out_img.data() + HDR_PAYLOAD_SIZE), 400u) << "payload_size only rises to N when smaller";

  // A region that leaves the grown image one block short of 8 MiB is accepted, and so
  // is one that starts right after the header area.
  const bytes edge = code_image(flags_for(2), 8 * 1024 * 1024 - 32, 16, 16);
  ASSERT_EQ(encrypt(edge, IMG_APP_CODE, both_keys(), out_img, out), 0) << out.err;
  EXPECT_EQ(out_img.size(), IMAGE_BUFFER_SIZE - 16);
  const bytes first = code_image(flags_for(2), 1024, 16, 16);
  ASSERT_EQ(encrypt(first, IMG_APP_CODE, both_keys(), out_img, out), 0) << out.err;
  EXPECT_EQ(slice(out_img, 1024, 16), ref_cbc_e(kOcek, bytes(16, 0), slice(first, 1024, 16)));
}

TEST_F(HdrforgeEncrypt, EightMiBImageIsRefused) {
  bytes in = code_image(flags_for(2), 1024, 32, IMAGE_BUFFER_SIZE - HDR_AREA_SIZE);
  bytes out_img;
  captured out;
  EXPECT_NE(encrypt(in, IMG_APP_CODE, both_keys(), out_img, out), 0);
  EXPECT_EQ(out.err, "Error, image file is larger than 8M bytes.\n");
  EXPECT_EQ(out_img, in);
}

TEST_F(HdrforgeEncrypt, KeyTypesThatNeedDeviceConstantsFailWithoutThem) {
  device_constants_reset();
  bytes out_img;
  captured out;
  for (int t : {0, 1, 3, 4}) {
    const bytes in = code_image(flags_for(t), 1024, 32);
    EXPECT_NE(encrypt(in, IMG_APP_CODE, both_keys(), out_img, out), 0) << t;
    EXPECT_EQ(out.err.rfind("Error, device constants unavailable: ", 0), 0u) << out.err;
    EXPECT_EQ(out_img, in);
  }
  const bytes in = code_image(flags_for(2), 1024, 32);
  EXPECT_EQ(encrypt(in, IMG_APP_CODE, both_keys(), out_img, out), 0) << "key type 2 uses only the key file";
}

struct constants_case {
  const char* name;
  const char* text;
  const char* reason;
};

class HdrforgeDeviceConstants : public ::testing::TestWithParam<constants_case> {};

// A malformed file is named with the member at fault; no value is ever shown.
TEST_P(HdrforgeDeviceConstants, MalformedFilesAreRefused) {
  scratch_dir d;
  write_text(d / "c.json", GetParam().text);
  EXPECT_FALSE(device_constants_load_file(d / "c.json"));
  captured out = capture([] { EXPECT_EQ(device_constants_get(), nullptr); });
  EXPECT_NE(out.err.find(GetParam().reason), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("00112233"), std::string::npos);
  EXPECT_EQ(out.out, "");
  device_constants_reset();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HdrforgeDeviceConstants,
    ::testing::Values(
        constants_case{"NotJson", "SCEK=00112233", "is not a JSON object"},
        constants_case{"MissingMember",
                       "{\"SCEK\":\"00112233445566778899aabbccddeeff\",\"VTXCONST\":\"00112233445566778899aabbccddeeff\","
                       "\"deck_wrap_iv\":\"001122334455667788990011\"}",
                       "member \"OEMCONST\" must be a text of 32 hexadecimal digits"},
        constants_case{"ShortIv",
                       "{\"SCEK\":\"00112233445566778899aabbccddeeff\",\"VTXCONST\":\"00112233445566778899aabbccddeeff\","
                       "\"OEMCONST\":\"00112233445566778899aabbccddeeff\",\"deck_wrap_iv\":\"0011223344556677889900\"}",
                       "member \"deck_wrap_iv\" must be a text of 24 hexadecimal digits"},
        constants_case{"NotHex", "{\"SCEK\":\"00112233445566778899aabbccddeexx\"}",
                       "member \"SCEK\" must be a text of 32 hexadecimal digits"},
        constants_case{"WrongCase", "{\"scek\":\"00112233445566778899aabbccddeeff\"}",
                       "member \"SCEK\" must be a text of 32 hexadecimal digits"},
        constants_case{"TextAfterTheObject",
                       "{\"SCEK\":\"00112233445566778899aabbccddeeff\",\"VTXCONST\":\"00112233445566778899aabbccddeeff\","
                       "\"OEMCONST\":\"00112233445566778899aabbccddeeff\",\"deck_wrap_iv\":\"001122334455667788990011\"}"
                       "trailing",
                       "is not a JSON object"}),
    [](const ::testing::TestParamInfo<constants_case>& i) { return std::string(i.param.name); });

TEST(HdrforgeDeviceConstantsFile, DevelopmentFileLoads) {
  ASSERT_TRUE(device_constants_load_file(dev_constants_path()));
  const device_constants_t* c = device_constants_get();
  ASSERT_NE(c, nullptr);
  const dev_constants ref = read_dev_constants();
  EXPECT_EQ(bytes(c->scek, c->scek + 16), ref.scek);
  EXPECT_EQ(bytes(c->vtxconst, c->vtxconst + 16), ref.vtxconst);
  EXPECT_EQ(bytes(c->oemconst, c->oemconst + 16), ref.oemconst);
  EXPECT_EQ(bytes(c->deck_wrap_iv, c->deck_wrap_iv + 12), ref.deck_wrap_iv);
  device_constants_reset();
  EXPECT_FALSE(device_constants_load_file("/nonexistent/constants.json"));
  captured out = capture([] { EXPECT_EQ(device_constants_get(), nullptr); });
  EXPECT_EQ(out.err, "Error, device constants unavailable: cannot read the device constants file "
                     "/nonexistent/constants.json (set HDRFORGE_DEVICE_CONSTANTS to the constants file).\n");
}

namespace {

const char* const kOtherConstants =
    "{\"SCEK\":\"0f1e2d3c4b5a69788796a5b4c3d2e1f0\",\"VTXCONST\":\"1f1e2d3c4b5a69788796a5b4c3d2e1f0\","
    "\"OEMCONST\":\"2f1e2d3c4b5a69788796a5b4c3d2e1f0\",\"deck_wrap_iv\":\"3f1e2d3c4b5a697887969900\"}";

}  // namespace

// Every run that uses the constants says which file they came from, once; with the
// development values it also warns, once, on standard error. The development values
// are recognised by the file's "development" member and by the values themselves.
TEST(HdrforgeDeviceConstantsFile, RunSaysWhichFileAndWarnsAboutDevelopmentValues) {
  scratch_dir d;
  const dev_constants dc = read_dev_constants();
  const std::string dev_values_unmarked =
      "{\"SCEK\":\"" + hex(dc.scek) + "\",\"VTXCONST\":\"" + hex(dc.vtxconst) + "\",\"OEMCONST\":\"" +
      hex(dc.oemconst) + "\",\"deck_wrap_iv\":\"" + hex(dc.deck_wrap_iv) + "\"}";
  std::string other_marked = kOtherConstants;
  other_marked.insert(1, "\"development\": true, ");
  std::string other_marked_false = kOtherConstants;
  other_marked_false.insert(1, "\"development\": false, ");
  struct dev_case {
    const char* name;
    std::string text;  // empty: the sample file itself
    bool development;
  };
  const dev_case cases[] = {
      {"sample development file", "", true},
      {"development values without the member", dev_values_unmarked, true},
      {"other values marked development", other_marked, true},
      {"other values", kOtherConstants, false},
      {"other values marked not development", other_marked_false, false},
  };
  for (const dev_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dev_constants_path();
    if (!c.text.empty()) {
      path = d / "c.json";
      write_text(path, c.text);
    }
    ASSERT_TRUE(device_constants_load_file(path));
    EXPECT_EQ(device_constants_development(), c.development);
    captured out = capture([] {
      EXPECT_NE(device_constants_get(), nullptr);
      EXPECT_NE(device_constants_get(), nullptr);
    });
    EXPECT_EQ(out.out, "Device constants: " + path + "\n");
    EXPECT_EQ(out.err, c.development ? development_warning(path) : std::string());
    // Loaded again (a new run), it is said again.
    ASSERT_TRUE(device_constants_load_file(path));
    out = capture([] { device_constants_get(); });
    EXPECT_EQ(out.out, "Device constants: " + path + "\n");
    device_constants_reset();
    EXPECT_FALSE(device_constants_development());
  }
}
