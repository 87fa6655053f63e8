#include "imgcheck_check.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "device_constants.h"
#include "image_file.h"
#include "image_header.h"
#include "imgcheck_keys.h"
#include "mp_header.h"

namespace imgcheck
{

using namespace hdrforge;

namespace
{

constexpr size_t SIG_BYTES = 256;

std::string hex_number(uint64_t v, int digits)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

bool all_equal(const uint8_t *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; ++i)
    {
        if (p[i] != v)
        {
            return false;
        }
    }
    return true;
}

// The state of one image while its checks run.
struct image_ctx
{
    const uint8_t *image = nullptr; // image header area and payload (after any MP header)
    size_t size = 0;                // octets of the image in the file
    uint8_t hdr[HDR_AREA_SIZE];     // the header area, 0xFF beyond the end of a short image
    bool payload_complete = false;  // the file holds the whole payload payload_size names
    uint32_t payload_size = 0;
};

void check_size(image_ctx &c, report_t &r)
{
    const uint64_t have = c.size - HDR_AREA_SIZE;
    const uint32_t n = c.payload_size;
    c.payload_complete = n <= have;
    const std::string said = "payload_size " + std::to_string(n);
    if (n % 4 != 0)
    {
        r.fail("payload_size", said + " is not a multiple of 4");
    }
    else if (n > have)
    {
        r.fail("payload_size", said + ", but the file holds only " + std::to_string(have) +
                                   " payload bytes (truncated)");
    }
    else if (n < have)
    {
        r.fail("payload_size",
               said + ", but " + std::to_string(have - n) + " bytes follow the payload");
    }
    else
    {
        r.pass("payload_size", said + ", the file ends with the payload");
    }
}

void check_ic_type(const image_ctx &c, report_t &r)
{
    const uint8_t t = c.hdr[HDR_IC_TYPE];
    if (t == HDR_IC_TYPE_KESTO2)
    {
        r.pass("ic_type", "5, Kesto2");
    }
    else
    {
        r.fail("ic_type", std::to_string(t) + ", not the Kesto2 chip type 5");
    }
}

void check_checksum(const image_ctx &c, report_t &r)
{
    const uint16_t check16 = get_le16(c.hdr + HDR_CHECK16);
    const uint8_t *digest = c.hdr + HDR_IMAGE_DIGEST;
    const bool ff_form = all_equal(digest + 1, HDR_IMAGE_DIGEST_SIZE - 1, 0xFF) &&
                         (digest[0] == 0xFF || digest[0] == 0x00);
    const bool crc_mode = check16 != 0 || ff_form;
    const char *name = crc_mode ? "check16" : "image_digest";
    if (check16 == 0 && all_equal(digest, HDR_IMAGE_DIGEST_SIZE, 0))
    {
        r.skip("checksum", "check16 0 and a zero image_digest: the image carries no checksum");
        return;
    }
    if (!c.payload_complete)
    {
        r.fail(name, "cannot be computed: the payload is incomplete");
        return;
    }
    if (crc_mode)
    {
        const uint16_t crc = image_crc16(c.image, c.payload_size);
        if (crc == check16)
        {
            r.pass("check16", "CRC16 " + hex_number(crc, 4) + " matches");
        }
        else
        {
            r.fail("check16", "CRC16 is " + hex_number(crc, 4) + ", the header holds " +
                                  hex_number(check16, 4));
        }
        return;
    }
    uint8_t sha[HDR_IMAGE_DIGEST_SIZE];
    image_sha256(c.image, c.payload_size, sha);
    if (std::memcmp(sha, digest, sizeof(sha)) == 0)
    {
        r.pass("image_digest", "SHA-256 matches");
    }
    else
    {
        r.fail("image_digest", "SHA-256 is " + hex_octets(sha, sizeof(sha)) +
                                   ", the header holds " +
                                   hex_octets(digest, HDR_IMAGE_DIGEST_SIZE));
    }
}

void verify_signature(rsa_key &key, const char *name, const uint8_t *data, size_t len,
                      const uint8_t *sig, const std::string &against, report_t &r)
{
    if (pss_verify(key, data, len, sig))
    {
        r.pass(name, "RSASSA-PSS signature verified against " + against);
    }
    else
    {
        r.fail(name, "RSASSA-PSS signature does not verify against " + against);
    }
}

void check_signatures(const image_ctx &c, const check_inputs_t &in, report_t &r)
{
    const uint8_t *modulus = c.hdr + HDR_RSA_MODULUS;
    const uint8_t *exponent = c.hdr + HDR_RSA_EXPONENT;
    const bool key_unset = all_equal(modulus, SIG_BYTES, 0xFF) && all_equal(exponent, 4, 0xFF);
    const bool payload_unsigned = all_equal(c.hdr + HDR_PAYLOAD_SIG, SIG_BYTES, 0xFF);
    const bool header_unsigned = all_equal(c.hdr + HDR_HEADER_SIG, SIG_BYTES, 0xFF);
    const bool asked = in.key != nullptr || in.key_digest != nullptr;

    if (key_unset && payload_unsigned && header_unsigned)
    {
        if (asked)
        {
            r.fail("payload_sig", "the image is not signed");
            r.fail("header_sig", "the image is not signed");
        }
        else
        {
            r.skip("signatures", "the image is not signed");
        }
        return;
    }

    rsa_key embedded;
    const bool embedded_ok = !key_unset && public_key_from_fields(modulus, exponent, embedded);
    rsa_key *verify_key = nullptr;
    std::string against;
    if (in.key != nullptr)
    {
        uint8_t m[SIG_BYTES], e[4];
        if (!public_key_fields(*in.key, m, e))
        {
            r.fail("rsa_modulus", "the given key is not a 2048-bit RSA key with a 4-byte exponent, "
                                  "the header cannot hold it");
        }
        else if (std::memcmp(m, modulus, SIG_BYTES) != 0 || std::memcmp(e, exponent, 4) != 0)
        {
            r.fail("rsa_modulus", key_unset
                                      ? "the header holds no public key"
                                      : "the header holds another public key than the given one");
        }
        else
        {
            r.pass("rsa_modulus", "the header holds the given public key");
        }
        verify_key = in.key;
        against = "the given key";
    }
    else
    {
        if (in.key_digest != nullptr)
        {
            uint8_t d[32];
            mbedtls_sha256_ret(c.hdr + HDR_RSA_MODULUS, SIG_BYTES + 4, d, 0);
            if (std::memcmp(d, in.key_digest, sizeof(d)) == 0)
            {
                r.pass("rsa_modulus", "the header's public key has the given digest");
            }
            else
            {
                r.fail("rsa_modulus", "the header's public key has the digest " +
                                          hex_octets(d, 32) + ", not the given " +
                                          hex_octets(in.key_digest, 32));
            }
            against = "the header's key of the given digest";
        }
        else
        {
            r.skip("rsa_modulus", "no key or key digest given: the key in the header is not "
                                  "authenticated");
            against = "the key in the header";
        }
        if (!embedded_ok)
        {
            r.fail("rsa_modulus", key_unset ? "the header holds no public key to verify with"
                                            : "the header's modulus and exponent are no usable "
                                              "RSA-2048 public key");
            r.fail("payload_sig", "cannot be verified without a public key");
            r.fail("header_sig", "cannot be verified without a public key");
            return;
        }
        verify_key = &embedded;
    }

    if (!c.payload_complete)
    {
        r.fail("payload_sig", "cannot be verified: the payload is incomplete");
    }
    else if (payload_unsigned)
    {
        r.fail("payload_sig", "the payload is not signed");
    }
    else
    {
        verify_signature(*verify_key, "payload_sig", c.image + HDR_PAYLOAD, c.payload_size,
                         c.hdr + HDR_PAYLOAD_SIG, against, r);
    }
    if (header_unsigned)
    {
        r.fail("header_sig", "the header is not signed");
    }
    else
    {
        verify_signature(*verify_key, "header_sig", c.hdr, HDR_HEADER_SIGNED_LEN,
                         c.hdr + HDR_HEADER_SIG, against, r);
    }
}

// The payload key of the image's key type from the AES key file and the device constants.
// Key type 4 takes the DECK of the key file, or else the one wrapped into the header.
bool region_key(const image_ctx &c, int key_type, const check_inputs_t &in, uint8_t key[16],
                std::string &why)
{
    aes_key_slot_t slots[KEY_SLOT_COUNT];
    std::memset(slots, 0, sizeof(slots));
    if (in.slots != nullptr)
    {
        std::memcpy(slots, in.slots, sizeof(slots));
    }
    if ((key_type == ENC_KEY_OCEK || key_type == ENC_KEY_OCEK_WITH_OEMCONST) &&
        !slots[KEY_SLOT_OCEK].present)
    {
        why = in.slots
                  ? "the AES key file has no OCEK"
                  : "key type " + std::to_string(key_type) + " needs the OCEK of an AES key file";
        return false;
    }
    if (key_type == ENC_KEY_ON_FLASH && !slots[KEY_SLOT_DECK].present)
    {
        if (!deck_unwrap(c.hdr + HDR_WRAPPED_KEY, slots[KEY_SLOT_DECK].key))
        {
            why = "the device constants are unavailable";
            return false;
        }
        slots[KEY_SLOT_DECK].present = 1;
    }
    const bool ok = payload_key_derive(key_type, slots, key, nullptr) == 0;
    mbedtls_platform_zeroize(slots, sizeof(slots));
    if (!ok)
    {
        why = "the payload key cannot be derived (device constants unavailable?)";
    }
    return ok;
}

void check_encryption(const image_ctx &c, const check_inputs_t &in, report_t &r)
{
    const uint16_t flags = get_le16(c.hdr + HDR_IMAGE_FLAGS);
    encryption_t &e = r.encryption;
    r.has_encryption = true;
    e.encrypted = image_flags_encrypted(flags);
    e.xip = (flags & IMG_FLAG_XIP) != 0;
    e.key_type = (flags >> 4) & 7;
    const char *kt = enc_key_type_name(e.key_type);
    e.key_type_name = kt ? kt : "";
    if (!e.encrypted)
    {
        if (!in.decrypt_path.empty())
        {
            r.fail("decrypt", "the image's payload is not encrypted");
        }
        return;
    }

    bool region_ok = true;
    if ((flags & IMG_FLAG_XIP) && (flags & IMG_FLAG_ENCRYPT))
    {
        r.fail("image_flags", "bits 0 and 1 are both set (execute-in-place and encrypted)");
        region_ok = false;
    }
    else if (kt == nullptr)
    {
        r.fail("image_flags", "key type " + std::to_string(e.key_type) + " is not valid");
        region_ok = false;
    }
    else
    {
        r.pass("image_flags",
               std::string(e.xip ? "execute-in-place encryption" : "encrypted region") +
                   ", key type " + std::to_string(e.key_type) + " " + kt);
    }

    const uint32_t region_addr = get_le32(c.hdr + HDR_REGION_ADDR);
    const uint32_t flash_addr = get_le32(c.hdr + HDR_FLASH_ADDR);
    const uint32_t region_len = get_le32(c.hdr + HDR_REGION_LEN);
    if (!(region_addr & IMG_ADDR_BIT24) || !(flash_addr & IMG_ADDR_BIT24))
    {
        r.fail("region_addr", "bit 24 of region_addr and flash_addr is not set: the payload was "
                              "never encrypted");
        region_ok = false;
    }
    if (region_addr < flash_addr)
    {
        r.fail("region_addr", "region_addr " + hex_number(region_addr, 8) +
                                  " lies below flash_addr " + hex_number(flash_addr, 8));
        return;
    }
    e.region_offset = region_addr - flash_addr;
    e.region_length = region_len;
    if (e.region_offset < HDR_AREA_SIZE)
    {
        r.fail("region_addr", "the region starts at " + std::to_string(e.region_offset) +
                                  ", inside the 1024-byte header area");
        region_ok = false;
    }
    if (region_len % 16 != 0)
    {
        r.fail("region_len", std::to_string(region_len) + " is not a multiple of 16");
        region_ok = false;
    }
    else if (e.region_offset + region_len > c.size)
    {
        r.fail("region_len", "the region [" + std::to_string(e.region_offset) + ", " +
                                 std::to_string(e.region_offset + region_len) +
                                 ") runs past the end of the image (" + std::to_string(c.size) +
                                 " bytes)");
        region_ok = false;
    }
    else if (region_ok)
    {
        r.pass("region_len", "region [" + std::to_string(e.region_offset) + ", " +
                                 std::to_string(e.region_offset + region_len) +
                                 ") lies in the image");
    }

    if (e.key_type == ENC_KEY_ON_FLASH && in.slots != nullptr && in.slots[KEY_SLOT_DECK].present)
    {
        uint8_t payload_key[16], wrapped[16];
        if (payload_key_derive(ENC_KEY_ON_FLASH, in.slots, payload_key, wrapped) != 0)
        {
            r.fail("wrapped_key", "cannot be checked: the device constants are unavailable");
        }
        else if (std::memcmp(wrapped, c.hdr + HDR_WRAPPED_KEY, 16) != 0)
        {
            r.fail("wrapped_key", "does not hold the DECK of the AES key file");
        }
        else
        {
            r.pass("wrapped_key", "holds the DECK of the AES key file");
        }
        mbedtls_platform_zeroize(payload_key, sizeof(payload_key));
    }

    if (in.decrypt_path.empty())
    {
        return;
    }
    if (!region_ok)
    {
        r.fail("decrypt", "the region cannot be decrypted (see above)");
        return;
    }
    uint8_t key[16];
    std::string why;
    if (!region_key(c, e.key_type, in, key, why))
    {
        r.fail("decrypt", why);
        return;
    }
    std::vector<uint8_t> plain(c.image + e.region_offset, c.image + e.region_offset + region_len);
    static const uint8_t zero_iv[16] = {0};
    aes_rev_cbc_decrypt(key, zero_iv, plain.data(), plain.size());
    mbedtls_platform_zeroize(key, sizeof(key));
    const write_result w = image_file_write(in.decrypt_path, plain.data(), plain.size());
    mbedtls_platform_zeroize(plain.data(), plain.size());
    if (w != write_result::ok)
    {
        r.fail("decrypt", "cannot write " + in.decrypt_path);
        return;
    }
    e.decrypted_to = in.decrypt_path;
    r.pass("decrypt",
           std::to_string(region_len) + " bytes of the region decrypted to " + in.decrypt_path);
}

const mp_element_t *find(const std::vector<mp_element_t> &els, uint16_t type, size_t from = 0)
{
    for (const mp_element_t &e : els)
    {
        if (e.type == type && e.offset >= from)
        {
            return &e;
        }
    }
    return nullptr;
}

// An element that must hold `want`, of `len` octets (1, 2 or 4, little-endian).
void expect_value(report_t &r, const mp_element_t *e, uint16_t type, size_t len, uint32_t want,
                  const std::string &what)
{
    const std::string name = "mp." + mp_element_name(type);
    if (e == nullptr)
    {
        r.fail(name, "element " + hex_number(type, 2) + " is missing");
        return;
    }
    if (e->length != len)
    {
        r.fail(name,
               "holds " + std::to_string(e->length) + " bytes, expected " + std::to_string(len));
        return;
    }
    const uint32_t v = len == 1 ? e->value[0] : len == 2 ? get_le16(e->value) : get_le32(e->value);
    if (v == want)
    {
        r.pass(name, hex_number(v, static_cast<int>(2 * len)) + " equals " + what);
    }
    else
    {
        r.fail(name, hex_number(v, static_cast<int>(2 * len)) + ", expected " +
                         hex_number(want, static_cast<int>(2 * len)) + " (" + what + ")");
    }
}

void check_mp(const std::vector<mp_element_t> &els, const uint8_t hdr[HDR_AREA_SIZE],
              size_t image_size, report_t &r)
{
    const mp_element_t *bin = find(els, MP_EL_BIN_ID);
    if (bin != nullptr)
    {
        const char *name = mp_bin_id_name(get_le16(bin->value));
        if (name)
        {
            r.pass("mp.bin_id", hex_number(get_le16(bin->value), 4) + " " + name);
        }
        else
        {
            r.fail("mp.bin_id", hex_number(get_le16(bin->value), 4) + " is not a known bin ID");
        }
    }
    const mp_element_t *part = find(els, MP_EL_PART_NUMBER);
    if (part != nullptr)
    {
        size_t len = 0;
        while (len < part->length && part->value[len] != 0)
        {
            ++len;
        }
        if (len > 31 || len == part->length)
        {
            r.fail("mp.part_number", "has no terminating zero within 32 bytes");
        }
        else if (!all_equal(part->value + len + 1, part->length - len - 1, 0xFF))
        {
            r.fail("mp.part_number", "the bytes after the terminating zero are not all 0xFF");
        }
        else
        {
            r.pass("mp.part_number",
                   std::to_string(len) + " characters, zero-terminated, 0xFF fill");
        }
    }
    const mp_element_t *size = find(els, MP_EL_IMAGE_SIZE);
    if (size != nullptr)
    {
        expect_value(r, size, MP_EL_IMAGE_SIZE, 4, static_cast<uint32_t>(image_size),
                     "the length of the image after the MP header");
    }

    const uint32_t img_ver = get_le32(hdr + HDR_IMG_VER);
    const mp_element_t *version = find(els, MP_EL_VERSION);
    if (version != nullptr && img_ver != 0xFFFFFFFFu)
    {
        expect_value(r, version, MP_EL_VERSION, 4, img_ver, "the image's img_ver");
    }

    // Optional elements: each known type once, in the order the MP stage writes them.
    static const uint16_t order[] = {MP_EL_DEPENDENCIES, MP_EL_COMMENT,    MP_EL_AUTHOR,
                                     MP_EL_DATE,         MP_EL_REVISION,   MP_EL_CONSTANT_ONE,
                                     MP_EL_IMG_ID,       MP_EL_FLASH_ADDR, MP_EL_IMAGE_SIZE_ALSO,
                                     MP_EL_SECURE_VER,   MP_EL_IMG_VER,    MP_EL_VERVER};
    size_t next = 0;
    bool order_ok = true;
    for (const mp_element_t &e : els)
    {
        if (e.offset < MP_OPTIONAL_OFFSET)
        {
            continue;
        }
        size_t k = 0;
        while (k < sizeof(order) / sizeof(order[0]) && order[k] != e.type)
        {
            ++k;
        }
        if (k == sizeof(order) / sizeof(order[0]))
        {
            r.fail("mp_header", "unknown element type " + hex_number(e.type, 4) + " at offset " +
                                    std::to_string(e.offset));
            order_ok = false;
        }
        else if (k < next)
        {
            r.fail("mp_header", "element " + mp_element_name(e.type) + " at offset " +
                                    std::to_string(e.offset) + " is repeated or out of order");
            order_ok = false;
        }
        else
        {
            next = k + 1;
        }
    }
    if (order_ok)
    {
        r.pass("mp_header", std::to_string(els.size()) + " elements, zero fill after the last");
    }

    const mp_element_t *deps = find(els, MP_EL_DEPENDENCIES, MP_OPTIONAL_OFFSET);
    if (deps != nullptr)
    {
        bool ok = deps->length % 6 == 0 && deps->length > 0;
        for (size_t i = 0; ok && i < deps->length; i += 6)
        {
            ok = mp_dependency_key_name(get_le16(deps->value + i)) != nullptr;
        }
        if (ok)
        {
            r.pass("mp.dependencies",
                   std::to_string(deps->length / 6) + " entries of known bin IDs");
        }
        else
        {
            r.fail("mp.dependencies", "not a list of 6-byte entries of dependency bin IDs");
        }
    }
    const mp_element_t *revision = find(els, MP_EL_REVISION, MP_OPTIONAL_OFFSET);
    if (revision != nullptr && revision->length != 1)
    {
        r.fail("mp.revision", "holds " + std::to_string(revision->length) + " bytes, expected 1");
    }

    const uint32_t flash_addr = get_le32(hdr + HDR_FLASH_ADDR);
    expect_value(r, find(els, MP_EL_CONSTANT_ONE, MP_OPTIONAL_OFFSET), MP_EL_CONSTANT_ONE, 1, 1,
                 "the fixed value");
    expect_value(r, find(els, MP_EL_IMG_ID, MP_OPTIONAL_OFFSET), MP_EL_IMG_ID, 2,
                 get_le16(hdr + HDR_IMG_ID), "the image's img_id");
    const mp_element_t *fa = find(els, MP_EL_FLASH_ADDR, MP_OPTIONAL_OFFSET);
    if (flash_addr != 0xFFFFFFFFu)
    {
        expect_value(r, fa, MP_EL_FLASH_ADDR, 4, flash_addr & ~IMG_ADDR_BIT24,
                     "the image's flash_addr without bit 24");
    }
    else if (fa != nullptr)
    {
        r.fail("mp.flash_addr", "present although the image's flash_addr is not set");
    }
    expect_value(r, find(els, MP_EL_IMAGE_SIZE_ALSO, MP_OPTIONAL_OFFSET), MP_EL_IMAGE_SIZE_ALSO, 4,
                 static_cast<uint32_t>(image_size), "the length of the image");
    expect_value(r, find(els, MP_EL_SECURE_VER, MP_OPTIONAL_OFFSET), MP_EL_SECURE_VER, 1,
                 hdr[HDR_SECURE_VER], "the image's secure_ver");
    const uint32_t want_ver = img_ver != 0xFFFFFFFFu
                                  ? img_ver
                                  : (version != nullptr ? get_le32(version->value) : 0xFFFFFFFFu);
    expect_value(r, find(els, MP_EL_IMG_VER, MP_OPTIONAL_OFFSET), MP_EL_IMG_VER, 4, want_ver,
                 img_ver != 0xFFFFFFFFu ? "the image's img_ver" : "the version element");
    const mp_element_t *verver = find(els, MP_EL_VERVER, MP_OPTIONAL_OFFSET);
    if (verver == nullptr)
    {
        r.fail("mp.verver", "element 0x22 is missing");
    }
    else if (verver->length != 1)
    {
        r.fail("mp.verver", "holds " + std::to_string(verver->length) + " bytes, expected 1");
    }
}

} // namespace

