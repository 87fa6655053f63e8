// Key summary of hdrforge: key wrapping under VTXCONST (checked against OpenSSL's AES on
// reversed blocks) and the byte-exact layout of the JSON file.
#include <gtest/gtest.h>

#include <cstring>

#include "device_constants.h"
#include "hf_test_util.h"
#include "key_summary.h"

using namespace hdrforge;
using namespace hftest;

namespace {

struct slots_t {
  aes_key_slot_t s[KEY_SLOT_COUNT];
  slots_t() { std::memset(s, 0, sizeof(s)); }
  void set(int slot, const bytes& key) {
    std::memcpy(s[slot].key, key.data(), 16);
    s[slot].present = 1;
  }
};

const bytes kOcek = from_hex("3a1f5c7e9b2d4f60718293a4b5c6d7e8");
const bytes kPassword = from_hex("000a5f3c2b1d4e6f8a9b0c1d2e3f4051");

class HdrforgeKeySummary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(device_constants_load_file(dev_constants_path())); }
  void TearDown() override { device_constants_reset(); }
};

}  // namespace

TEST_F(HdrforgeKeySummary, WrapsOcekAndPasswordOnly) {
  const bytes vtx = read_dev_constants().vtxconst;
  slots_t in, out;
  for (int s = 0; s < KEY_SLOT_COUNT; ++s) in.set(s, bytes(16, static_cast<uint8_t>(0x10 * (s + 1))));
  in.set(KEY_SLOT_OCEK, kOcek);
  in.set(KEY_SLOT_PASSWORD, kPassword);
  std::memset(out.s, 0xAA, sizeof(out.s));
  ASSERT_TRUE(key_summary_wrap(in.s, out.s));
  for (int s : {KEY_SLOT_EEK, KEY_SLOT_SCEK, KEY_SLOT_DECK}) {
    EXPECT_EQ(out.s[s].present, 0);
    EXPECT_EQ(bytes(out.s[s].key, out.s[s].key + 16), bytes(16, 0));
  }
  EXPECT_EQ(out.s[KEY_SLOT_OCEK].present, 1);
  EXPECT_EQ(bytes(out.s[KEY_SLOT_OCEK].key, out.s[KEY_SLOT_OCEK].key + 16), ref_e(vtx, kOcek));
  EXPECT_EQ(out.s[KEY_SLOT_PASSWORD].present, 1);
  EXPECT_EQ(bytes(out.s[KEY_SLOT_PASSWORD].key, out.s[KEY_SLOT_PASSWORD].key + 16), ref_e(vtx, kPassword));
}

TEST_F(HdrforgeKeySummary, PasswordWithoutOcekIsNotWrapped) {
  slots_t in, out;
  in.set(KEY_SLOT_PASSWORD, kPassword);
  ASSERT_TRUE(key_summary_wrap(in.s, out.s));
  for (int s = 0; s < KEY_SLOT_COUNT; ++s) EXPECT_EQ(out.s[s].present, 0);
  const uint8_t no_digest[33] = {};
  EXPECT_EQ(key_summary_text(out.s, 0, no_digest), "{\n\t\"SecurityLevel\":\t\"0\"\n}");
}

TEST_F(HdrforgeKeySummary, WrappingNeedsTheDeviceConstants) {
  device_constants_reset();
  slots_t in, out;
  in.set(KEY_SLOT_PASSWORD, kPassword);
  EXPECT_TRUE(key_summary_wrap(in.s, out.s)) << "nothing to wrap without OCEK";
  in.set(KEY_SLOT_OCEK, kOcek);
  captured c = capture([&] { EXPECT_FALSE(key_summary_wrap(in.s, out.s)); });
  EXPECT_EQ(c.err.rfind("Error, device constants unavailable: ", 0), 0u);
  for (int s = 0; s < KEY_SLOT_COUNT; ++s) EXPECT_EQ(out.s[s].present, 0);
}

TEST(HdrforgeKeySummaryText, ByteExactLayout) {
  slots_t wrapped;
  wrapped.set(KEY_SLOT_OCEK, from_hex("000a0b0c0d0e0f101112131415161718"));
  wrapped.set(KEY_SLOT_PASSWORD, from_hex("ffeeddccbbaa99887766554433221100"));
  uint8_t digest[33] = {};
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 8);
  EXPECT_EQ(key_summary_text(wrapped.s, 3, digest),
            "{\n"
            "\t\"OCEK\":\t\"000a0b0c0d0e0f101112131415161718\",\n"
            "\t\"PASSWORD\":\t\"ffeeddccbbaa99887766554433221100\",\n"
            "\t\"RsaKeySha\":\t\"0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8\",\n"
            "\t\"SecurityLevel\":\t\"3\"\n"
            "}");
  const uint8_t no_digest[33] = {};
  for (int level : {0, 4}) {
    EXPECT_EQ(key_summary_text(wrapped.s, level, no_digest),
              "{\n\t\"OCEK\":\t\"000a0b0c0d0e0f101112131415161718\",\n"
              "\t\"PASSWORD\":\t\"ffeeddccbbaa99887766554433221100\",\n\t\"SecurityLevel\":\t\"" +
                  std::to_string(level) + "\"\n}");
  }
  EXPECT_EQ(key_summary_text(wrapped.s, 5, no_digest), "");
  EXPECT_EQ(key_summary_text(wrapped.s, -1, no_digest), "");
}

TEST(HdrforgeKeySummaryFile, WritesReplacesAndFails) {
  scratch_dir d;
  slots_t wrapped;
  const uint8_t no_digest[33] = {};
  write_text(d / "Out.json", std::string(1000, 'x'));
  ASSERT_TRUE(createjsonfile(d / "Out.json", wrapped.s, 1, no_digest));
  EXPECT_EQ(read_text(d / "Out.json"), "{\n\t\"SecurityLevel\":\t\"1\"\n}");
  EXPECT_FALSE(createjsonfile(d / "missing-folder/Out.json", wrapped.s, 1, no_digest));
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{"Out.json"});
}
