// imgcheck's checks on arbitrary files.
//
// Input: one option octet, then the file. Option bits: 0 OTA header file; 1-2 MP header
// mode (0 detect, 1 present, 2 absent); 3 check against the 2048-bit seed key of the
// rsa_key corpus; 4 check against that key's digest; 5 an AES key file's slots (OCEK,
// DECK); 6 decrypt the region to a scratch file.
//
// Properties: the checks end on every input; the JSON report parses and agrees with the
// verdict; a passing image (not an OTA header file) has a whole header area and a
// payload_size that is a multiple of 4 and ends the file; a decryption that passes wrote
// exactly the region length.
#include <cstring>

#include <cjson/cJSON.h>
#include <mbedtls/sha256.h>

#include "device_constants.h"
#include "fuzz_support.h"
#include "image_file.h"
#include "imgcheck_check.h"
#include "imgcheck_keys.h"

namespace
{

hdrforge::rsa_key &key()
{
    static hdrforge::rsa_key k;
    static const std::string why = imgcheck::public_key_load(KIT_FUZZ_SIGNING_KEY, k);
    if (!why.empty())
    {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::abort();
    }
    return k;
}

const uint8_t *digest()
{
    static uint8_t d[32];
    static const bool done = [] {
        uint8_t fields[260];
        FUZZ_CHECK(imgcheck::public_key_fields(key(), fields, fields + 256));
        mbedtls_sha256_ret(fields, sizeof(fields), d, 0);
        return true;
    }();
    (void)done;
    return d;
}

const hdrforge::aes_key_slot_t *slots()
{
    static hdrforge::aes_key_slot_t s[hdrforge::KEY_SLOT_COUNT];
    static const bool done = [] {
        std::memset(s, 0, sizeof(s));
        static const uint8_t ocek[16] = {0x3a, 0x1f, 0x5c, 0x7e, 0x9b, 0x2d, 0x4f, 0x60,
                                         0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8};
        std::memcpy(s[hdrforge::KEY_SLOT_OCEK].key, ocek, 16);
        s[hdrforge::KEY_SLOT_OCEK].present = 1;
        for (int i = 0; i < 16; ++i)
        {
            s[hdrforge::KEY_SLOT_DECK].key[i] = static_cast<uint8_t>(0xC0 + i);
        }
        s[hdrforge::KEY_SLOT_DECK].present = 1;
        return true;
    }();
    (void)done;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = (fuzz::quiet_stdout(), key(), digest(), slots(),
                               hdrforge::device_constants_load_file(KIT_DEVICE_CONSTANTS));
    FUZZ_CHECK(ready);
    fuzz::Reader in(data, size);
    const uint8_t opt = in.u8();
    const std::vector<uint8_t> file = in.rest();
    const auto block = fuzz::block(file.data(), file.size());

    imgcheck::check_inputs_t ci;
    ci.ota = (opt & 1) != 0;
    const int mp = (opt >> 1) & 3;
    ci.mp = mp == 1   ? imgcheck::mp_mode_t::present
            : mp == 2 ? imgcheck::mp_mode_t::absent
                      : imgcheck::mp_mode_t::detect;
    if ((opt & 8) || ci.ota)
    {
        ci.key = &key();
    }
    if (opt & 16)
    {
        ci.key_digest = digest();
    }
    if (opt & 32)
    {
        ci.slots = slots();
    }
    const fuzz::Scratch &dir = fuzz::Scratch::get();
    if (opt & 64)
    {
        dir.remove("region.bin");
        ci.decrypt_path = dir.path("region.bin");
    }

    const imgcheck::report_t r = imgcheck::check_file("fuzz", block.get(), file.size(), ci);

    const std::string json = imgcheck::render_json(r);
    cJSON *root = cJSON_Parse(json.c_str());
    FUZZ_CHECK(root != nullptr);
    FUZZ_CHECK(cJSON_IsTrue(cJSON_GetObjectItem(root, "ok")) == r.ok());
    cJSON_Delete(root);
    FUZZ_CHECK(!imgcheck::render_text(r).empty());
    for (const imgcheck::check_t &c : r.checks)
    {
        FUZZ_CHECK(!c.name.empty());
    }

    if (r.ok() && !ci.ota)
    {
        FUZZ_CHECK(r.image_size >= 1024);
        const uint32_t payload_size = hdrforge::get_le32(block.get() + r.image_offset + 8);
        FUZZ_CHECK(payload_size % 4 == 0 && 1024u + payload_size == r.image_size);
        if (!ci.decrypt_path.empty())
        {
            const auto out = dir.read("region.bin");
            FUZZ_CHECK(out.has_value() && out->size() == r.encryption.region_length);
        }
    }
    return 0;
}
