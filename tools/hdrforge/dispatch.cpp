#include "dispatch.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "device_constants.h"
#include "image_file.h"
#include "image_header.h"
#include "key_summary.h"
#include "mp_header.h"
#include "payload_crypt.h"
#include "rsa_sign.h"

namespace hdrforge {

void hdrforge_define_options(parser& p) {
  p.add<std::string>("aeskey", 'a', "AES Key file path", false, "AESKeySetting.json");
  p.add<std::string>("rsakey", 'r', "RSA Key file path", false, "");
  p.add<std::string>("checktype", 'c', "check type:one of crc, sha256", false, "crc",
                     oneof_reader<std::string>({"crc", "sha256"}));
  p.add<std::string>("binpath", 'p', "bin file path", false, "");
  p.add<std::string>("bintype", 't',
                     "bin file type.one of oem_cfg, app_data1, app_data2, app_data3, app_data4, app_data5, "
                     "app_data6, rom_patch, app_code, secure_boot, ota_header,mp_rf_test",
                     false, "app_code",
                     oneof_reader<std::string>({"socv_cfg", "oem_cfg", "app_data1", "app_data2", "app_data3",
                                                "app_data4", "app_data5", "app_data6", "rom_patch", "app_code",
                                                "secure_boot", "ota_header", "mp_rf_test"}));
  p.add<std::string>("outkeypath", 'o', "encrypted AES key file path", false, "Out.json");
  p.add<int>("mpheader", 'm', "1:add mpheader;2:only add mpheader; 0:not add, default: 0", false, 0);
  p.add<std::string>("mpinipath", 'i', "mp.ini file path", false, "");
  p.add<bool>("encryptmask", 'e', "1:mask aes encrypt; 0:do encrypt, default: 0", false, false);
  p.add<int>("securitylevel", 's', "level: 0-3, default: -1", false, -1);
}

namespace {

// Code images: encryption (unless masked) and the header update run on one buffer that
// is written once at the end, so a failing update never leaves the image encrypted
// but unsigned (a second run would then encrypt it twice).
int code_image_stage(const std::string& path, const aes_key_slot_t slots[KEY_SLOT_COUNT], int image_type,
                     bool encrypt_mask, const std::string& rsa_key, int check_type) {
  std::vector<uint8_t> image;
  const char* key_type_name = nullptr;  // set when the payload was encrypted
  if (!encrypt_mask) {
    std::fprintf(stderr, "go encrypt.\n");
    if (!encrypt_image_read(path, image) ||
        encrypt_image_payload_buffer(image, slots, image_type, &key_type_name) != 0) {
      std::fprintf(stderr, "encrypt_image_payload error.\n");
      return HDRFORGE_ENCRYPT_FAILED;
    }
    if (!image_header_update_check_size(path, image.size())) {
      std::fprintf(stderr, "update_kesto2_code_image_header error.\n");
      return HDRFORGE_HEADER_UPDATE_FAILED;
    }
  } else if (!image_header_update_read(path, image)) {
    std::fprintf(stderr, "update_kesto2_code_image_header error.\n");
    return HDRFORGE_HEADER_UPDATE_FAILED;
  }
  if (image_header_update_buffer(image, rsa_key, check_type) != 0 ||
      !image_file_write_report(path, image_file_write(path, image.data(), image.size()))) {
    std::fprintf(stderr, "update_kesto2_code_image_header error.\n");
    return HDRFORGE_HEADER_UPDATE_FAILED;
  }
  // Only now is the encrypted image on disk.
  if (key_type_name != nullptr) encrypt_report_success(path, key_type_name);
  return HDRFORGE_OK;
}

// The key-summary stage does not run when the key file did not load: say why when the
// file exists but is not a valid key file (a missing file stays silent).
void report_key_summary_skipped(const std::string& path, key_file_status status) {
  switch (status) {
    case key_file_status::not_json:
      std::fprintf(stderr, "Key summary skipped: the AES key file %s is not valid JSON.\n", path.c_str());
      break;
    case key_file_status::too_large:
      std::fprintf(stderr, "Key summary skipped: the AES key file %s is too large.\n", path.c_str());
      break;
    case key_file_status::bad_member:
      std::fprintf(stderr, "Key summary skipped: a member of the AES key file %s is not a text of 32 characters.\n",
                   path.c_str());
      break;
    case key_file_status::ok:
    case key_file_status::unreadable:
      break;
  }
}

}  // namespace

int hdrforge_main(int argc, const char* const argv[]) {
  parser p;
  hdrforge_define_options(p);
  const bool parsed = p.parse(argc, argv);
  if ((argc == 1 && !parsed) || p.exist("help")) {
    std::fputs(p.usage().c_str(), stderr);
    return HDRFORGE_OK;
  }
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", p.error().c_str(), p.usage().c_str());
    return HDRFORGE_PARSE_ERROR;
  }

