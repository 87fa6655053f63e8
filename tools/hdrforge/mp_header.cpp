#include "mp_header.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image_file.h"
#include "image_header.h"
#include "ini_file.h"

namespace hdrforge {

namespace {

struct bin_id_t {
  const char* name;
  uint16_t code;
};

const bin_id_t bin_ids[] = {
    {"ID_CONFIG", 0x0100},        {"ID_PATCH", 0x0200},         {"ID_MP_RF_TEST", 0x0201},
    {"ID_APP", 0x0300},           {"ID_APP_DATA", 0x0400},      {"ID_APP_DATA_TONE", 0x0401},
    {"ID_APP_DATA_VP", 0x0402},   {"ID_APP_DSP_PARAM", 0x0410}, {"ID_DSP_SYS", 0x0500},
    {"ID_DSP_PATCH", 0x0601},     {"ID_DSP_SCENARIO1", 0x0602}, {"ID_DSP_SCENARIO2", 0x0603},
    {"ID_SECURE_BOOTLOADER", 0x0700}, {"ID_OTA_HEADER", 0x0800}, {"ID_APP_DATA1", 0x0901},
    {"ID_APP_DATA2", 0x0902},     {"ID_APP_DATA3", 0x0903},     {"ID_APP_DATA4", 0x0904},
    {"ID_APP_DATA5", 0x0905},     {"ID_APP_DATA6", 0x0906},
};

// Dependency keys of section "OptionalInfo", in list order, with the bin ID of each entry.
const bin_id_t dependency_keys[] = {
    {"DependOnConfig", 0x0100},      {"DependOnPatch", 0x0200},        {"DependOnApp", 0x0300},
    {"DependOnAppData", 0x0400},     {"DependOnAppDataTone", 0x0401},  {"DependOnAppDataVp", 0x0402},
    {"DependOnAppDspParam", 0x0410}, {"DependOnDspSys", 0x0500},       {"DependOnDspPatch", 0x0601},
    {"DependOnDspScenario1", 0x0602}, {"DependOnDspScenario2", 0x0603},
};

// Mandatory elements: type, value length and offset of the element in the MP header.
constexpr size_t MP_BIN_ID = 0;       // type 1, 2 bytes
constexpr size_t MP_VERSION = 5;      // type 2, 4 bytes
constexpr size_t MP_PART_NUMBER = 12; // type 3, 32 bytes
constexpr size_t MP_IMAGE_SIZE = 47;  // type 4, 4 bytes
constexpr size_t PART_NUMBER_MAX = 31;

const char* const SECTION_MANDATORY = "MandatoryInfo";
const char* const SECTION_OPTIONAL = "OptionalInfo";
constexpr size_t INI_TEXT_MAX = 255;

void put_head(uint8_t* p, uint16_t type, uint8_t len) {
  put_le16(p, type);
  p[2] = len;
}

// Appends optional elements after the mandatory ones, each checked against the room left.
class element_writer {
 public:
  explicit element_writer(uint8_t* header) : header_(header), pos_(MP_OPTIONAL_OFFSET) {}

