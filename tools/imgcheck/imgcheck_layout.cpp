#include "imgcheck_layout.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "image_file.h"
#include "image_header.h"
#include "mp_header.h"
#include "payload_crypt.h"

namespace imgcheck
{

using namespace hdrforge;

namespace
{

constexpr size_t MP_HEAD = 3; // type (2) and length (1)

struct mandatory_t
{
    size_t offset;
    uint16_t type;
    uint8_t length;
};

const mandatory_t mandatory[] = {
    {MP_BIN_ID, MP_EL_BIN_ID, 2},
    {MP_VERSION, MP_EL_VERSION, 4},
    {MP_PART_NUMBER, MP_EL_PART_NUMBER, 32},
    {MP_IMAGE_SIZE, MP_EL_IMAGE_SIZE, 4},
};

std::string hex_number(uint64_t v, int digits)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

field_t number_field(const std::string &name, size_t offset, size_t size, uint64_t v, bool hex,
                     const std::string &note = "")
{
    field_t f;
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.numeric = true;
    f.number = v;
    f.text = hex ? hex_number(v, static_cast<int>(2 * size)) : std::to_string(v);
    f.note = note;
    return f;
}

field_t octets_field(const std::string &name, size_t offset, const uint8_t *p, size_t size,
                     const std::string &note = "")
{
    field_t f;
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.text = hex_octets(p, size);
    f.note = note;
    return f;
}

// 8-bit text shown in quotes, with anything unprintable as \xNN.
std::string quoted(const uint8_t *p, size_t n)
{
    std::string s = "\"";
    for (size_t i = 0; i < n; ++i)
    {
        const uint8_t c = p[i];
        if (c == '"' || c == '\\')
        {
            s += '\\';
            s += static_cast<char>(c);
        }
        else if (c >= 0x20 && c < 0x7F)
        {
            s += static_cast<char>(c);
        }
        else
        {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02X", c);
            s += buf;
        }
    }
    return s + "\"";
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

std::string unset_note(uint32_t v)
{
    return v == 0xFFFFFFFFu ? "not set" : "";
}

std::string version_note(uint32_t v)
{
    if (v == 0xFFFFFFFFu)
    {
        return "not set";
    }
    char bytes[32];
    std::snprintf(bytes, sizeof(bytes), "%u.%u.%u.%u", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                  v >> 24);
    return "packed form " + version_packed_text(v) + ", byte form " + bytes;
}

field_t element_field(const mp_element_t &e)
{
    const std::string name = mp_element_name(e.type);
    const uint8_t *v = e.value;
    const size_t n = e.length;
    switch (e.type)
    {
    case MP_EL_BIN_ID:
        if (n == 2)
        {
            const char *bin = mp_bin_id_name(get_le16(v));
            return number_field(name, e.offset, n, get_le16(v), true, bin ? bin : "unknown bin ID");
        }
        break;
    case MP_EL_VERSION:
    case MP_EL_IMG_VER:
        if (n == 4)
        {
            return number_field(name, e.offset, n, get_le32(v), true, version_note(get_le32(v)));
        }
        break;
    case MP_EL_IMAGE_SIZE:
    case MP_EL_IMAGE_SIZE_ALSO:
        if (n == 4)
        {
            return number_field(name, e.offset, n, get_le32(v), false);
        }
        break;
    case MP_EL_FLASH_ADDR:
        if (n == 4)
        {
            return number_field(name, e.offset, n, get_le32(v), true);
        }
        break;
    case MP_EL_IMG_ID:
        if (n == 2)
        {
            return number_field(name, e.offset, n, get_le16(v), true);
        }
        break;
    case MP_EL_CONSTANT_ONE:
    case MP_EL_SECURE_VER:
    case MP_EL_VERVER:
        if (n == 1)
        {
            return number_field(name, e.offset, n, v[0], false,
                                e.type == MP_EL_VERVER ? (v[0] == 1 ? "byte form" : "packed form")
                                                       : "");
        }
        break;
    case MP_EL_REVISION:
        if (n == 1)
        {
            return number_field(name, e.offset, n, v[0], true);
        }
        break;
    case MP_EL_PART_NUMBER:
    {
        size_t len = 0;
        while (len < n && v[len] != 0)
        {
            ++len;
        }
        field_t f;
        f.name = name;
        f.offset = e.offset;
        f.size = n;
        f.text = quoted(v, len);
        f.note = len < n ? "zero-terminated, " + std::to_string(n - len - 1) + " fill bytes"
                         : "no terminating zero";
        return f;
    }
    case MP_EL_COMMENT:
    case MP_EL_AUTHOR:
    case MP_EL_DATE:
    {
        field_t f;
        f.name = name;
        f.offset = e.offset;
        f.size = n;
        f.text = quoted(v, n);
        return f;
    }
    case MP_EL_DEPENDENCIES:
    {
        field_t f;
        f.name = name;
        f.offset = e.offset;
        f.size = n;
        for (size_t i = 0; i + 6 <= n; i += 6)
        {
            const uint16_t id = get_le16(v + i);
            const char *key = mp_dependency_key_name(id);
            if (i)
            {
                f.text += ", ";
            }
            f.text += hex_number(id, 4) + " " + (key ? key : "unknown") + " " +
                      version_packed_text(get_le32(v + i + 2));
        }
        if (n % 6)
        {
            f.text += (f.text.empty() ? "" : ", ") + std::string("trailing ") +
                      hex_octets(v + n - n % 6, n % 6);
        }
        return f;
    }
    default:
        break;
    }
    return octets_field(name, e.offset, v, n, "unexpected length");
}

} // namespace

bool mp_header_detect(const uint8_t *data, size_t size)
{
    for (const mandatory_t &m : mandatory)
    {
        if (size < m.offset + MP_HEAD || get_le16(data + m.offset) != m.type ||
            data[m.offset + 2] != m.length)
        {
            return false;
        }
    }
    return true;
}

std::string mp_element_name(uint16_t type)
{
    switch (type)
    {
    case MP_EL_BIN_ID:
        return "bin_id";
    case MP_EL_VERSION:
        return "version";
    case MP_EL_PART_NUMBER:
        return "part_number";
    case MP_EL_IMAGE_SIZE:
    case MP_EL_IMAGE_SIZE_ALSO:
        return "image_size";
    case MP_EL_CONSTANT_ONE:
        return "constant_one";
    case MP_EL_IMG_ID:
        return "img_id";
    case MP_EL_FLASH_ADDR:
        return "flash_addr";
    case MP_EL_SECURE_VER:
        return "secure_ver";
    case MP_EL_IMG_VER:
        return "img_ver";
    case MP_EL_DEPENDENCIES:
        return "dependencies";
    case MP_EL_VERVER:
        return "verver";
    case MP_EL_COMMENT:
        return "comment";
    case MP_EL_AUTHOR:
        return "author";
    case MP_EL_DATE:
        return "date";
    case MP_EL_REVISION:
        return "revision";
    default:
        return "element_" + hex_number(type, 4);
    }
}

std::vector<mp_element_t> mp_header_read(const uint8_t *mp, report_t &r)
{
    std::vector<mp_element_t> elements;
    for (const mandatory_t &m : mandatory)
    {
        const std::string name = mp_element_name(m.type);
        const uint16_t type = get_le16(mp + m.offset);
        const uint8_t length = mp[m.offset + 2];
        if (type != m.type || length != m.length)
        {
            r.fail("mp." + name, "element head at offset " + std::to_string(m.offset) +
                                     " is type " + hex_number(type, 4) + " length " +
                                     std::to_string(length) + ", expected type " +
                                     hex_number(m.type, 4) + " length " + std::to_string(m.length));
            continue;
        }
        mp_element_t e;
        e.type = m.type;
        e.offset = m.offset;
        e.length = m.length;
        e.value = mp + m.offset + MP_HEAD;
        elements.push_back(e);
    }
    // The mandatory elements fill offsets 0 to 53 exactly: 5 + 7 + 35 + 7 = 54.
    size_t pos = MP_OPTIONAL_OFFSET;
    while (pos < MP_HEADER_SIZE)
    {
        if (all_equal(mp + pos, MP_HEADER_SIZE - pos, 0))
        {
            break;
        }
        if (MP_HEADER_SIZE - pos < MP_HEAD)
        {
            r.fail("mp_header", "octets at offset " + std::to_string(pos) +
                                    " are neither an element nor zero fill");
            break;
        }
        mp_element_t e;
        e.type = get_le16(mp + pos);
        e.offset = pos;
        e.length = mp[pos + 2];
        e.value = mp + pos + MP_HEAD;
        if (e.type == 0)
        {
            r.fail("mp_header", "element of type 0 at offset " + std::to_string(pos) +
                                    " before the end of the elements (the fill must be all zero)");
            break;
        }
        if (pos + MP_HEAD + e.length > MP_HEADER_SIZE)
        {
            r.fail("mp_header", "element " + mp_element_name(e.type) + " at offset " +
                                    std::to_string(pos) + " runs past the 512-byte header");
            break;
        }
        elements.push_back(e);
        pos += MP_HEAD + e.length;
    }
    for (const mp_element_t &e : elements)
    {
        r.mp_fields.push_back(element_field(e));
    }
    return elements;
}

void header_fields_read(const uint8_t *image, size_t base, report_t &r)
{
    std::vector<field_t> &f = r.header_fields;
    const uint8_t *h = image;
    f.push_back(
        number_field("ic_type", base + HDR_IC_TYPE, 1, h[HDR_IC_TYPE], false,
                     h[HDR_IC_TYPE] == HDR_IC_TYPE_KESTO2 ? "Kesto2" : "not the Kesto2 chip type"));
    f.push_back(number_field("secure_ver", base + HDR_SECURE_VER, 1, h[HDR_SECURE_VER], false));

    const uint16_t flags = get_le16(h + HDR_IMAGE_FLAGS);
    std::string note;
    if (flags & IMG_FLAG_XIP)
    {
        note += "execute-in-place, ";
    }
    if (image_flags_encrypted(flags))
    {
        const int key_type = (flags >> 4) & 7;
        const char *kt = enc_key_type_name(key_type);
        note += "encrypted, key type " + std::to_string(key_type) + " " + (kt ? kt : "(invalid)");
    }
    else
    {
        note += "plain";
    }
    f.push_back(number_field("image_flags", base + HDR_IMAGE_FLAGS, 2, flags, true, note));

    const uint16_t img_id = get_le16(h + HDR_IMG_ID);
    const char *type_name = image_id_name(img_id);
    f.push_back(
        number_field("img_id", base + HDR_IMG_ID, 2, img_id, true, type_name ? type_name : ""));
    f.push_back(number_field("check16", base + HDR_CHECK16, 2, get_le16(h + HDR_CHECK16), true));
    f.push_back(number_field("payload_size", base + HDR_PAYLOAD_SIZE, 4,
                             get_le32(h + HDR_PAYLOAD_SIZE), false));
    f.push_back(octets_field("format_uuid", base + HDR_FORMAT_UUID, h + HDR_FORMAT_UUID, 16,
                             all_equal(h + HDR_FORMAT_UUID, 16, 0xFF) ? "not set" : ""));
    const uint32_t region_addr = get_le32(h + HDR_REGION_ADDR);
    const uint32_t region_len = get_le32(h + HDR_REGION_LEN);
    const uint32_t flash_addr = get_le32(h + HDR_FLASH_ADDR);
    f.push_back(number_field("region_addr", base + HDR_REGION_ADDR, 4, region_addr, true,
                             unset_note(region_addr)));
    f.push_back(number_field("region_len", base + HDR_REGION_LEN, 4, region_len, false,
                             unset_note(region_len)));
    f.push_back(number_field("flash_addr", base + HDR_FLASH_ADDR, 4, flash_addr, true,
                             unset_note(flash_addr)));
    f.push_back(octets_field("wrapped_key", base + HDR_WRAPPED_KEY, h + HDR_WRAPPED_KEY, 16,
                             all_equal(h + HDR_WRAPPED_KEY, 16, 0xFF) ? "not set" : ""));
    f.push_back(number_field("img_ver", base + HDR_IMG_VER, 4, get_le32(h + HDR_IMG_VER), true,
                             version_note(get_le32(h + HDR_IMG_VER))));
    f.push_back(octets_field("rsa_modulus", base + HDR_RSA_MODULUS, h + HDR_RSA_MODULUS, 256,
                             all_equal(h + HDR_RSA_MODULUS, 256, 0xFF) ? "not set" : "big-endian"));
    const uint32_t e = static_cast<uint32_t>(h[HDR_RSA_EXPONENT]) << 24 |
                       static_cast<uint32_t>(h[HDR_RSA_EXPONENT + 1]) << 16 |
                       static_cast<uint32_t>(h[HDR_RSA_EXPONENT + 2]) << 8 |
                       h[HDR_RSA_EXPONENT + 3];
    f.push_back(number_field("rsa_exponent", base + HDR_RSA_EXPONENT, 4, e, true,
                             e == 0xFFFFFFFFu ? "not set" : "big-endian"));
    f.push_back(octets_field("image_digest", base + HDR_IMAGE_DIGEST, h + HDR_IMAGE_DIGEST,
                             HDR_IMAGE_DIGEST_SIZE));
    f.push_back(octets_field("payload_sig", base + HDR_PAYLOAD_SIG, h + HDR_PAYLOAD_SIG, 256,
                             all_equal(h + HDR_PAYLOAD_SIG, 256, 0xFF) ? "not signed" : ""));
    f.push_back(octets_field("header_sig", base + HDR_HEADER_SIG, h + HDR_HEADER_SIG, 256,
                             all_equal(h + HDR_HEADER_SIG, 256, 0xFF) ? "not signed" : ""));
}

std::string version_packed_text(uint32_t v)
{
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", v & 0xF, (v >> 4) & 0xFF, (v >> 12) & 0x7FFF,
                  v >> 27);
    return buf;
}

} // namespace imgcheck
