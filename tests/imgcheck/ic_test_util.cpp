#include "ic_test_util.h"

#include <map>
#include <memory>
#include <stdexcept>

#include "device_constants.h"
#include "image_file.h"
#include "imgcheck_keys.h"

namespace ictest
{

const char *const kAesKeyFile = "{\"OCEK\": \"3a1f5c7e9b2d4f60718293a4b5c6d7e8\",\n"
                                " \"DECK\": \"c0c1c2c3c4c5c6c7c8c9cacbcccdcecf\",\n"
                                " \"PASSWORD\": \"000a5f3c2b1d4e6f8a9b0c1d2e3f4051\"}\n";

void aes_slots(hdrforge::aes_key_slot_t slots[hdrforge::KEY_SLOT_COUNT])
{
    hftest::scratch_dir d;
    hftest::write_text(d / "keys.json", kAesKeyFile);
    for (int i = 0; i < hdrforge::KEY_SLOT_COUNT; ++i)
    {
        slots[i] = hdrforge::aes_key_slot_t{};
    }
    if (!hdrforge::aes_key_file_load(d / "keys.json", slots))
    {
        throw std::runtime_error("key file not loaded");
    }
}

bytes code_image(const code_layout &l)
{
    bytes img(1024, 0xFF);
    img[0] = 5;
    hdrforge::put_le16(img.data() + 2, l.flags);
    hdrforge::put_le16(img.data() + 4, 0x2793);
    if (hdrforge::image_flags_encrypted(l.flags))
    {
        hdrforge::put_le32(img.data() + 32, l.flash_addr + l.region_offset);
        hdrforge::put_le32(img.data() + 36, l.region_len);
        hdrforge::put_le32(img.data() + 40, l.flash_addr);
    }
    for (size_t i = 0; i < l.payload_len; ++i)
    {
        img.push_back(static_cast<uint8_t>(i * 11 + 7));
    }
    return img;
}

void load_dev_constants()
{
    if (!hdrforge::device_constants_load_file(hftest::dev_constants_path()))
    {
        throw std::runtime_error("development device constants not loaded");
    }
}

imgcheck::report_t check(const bytes &data, const imgcheck::check_inputs_t &in)
{
    return imgcheck::check_file("image", data.data(), data.size(), in);
}

std::string failures(const imgcheck::report_t &r)
{
    std::string s;
    for (const std::string &n : r.failures())
    {
        s += (s.empty() ? "" : " ") + n;
    }
    return s.empty() ? "(none)" : s;
}

bool failed(const imgcheck::report_t &r, const std::string &name)
{
    for (const std::string &n : r.failures())
    {
        if (n == name)
        {
            return true;
        }
    }
    return false;
}

hdrforge::rsa_key &public_key(const std::string &kind)
{
    static std::map<std::string, std::unique_ptr<hdrforge::rsa_key>> keys;
    auto &slot = keys[kind];
    if (!slot)
    {
        slot = std::make_unique<hdrforge::rsa_key>();
        const std::string why =
            imgcheck::public_key_load(hftest::public_key_path(hftest::key_path(kind)), *slot);
        if (!why.empty())
        {
            throw std::runtime_error(why);
        }
    }
    return *slot;
}

} // namespace ictest
