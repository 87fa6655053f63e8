#include "imgcheck_cli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/platform_util.h>

#include "cmdline.h"
#include "device_constants.h"
#include "image_file.h"
#include "imgcheck_check.h"
#include "imgcheck_keys.h"

namespace imgcheck
{

namespace
{

void define_options(hdrforge::parser &p)
{
    p.add<std::string>(
        "key", 'k',
        "RSA public key, PEM or DER (a private key file serves too): the header must "
        "hold it and both signatures must verify against it",
        false, "");
    p.add<std::string>(
        "keydigest", 'd',
        "SHA-256 of the public key the header must hold: 64 hexadecimal digits, or a "
        "key summary file with RsaKeySha",
        false, "");
    p.add<std::string>(
        "aeskey", 'a',
        "AES key file: its OCEK decrypts, its DECK is checked against the wrapped key", false, "");
    p.add<std::string>("decrypt", 'x', "write the decrypted payload region to this file", false,
                       "");
    p.add<std::string>("constants", 'c',
                       "device constants file (default: $HDRFORGE_DEVICE_CONSTANTS, else "
                       "hdrforge-device-constants.json beside the program)",
                       false, "");
    p.add<std::string>("mp", 'm', "MP header in front of the image: auto, yes or no", false, "auto",
                       hdrforge::oneof_reader<std::string>({"auto", "yes", "no"}));
    p.add("ota", 'o',
          "the file is an OTA header file: only its header signature is checked (needs --key)");
    p.add("json", 'j', "print the report as JSON");
    p.footer("IMAGE");
}

int usage_error(const hdrforge::parser &p, const std::string &why)
{
    std::fprintf(stderr, "imgcheck: %s\n%s", why.c_str(), p.usage().c_str());
    return IMGCHECK_USAGE;
}

} // namespace

int imgcheck_main(int argc, const char *const argv[])
{
    hdrforge::parser p;
    define_options(p);
    const bool parsed = p.parse(argc, argv);
    if (p.exist("help"))
    {
        std::fputs(p.usage().c_str(), stdout);
        return IMGCHECK_OK;
    }
    if (!parsed)
    {
        return usage_error(p, p.error());
    }
    if (p.rest().size() != 1)
    {
        return usage_error(p, p.rest().empty() ? "no image file given"
                                               : "more than one image file given");
    }
    const std::string image_path = p.rest().front();
    const std::string key_path = p.get<std::string>("key");
    const std::string digest_arg = p.get<std::string>("keydigest");
    const std::string aes_path = p.get<std::string>("aeskey");
    const std::string constants = p.get<std::string>("constants");
    const std::string mp = p.get<std::string>("mp");

    check_inputs_t in;
    in.ota = p.exist("ota");
    in.mp = mp == "yes" ? mp_mode_t::present : mp == "no" ? mp_mode_t::absent : mp_mode_t::detect;
    in.decrypt_path = p.get<std::string>("decrypt");
    if (in.ota && (key_path.empty() || !digest_arg.empty()))
    {
        return usage_error(
            p, "--ota needs --key and takes no --keydigest: an OTA header file carries no "
               "public key");
    }

    hdrforge::rsa_key key;
    if (!key_path.empty())
    {
        const std::string why = public_key_load(key_path, key);
        if (!why.empty())
        {
            std::fprintf(stderr, "imgcheck: %s\n", why.c_str());
            return IMGCHECK_USAGE;
        }
        in.key = &key;
    }
    uint8_t digest[32];
    if (!digest_arg.empty())
    {
        const std::string why = key_digest_parse(digest_arg, digest);
        if (!why.empty())
        {
            std::fprintf(stderr, "imgcheck: %s\n", why.c_str());
            return IMGCHECK_USAGE;
        }
        in.key_digest = digest;
    }
    hdrforge::aes_key_slot_t slots[hdrforge::KEY_SLOT_COUNT];
    std::memset(slots, 0, sizeof(slots));
    if (!aes_path.empty())
    {
        if (!hdrforge::aes_key_file_load(aes_path, slots))
        {
            mbedtls_platform_zeroize(slots, sizeof(slots));
            std::fprintf(stderr, "imgcheck: cannot use the AES key file %s\n", aes_path.c_str());
            return IMGCHECK_USAGE;
        }
        in.slots = slots;
    }
    if (!constants.empty())
    {
        if (!hdrforge::device_constants_load_file(constants))
        {
            std::fprintf(stderr, "imgcheck: cannot use the device constants file %s\n",
                         constants.c_str());
            mbedtls_platform_zeroize(slots, sizeof(slots));
            return IMGCHECK_USAGE;
        }
    }
    else
    {
        hdrforge::device_constants_init();
    }

    std::vector<uint8_t> data;
    switch (hdrforge::image_file_read(image_path, IMGCHECK_FILE_MAX, data))
    {
    case hdrforge::read_result::open_failed:
        std::fprintf(stderr, "imgcheck: cannot read %s\n", image_path.c_str());
        mbedtls_platform_zeroize(slots, sizeof(slots));
        return IMGCHECK_USAGE;
    case hdrforge::read_result::too_large:
    case hdrforge::read_result::ok:
        break;
    }
    // A file of IMGCHECK_FILE_MAX bytes or more is read up to that limit and refused by the checks.
    const report_t r = check_file(image_path, data.data(), data.size(), in);
    mbedtls_platform_zeroize(slots, sizeof(slots));
    const std::string out = p.exist("json") ? render_json(r) : render_text(r);
    std::fputs(out.c_str(), stdout);
    return r.ok() ? IMGCHECK_OK : IMGCHECK_CHECK_FAILED;
}

} // namespace imgcheck
