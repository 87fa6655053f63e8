// hdrforge's mp.ini reading (the INI access and the version-text rule) and MP header
// building on arbitrary INI text and image headers.
//
// Input: image length (2 octets, little-endian, cut to what follows), the image, then the
// text of mp.ini.
//
// Properties of AppendMpHeader: on failure nothing is written; on success the output is
// the 512-octet MP header followed by the unchanged image, the mandatory elements sit at
// their offsets with the image's own fields, and the optional elements form a chain of
// known types, in their fixed order, that ends inside the header and is followed only by
// zeros. The version text converts in packed form exactly when it has four pieces, and
// in byte form only then.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "image_file.h"
#include "image_header.h"
#include "ini_file.h"
#include "mp_header.h"

using namespace hdrforge;

namespace {

// Optional element types in the order they must appear.
const uint16_t element_order[] = {0x20, 0x50, 0x51, 0x52, 0xFE, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x22};
constexpr size_t ELEMENT_KINDS = sizeof(element_order) / sizeof(element_order[0]);

int order_of(uint16_t type) {
  for (size_t i = 0; i < ELEMENT_KINDS; ++i)
    if (element_order[i] == type) return static_cast<int>(i);
  return -1;
}

void check_mp_output(const std::vector<uint8_t>& out, const std::vector<uint8_t>& image,
                     const std::string& ini_path) {
  FUZZ_CHECK(out.size() == MP_HEADER_SIZE + image.size());
  FUZZ_CHECK(std::equal(image.begin(), image.end(), out.begin() + MP_HEADER_SIZE));
  const uint8_t* mp = out.data();

  // The image's header fields; those beyond a short image read as 0xFF.
  uint8_t hdr[HDR_AREA_SIZE];
  std::memset(hdr, 0xFF, sizeof(hdr));
  std::copy_n(image.begin(), std::min(image.size(), sizeof(hdr)), hdr);

  // Mandatory elements: heads, then values.
  const uint8_t heads[][4] = {{0, 1, 0, 2}, {5, 2, 0, 4}, {12, 3, 0, 32}, {47, 4, 0, 4}};
  for (const auto& h : heads) FUZZ_CHECK(mp[h[0]] == h[1] && mp[h[0] + 1] == h[2] && mp[h[0] + 2] == h[3]);
  const uint8_t* version = mp + 8;
  const int verver = ini_read_verver(ini_path);
  if (get_le32(hdr + HDR_IMG_VER) != 0xFFFFFFFFu) {
    FUZZ_CHECK(std::memcmp(version, hdr + HDR_IMG_VER, 4) == 0);
  } else {  // the INI version, by the file's own form
    uint8_t v[4];
    FUZZ_CHECK(ini_read_version(ini_path, v));
    FUZZ_CHECK(std::memcmp(version, v, 4) == 0);
  }
  // Part number: text, a zero, then 0xFF (the text itself may hold zeros and 0xFF).
  const uint8_t* part = mp + 15;
  int terminator = 31;
  while (terminator >= 0 && part[terminator] != 0) --terminator;
  FUZZ_CHECK(terminator >= 0);
  for (int i = terminator + 1; i < 32; ++i) FUZZ_CHECK(part[i] == 0xFF);
  FUZZ_CHECK(get_le32(mp + 50) == image.size());

  // Optional elements.
  size_t pos = MP_OPTIONAL_OFFSET;
  int last = -1;
  bool seen[ELEMENT_KINDS] = {};
  while (pos + 3 <= MP_HEADER_SIZE) {
    const uint16_t type = get_le16(mp + pos);
    const size_t len = mp[pos + 2];
    if (type == 0 && len == 0) break;
    const int order = order_of(type);
    FUZZ_CHECK(order > last);
    FUZZ_CHECK(pos + 3 + len <= MP_HEADER_SIZE);
    last = order;
    seen[order] = true;
    const uint8_t* v = mp + pos + 3;
    switch (type) {
      case 0x20: FUZZ_CHECK(len > 0 && len % 6 == 0 && len <= 66); break;
      case 0xFE: FUZZ_CHECK(len == 1); break;
      case 0x11: FUZZ_CHECK(len == 1 && v[0] == 1); break;
      case 0x12: FUZZ_CHECK(len == 2 && std::memcmp(v, hdr + HDR_IMG_ID, 2) == 0); break;
      case 0x13:
        FUZZ_CHECK(len == 4 && get_le32(v) == (get_le32(hdr + HDR_FLASH_ADDR) & ~0x01000000u));
        break;
      case 0x14: FUZZ_CHECK(len == 4 && get_le32(v) == image.size()); break;
      case 0x15: FUZZ_CHECK(len == 1 && v[0] == hdr[HDR_SECURE_VER]); break;
      case 0x16: FUZZ_CHECK(len == 4 && std::memcmp(v, version, 4) == 0); break;
      case 0x22: FUZZ_CHECK(len == 1 && v[0] == static_cast<uint8_t>(verver)); break;
      default: FUZZ_CHECK(len > 0); break;  // the three texts are never empty
    }
    pos += 3 + len;
  }
  for (size_t i = pos; i < MP_HEADER_SIZE; ++i) FUZZ_CHECK(mp[i] == 0);
  for (uint16_t always : {0x11, 0x12, 0x14, 0x15, 0x16, 0x22}) FUZZ_CHECK(seen[order_of(always)]);
  FUZZ_CHECK(seen[order_of(0x13)] == (get_le32(hdr + HDR_FLASH_ADDR) != 0xFFFFFFFFu));
}

// Pieces of a version text: the parts between dots that are not empty.
size_t version_pieces(const std::string& text) {
  size_t pieces = 0, run = 0;
  for (char c : text) {
    if (c == '.') {
      pieces += run > 0;
      run = 0;
    } else {
      ++run;
    }
  }
  return pieces + (run > 0);
}

void check_version_rule(const std::string& ini_path) {
  const std::string text = ini_read_string(ini_path, "MandatoryInfo", "Version", "Read Version Error!", 255);
  const size_t pieces = version_pieces(text);
  uint8_t packed[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  const bool packed_ok = version_text_convert(text, 2, packed);
  FUZZ_CHECK(packed_ok == (pieces == 4));
  if (!packed_ok) FUZZ_CHECK(get_le32(packed) == 0xEEEEEEEEu);  // nothing stored
  uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  if (version_text_convert(text, 1, bytes)) FUZZ_CHECK(pieces == 4);

  // The file's own rule gives one of the two.
  uint8_t own[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  const bool own_ok = ini_read_version(ini_path, own);
  if (ini_read_verver(ini_path) != 1) {
    FUZZ_CHECK(own_ok == packed_ok);
    if (own_ok) FUZZ_CHECK(std::memcmp(own, packed, 4) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz::quiet_stdout(), true);
  (void)ready;
  fuzz::Reader in(data, size);
  const size_t image_len = in.le16();
  const std::vector<uint8_t> image = in.up_to(image_len);
  const std::vector<uint8_t> ini = in.rest();

  const fuzz::Scratch& dir = fuzz::Scratch::get();
  const std::string image_path = dir.write("image.bin", image);
  const std::string ini_path = dir.write("mp.ini", ini);
  dir.remove("image_MP.bin");

  check_version_rule(ini_path);
  const int mp = AppendMpHeader(image_path, ini_path);
  const auto mp_out = dir.read("image_MP.bin");
  FUZZ_CHECK((mp == 0) == mp_out.has_value());
  if (mp_out) check_mp_output(*mp_out, image, ini_path);
  return 0;
}