report_t check_file(const std::string &name, const uint8_t *data, size_t size,
                    const check_inputs_t &in)
{
    report_t r;
    r.path = name;
    r.file_size = size;
    r.ota = in.ota;

    if (size >= IMGCHECK_FILE_MAX)
    {
        r.fail("file_size", "the file is larger than any image hdrforge writes");
        return r;
    }

    r.has_mp =
        in.mp == mp_mode_t::present || (in.mp == mp_mode_t::detect && mp_header_detect(data, size));
    std::vector<mp_element_t> elements;
    if (r.has_mp)
    {
        if (size < MP_HEADER_SIZE)
        {
            r.fail("mp_header", "the file ends at " + std::to_string(size) +
                                    ", inside the 512-byte MP header (truncated)");
            return r;
        }
        elements = mp_header_read(data, r);
        r.image_offset = MP_HEADER_SIZE;
    }
    r.image_size = size - r.image_offset;

    image_ctx c;
    c.image = data + r.image_offset;
    c.size = r.image_size;
    std::memset(c.hdr, 0xFF, sizeof(c.hdr));
    if (c.size > 0)
    {
        std::memcpy(c.hdr, c.image, c.size < sizeof(c.hdr) ? c.size : sizeof(c.hdr));
    }

    if (in.ota)
    {
        if (c.size < HDR_HEADER_SIG + SIG_BYTES)
        {
            r.fail("header_sig",
                   "the file ends at " + std::to_string(c.size) +
                       ", before the end of the header signature at 1008 (truncated)");
        }
        else
        {
            field_t f;
            f.name = "header_sig";
            f.offset = r.image_offset + HDR_HEADER_SIG;
            f.size = SIG_BYTES;
            f.text = hex_octets(c.image + HDR_HEADER_SIG, SIG_BYTES);
            r.header_fields.push_back(f);
            if (in.key == nullptr)
            {
                r.fail("header_sig", "an OTA header file is checked against a given key only");
            }
            else
            {
                verify_signature(*in.key, "header_sig", c.image, HDR_HEADER_SIGNED_LEN,
                                 c.image + HDR_HEADER_SIG, "the given key", r);
            }
        }
    }
    else if (c.size < HDR_AREA_SIZE)
    {
        r.fail("header", "the image is " + std::to_string(c.size) +
                             " bytes, shorter than its 1024-byte header area (truncated)");
    }
    else
    {
        header_fields_read(c.image, r.image_offset, r);
        c.payload_size = get_le32(c.hdr + HDR_PAYLOAD_SIZE);
        check_size(c, r);
        check_ic_type(c, r);
        check_checksum(c, r);
        check_signatures(c, in, r);
        check_encryption(c, in, r);
    }
    if (r.has_mp)
    {
        check_mp(elements, c.hdr, c.size, r);
    }
    return r;
}

} // namespace imgcheck