  bool add(uint16_t type, const uint8_t* value, size_t len) {
    if (len > 255 || 3 + len > MP_HEADER_SIZE - pos_) return false;
    put_head(header_ + pos_, type, static_cast<uint8_t>(len));
    if (len) std::memcpy(header_ + pos_ + 3, value, len);
    pos_ += 3 + len;
    return true;
  }
  bool add_u8(uint16_t type, uint8_t v) { return add(type, &v, 1); }
  bool add_u16(uint16_t type, uint16_t v) {
    uint8_t b[2];
    put_le16(b, v);
    return add(type, b, 2);
  }
  bool add_u32(uint16_t type, uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    return add(type, b, 4);
  }
  bool add_text(uint16_t type, const std::string& text) {
    return add(type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

 private:
  uint8_t* header_;
  size_t pos_;
};

// An INI text that is neither missing (equal to its default) nor empty.
bool ini_text(const std::string& ini, const char* section, const char* key, const char* dflt, size_t max,
              std::string& out) {
  out = ini_read_string(ini, section, key, dflt, max);
  return out != dflt && !out.empty();
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

uint8_t mp_revision_value(const std::string& text) {
  // As strtoul reads base 16 (leading white space, a sign, an optional 0x, digits up to
  // the first other character), but computed modulo 256 so that no length saturates.
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(text[i + 2])))
    i += 2;
  unsigned value = 0;
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
    const char c = text[i];
    const unsigned d = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    value = (value * 16 + d) & 0xFFu;
  }
  return static_cast<uint8_t>(negative ? (0x100u - value) & 0xFFu : value);
}

int mp_bin_id_from_name(const std::string& name) {
  for (const bin_id_t& b : bin_ids)
    if (name == b.name) return b.code;
  return -1;
}

int AppendMpHeader(const std::string& image_path, const std::string& ini_path_option) {
  std::printf("MP header appending start...\n");

  std::vector<uint8_t> out(MP_HEADER_SIZE, 0);
  uint8_t* mp = out.data();
  put_head(mp + MP_BIN_ID, 1, 2);
  put_head(mp + MP_VERSION, 2, 4);
  put_head(mp + MP_PART_NUMBER, 3, 32);
  put_head(mp + MP_IMAGE_SIZE, 4, 4);

  std::vector<uint8_t> image;
  switch (image_file_read(image_path, IMAGE_BUFFER_SIZE - MP_HEADER_SIZE, image)) {
    case read_result::open_failed:
      std::fprintf(stderr, "Open %s fails.\n", image_path.c_str());
      std::fprintf(stderr, "Open %s error.\n", image_path.c_str());
      return 1;
    case read_result::too_large:
      std::fprintf(stderr, "Error, image file is larger than 8M bytes.\n");
      return 1;
    case read_result::ok:
      break;
  }
  const uint32_t image_size = static_cast<uint32_t>(image.size());
  // Header fields of an image shorter than its header area read as 0xFF (not set).
  uint8_t hdr[HDR_AREA_SIZE];
  std::memset(hdr, 0xFF, sizeof(hdr));
  std::memcpy(hdr, image.data(), image.size() < sizeof(hdr) ? image.size() : sizeof(hdr));

  std::string ini_path;
  if (!ini_path_option.empty()) {
    size_t b = 0;
    while (b < ini_path_option.size() && is_space(ini_path_option[b])) ++b;
    size_t e = b;
    while (e < ini_path_option.size() && !is_space(ini_path_option[e])) ++e;
    ini_path = ini_path_option.substr(b, e - b);
  } else {
    ini_path = path_in_cwd("mp.ini");
  }
  std::printf("%s\n", ini_path.c_str());
  if (ini_path.empty() || !path_exists(ini_path)) {
    std::printf("File mp.ini is not found, mp header appending stopped!\n");
    return 1;
  }

  const int bin_id = mp_bin_id_from_name(ini_read_string(ini_path, SECTION_MANDATORY, "BinID", "Read BinID Error!", INI_TEXT_MAX));
  if (bin_id < 0) {
    std::printf("Get BinID error, mp header appending stopped!\n");
    return 1;
  }
  put_le16(mp + MP_BIN_ID + 3, static_cast<uint16_t>(bin_id));

  uint8_t version[4];
  std::memcpy(version, hdr + HDR_IMG_VER, 4);
  if (get_le32(version) == 0xFFFFFFFFu && !ini_read_version(ini_path, version)) {
    std::printf("Get Version error, mp header appending stopped!\n");
    return 1;
  }
  std::memcpy(mp + MP_VERSION + 3, version, 4);

  const char* const part_default = "Read PartNumber Error!";
  const std::string part = ini_read_string(ini_path, SECTION_MANDATORY, "PartNumber", part_default, INI_TEXT_MAX);
  if (part == part_default || part.size() > PART_NUMBER_MAX) {
    std::printf("Get PartNumber error, mp header appending stopped!\n");
    return 1;
  }
  std::memset(mp + MP_PART_NUMBER + 3, 0xFF, 32);
  std::memcpy(mp + MP_PART_NUMBER + 3, part.c_str(), part.size() + 1);

  put_le32(mp + MP_IMAGE_SIZE + 3, image_size);

  element_writer w(mp);
  bool fits = true;

  uint8_t deps[6 * (sizeof(dependency_keys) / sizeof(dependency_keys[0]))];
  size_t dep_len = 0;
  for (const bin_id_t& d : dependency_keys) {
    std::string text;
    uint8_t v[4];
    if (!ini_text(ini_path, SECTION_OPTIONAL, d.name, "Read BinDependence Error!", INI_TEXT_MAX, text)) continue;
    if (!version_text_convert(text, 2, v)) continue;  // dependencies always take the packed form
    put_le16(deps + dep_len, d.code);
    std::memcpy(deps + dep_len + 2, v, 4);
    dep_len += 6;
  }
  if (dep_len)
    fits = w.add(0x20, deps, dep_len);
  else
    std::printf("No BinDependence...\n");

  struct text_element {
    uint16_t type;
    const char* key;
    const char* absent;
  };
  const text_element texts[] = {
      {0x50, "Comment", "No Comment...\n"}, {0x51, "Author", "No Author...\n"}, {0x52, "Date", "No Date...\n"}};
  for (const text_element& t : texts) {
    std::string text;
    if (!ini_text(ini_path, SECTION_OPTIONAL, t.key, "Read Key Error!", INI_TEXT_MAX, text))
      std::printf("%s", t.absent);
    else if (fits)
      fits = w.add_text(t.type, text);
  }

  std::string revision;
  if (!ini_text(ini_path, SECTION_OPTIONAL, "Revision", "Read Revision Error!", 31, revision))
    std::printf("No Revision...\n");
  else if (fits)
    fits = w.add_u8(0xFE, mp_revision_value(revision));

  const uint32_t flash_addr = get_le32(hdr + HDR_FLASH_ADDR);
  fits = fits && w.add_u8(0x11, 1);
  fits = fits && w.add_u16(0x12, get_le16(hdr + HDR_IMG_ID));
  if (flash_addr != 0xFFFFFFFFu) fits = fits && w.add_u32(0x13, flash_addr & ~0x01000000u);
  fits = fits && w.add_u32(0x14, image_size);
  fits = fits && w.add_u8(0x15, hdr[HDR_SECURE_VER]);
  fits = fits && w.add(0x16, version, 4);
  fits = fits && w.add_u8(0x22, static_cast<uint8_t>(ini_read_verver(ini_path)));
  if (!fits) {
    std::printf("MP information is too big to fill in the 512 bytes MP header, appending stopped!\n");
    return 1;
  }

  if (image_path.rfind('.') == std::string::npos) {
    std::fprintf(stderr, "Get MP source file error, check file name please.\n");
    return 1;
  }
  const std::string out_path = path_replace_extension(image_path, "_MP.bin");

  out.insert(out.end(), image.begin(), image.end());
  if (!image_file_write_report(out_path, image_file_write(out_path, out.data(), out.size()))) return 1;
  std::printf("MP header appending OK!\n");
  return 0;
}

}  // namespace hdrforge