  const int security_level = p.get<int>("securitylevel");
  const bool encrypt_mask = p.get<bool>("encryptmask");
  const std::string aes_key = p.get<std::string>("aeskey");
  const std::string rsa_key = p.get<std::string>("rsakey");
  const int check_type = check_type_from_name(p.get<std::string>("checktype"));
  const std::string bin_path = p.get<std::string>("binpath");
  const int image_type = image_type_from_name(p.get<std::string>("bintype"));
  const std::string out_key_path = p.get<std::string>("outkeypath");
  const std::string mp_ini_path = p.get<std::string>("mpinipath");
  const int mp_header = p.get<int>("mpheader");

  device_constants_init();

  aes_key_slot_t key_slots[KEY_SLOT_COUNT];
  aes_key_slot_t wrapped_slots[KEY_SLOT_COUNT];
  std::memset(key_slots, 0, sizeof(key_slots));
  std::memset(wrapped_slots, 0, sizeof(wrapped_slots));
  key_file_status key_status = key_file_status::ok;
  const bool aes_key_loaded = aes_key_file_load(aes_key, key_slots, &key_status);

  std::string work_path = bin_path;
  if (!bin_path.empty() && mp_header != 2) {
    switch (image_type) {
      case IMG_SOCV_CFG:
      case IMG_OEM_CFG:
      case IMG_APP_DATA1:
      case IMG_APP_DATA1 + 1:
      case IMG_APP_DATA1 + 2:
      case IMG_APP_DATA1 + 3:
      case IMG_APP_DATA1 + 4:
      case IMG_APP_DATA6:
        if (append_kesto2_code_img_hdr(bin_path, rsa_key, image_type, check_type) != 0) {
          std::fprintf(stderr, "append_kesto2_code_img_hdr error.\n");
          return HDRFORGE_HEADER_BUILD_FAILED;
        }
        work_path = path_replace_extension(bin_path, ".tmp");
        break;
      case IMG_SECURE_BOOT:
      case IMG_ROM_PATCH:
      case IMG_APP_CODE:
      case IMG_MP_RF_TEST: {
        const int status = code_image_stage(bin_path, key_slots, image_type, encrypt_mask, rsa_key, check_type);
        if (status != HDRFORGE_OK) return status;
        break;
      }
      case IMG_OTA_HEADER:
        if (update_kesto2_ota_header_rsa_signature(bin_path, rsa_key) != 0) {
          std::fprintf(stderr, "update_kesto2_ota_header_rsa_signature error.\n");
          return HDRFORGE_OTA_SIGN_FAILED;
        }
        break;
      default:
        break;
    }
  }

  if (mp_header != 0) {
    if (work_path.empty()) {
      std::fprintf(stderr, "file path is empty.\n");
      return HDRFORGE_MP_PATH_EMPTY;
    }
    if (AppendMpHeader(work_path, mp_ini_path) != 0) {
      std::fprintf(stderr, "AppendMpHeader error.\n");
      return HDRFORGE_MP_HEADER_FAILED;
    }
  }

  if (!aes_key_loaded && security_level != -1) report_key_summary_skipped(aes_key, key_status);
  if (aes_key_loaded && security_level != -1) {
    uint8_t rsa_key_sha[SHA256_BYTES + 1];
    std::memset(rsa_key_sha, 0, sizeof(rsa_key_sha));
    if (!rsa_key.empty())
      rsa_public_key_digest_report(rsa_key, rsa_key_sha);
    else
      std::fprintf(stderr, "rsakey is empty.\n");
    if (security_level < 0 || security_level > 4) {
      std::fprintf(stderr, "securitylevel error.\n");
      return HDRFORGE_SECURITY_LEVEL_ERROR;
    }
    if (!key_summary_wrap(key_slots, wrapped_slots) ||
        !createjsonfile(out_key_path, wrapped_slots, security_level, rsa_key_sha)) {
      std::fprintf(stderr, "createjsonfile error.\n");
      return HDRFORGE_KEY_SUMMARY_FAILED;
    }
  }
  return HDRFORGE_OK;
}

}  // namespace hdrforge
