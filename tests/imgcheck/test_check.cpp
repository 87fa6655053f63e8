// imgcheck's checks in process, on images made by hdrforge's own modules: every octet of
// a covered range changed, truncated files, wrong keys, encryption region faults, the
// decryption round trip, and an image put together with OpenSSL's command line alone.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <set>
#include <string>
#include <vector>

#include "ic_test_util.h"
#include "image_file.h"
#include "image_header.h"
#include "imgcheck_keys.h"
#include "imgcheck_report.h"
#include "mp_header.h"
#include "rsa_sign.h"

using namespace hftest;
using namespace ictest;
using imgcheck::check_inputs_t;
using imgcheck::report_t;

namespace
{

const char *const kMpIni =
    "[MandatoryInfo]\nBinID=ID_APP_DATA2\nVersion=1.4.27.2\nPartNumber=ZM7402-T\n"
    "[OptionalInfo]\nDependOnConfig=1.0.0.1\nDependOnApp=2.1.0.3\nComment=tamper test\n"
    "Author=kit\nRevision=1f\n";

// A raw data image given a header area by the header build (".tmp").
bytes built(const scratch_dir &d, int type, int check, const std::string &key, size_t raw_len = 777)
{
    bytes raw(raw_len);
    for (size_t i = 0; i < raw.size(); ++i)
    {
        raw[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    write_file(d / "raw.bin", raw);
    write_text(d / "mp.ini", kMpIni);
    const int rc = quietly([&] {
        return hdrforge::append_kesto2_code_img_hdr_ini(d / "raw.bin", key, type, check,
                                                        d / "mp.ini");
    });
    if (rc != 0)
    {
        throw std::runtime_error("header build failed");
    }
    return read_file(d / "raw.tmp");
}

// A code image encrypted (when its flags ask for it) and given its header update.
bytes updated(const scratch_dir &d, const code_layout &l, int check, const std::string &key,
              bool encrypt = true)
{
    write_file(d / "app.bin", code_image(l));
    hdrforge::aes_key_slot_t slots[hdrforge::KEY_SLOT_COUNT];
    aes_slots(slots);
    const int rc = quietly([&] {
        if (encrypt &&
            hdrforge::encrypt_image_payload(d / "app.bin", slots, hdrforge::IMG_APP_CODE) != 0)
        {
            return 1;
        }
        return hdrforge::update_kesto2_code_image_header(d / "app.bin", key, check);
    });
    if (rc != 0)
    {
        throw std::runtime_error("code image stage failed");
    }
    return read_file(d / "app.bin");
}

bytes with_mp(const scratch_dir &d, const bytes &image)
{
    write_file(d / "img.bin", image);
    write_text(d / "mp.ini", kMpIni);
    if (quietly([&] { return hdrforge::AppendMpHeader(d / "img.bin", d / "mp.ini"); }) != 0)
    {
        throw std::runtime_error("MP stage failed");
    }
    return read_file(d / "img_MP.bin");
}

// Recomputes payload_size and the checksum (no signature) after a test changed a field.
void refresh_checksum(bytes &image, int check)
{
    if (quietly([&] { return hdrforge::image_header_update_buffer(image, "", check); }) != 0)
    {
        throw std::runtime_error("header update failed");
    }
}

struct fixture
{
    const char *name;
    bytes file;
    size_t base;  // image offset (512 with an MP header)
    bool signed_; // payload and header signatures
    int check;
    check_inputs_t in;
};

std::vector<fixture> &fixtures()
{
    static std::vector<fixture> f;
    if (f.empty())
    {
        load_dev_constants();
        static hdrforge::aes_key_slot_t slots[hdrforge::KEY_SLOT_COUNT];
        aes_slots(slots);
        scratch_dir d;
        const std::string key = key_path("rsa2048");
        check_inputs_t keyed;
        keyed.key = &public_key("rsa2048");

        f.push_back({"app_data_sha256_signed_mp",
                     with_mp(d, built(d, hdrforge::IMG_APP_DATA1 + 1, hdrforge::CHECK_SHA256, key)),
                     512, true, hdrforge::CHECK_SHA256, keyed});
        code_layout ocek;
        ocek.flags = 0xFFB2; // encrypted, key type 3
        f.push_back({"app_code_crc_signed_key_type_3", updated(d, ocek, hdrforge::CHECK_CRC, key),
                     0, true, hdrforge::CHECK_CRC, keyed});
        f.push_back({"oem_cfg_crc_unsigned",
                     built(d, hdrforge::IMG_OEM_CFG, hdrforge::CHECK_CRC, "", 301),
                     0,
                     false,
                     hdrforge::CHECK_CRC,
                     {}});
        code_layout deck;
        deck.flags = 0xFFC2; // encrypted, key type 4
        deck.payload_len = 4500;
        check_inputs_t with_keys = keyed;
        with_keys.slots = slots;
        f.push_back({"rom_patch_sha256_signed_key_type_4_mp",
                     with_mp(d, updated(d, deck, hdrforge::CHECK_SHA256, key)), 512, true,
                     hdrforge::CHECK_SHA256, with_keys});
    }
    return f;
}

// The checks that must fail when the octet at `off` of the image changes.
std::set<std::string> covering(const fixture &fx, size_t off)
{
    const std::string sum = fx.check == hdrforge::CHECK_CRC ? "check16" : "image_digest";
    std::set<std::string> s;
    if ((off >= 12 && off < 752) || off >= 1008)
    {
        s.insert(sum);
    }
    if (off >= 6 && off < 8)
    {
        s.insert("check16"); // a non-zero check16 selects CRC mode
    }
    if (off >= 8 && off < 12)
    {
        s.insert("payload_size");
    }
    if (off == 0)
    {
        s.insert("ic_type");
    }
    if (fx.signed_ && (off < 736 || (off >= 752 && off < 1008)))
    {
        s.insert("header_sig");
    }
    if (fx.signed_ && off >= 1024)
    {
        s.insert("payload_sig");
    }
    if (!fx.signed_ && off >= 752 && off < 1008)
    {
        s.insert("header_sig"); // a signature where the image has no key
    }
    if (fx.signed_ && off >= 112 && off < 372)
    {
        s.insert("rsa_modulus"); // the given key is no longer the header's
    }
    if (fx.base != 0)
    {
        if (off == 1)
        {
            s.insert("mp.secure_ver");
        }
        if (off >= 4 && off < 6)
        {
            s.insert("mp.img_id");
        }
        if (off >= 96 && off < 100)
        {
            s.insert("mp.img_ver");
        }
    }
    return s;
}

std::string join(const std::set<std::string> &s)
{
    std::string out;
    for (const std::string &n : s)
    {
        out += (out.empty() ? "" : " ") + n;
    }
    return out;
}

} // namespace

TEST(ImgcheckFixtures, EveryFixturePasses)
{
    for (const fixture &fx : fixtures())
    {
        const report_t r = check(fx.file, fx.in);
        EXPECT_TRUE(r.ok()) << fx.name << ": " << failures(r);
        EXPECT_EQ(r.has_mp, fx.base != 0) << fx.name;
        // Nothing the image has was left unchecked; only an unsigned image skips its signatures.
        for (const imgcheck::check_t &c : r.checks)
        {
            if (c.verdict == imgcheck::verdict_t::skipped)
            {
                EXPECT_TRUE(!fx.signed_ && c.name == "signatures")
                    << fx.name << ": " << c.name << " " << c.detail;
            }
        }
    }
}

// One changed octet anywhere in a range the checksum or a signature covers fails the
// check of that range, named after its field.
TEST(ImgcheckTamper, EveryCoveredOctetOfTheImage)
{
    for (const fixture &fx : fixtures())
    {
        size_t tested = 0;
        for (size_t off = 0; fx.base + off < fx.file.size(); ++off)
        {
            const std::set<std::string> want = covering(fx, off);
            if (want.empty())
            {
                continue;
            }
            for (uint8_t flip : {0x01, 0xA5})
            {
                if (flip == 0xA5 && off % 5 != 0)
                {
                    continue;
                }
                bytes changed = fx.file;
                changed[fx.base + off] ^= flip;
                const report_t r = check(changed, fx.in);
                ASSERT_FALSE(r.ok())
                    << fx.name << ": octet " << off << " ^ " << int(flip) << " not detected";
                for (const std::string &n : want)
                {
                    ASSERT_TRUE(failed(r, n))
                        << fx.name << ": octet " << off << " ^ " << int(flip) << " should fail "
                        << join(want) << ", failed " << failures(r);
                }
                ++tested;
            }
        }
        // Only ic_type's neighbours secure_ver, image_flags and img_id are outside every
        // check of an unsigned image without MP header.
        EXPECT_GE(tested, (fx.file.size() - fx.base - 5) * 6 / 5) << fx.name;
    }
}

// The MP header has no checksum of its own: what is checked is its structure and its
// agreement with the image. Every element head, every value the image determines and
// the zero fill are covered.
TEST(ImgcheckTamper, MpHeaderHeadsValuesAndFill)
{
    for (const fixture &fx : fixtures())
    {
        if (fx.base == 0)
        {
            continue;
        }
        const report_t good = check(fx.file, fx.in);
        size_t end = 0;
        for (const imgcheck::field_t &f : good.mp_fields)
        {
            std::vector<std::pair<size_t, std::string>> cases;
            for (size_t i = 0; i < 3; ++i)
            {
                cases.push_back({f.offset + i, ""}); // a head: some failure
            }
            // Values the image determines. (A bin ID or a dependency entry can change into
            // another valid one, and free text into other text: those are not covered.)
            static const std::set<std::string> determined = {
                "version",    "image_size", "constant_one", "img_id",
                "secure_ver", "img_ver",    "flash_addr"};
            if (determined.count(f.name))
            {
                for (size_t i = 0; i < f.size; ++i)
                {
                    cases.push_back({f.offset + 3 + i, "mp." + f.name});
                }
            }
            if (f.name == "part_number")
            {
                const size_t text = f.text.size() - 2; // without the quotes
                for (size_t i = text; i < f.size; ++i)
                {
                    cases.push_back({f.offset + 3 + i, "mp.part_number"}); // terminator and fill
                }
            }
            end = std::max(end, f.offset + 3 + f.size);
            for (const auto &c : cases)
            {
                bytes changed = fx.file;
                changed[c.first] ^= 0x01;
                const report_t r = check(changed, fx.in);
                EXPECT_FALSE(r.ok())
                    << fx.name << ": MP octet " << c.first << " (" << f.name << ")";
                // With the image's img_ver not set, version and img_ver only have each other
                // to agree with: either may be named.
                const bool pair = c.second == "mp.version" || c.second == "mp.img_ver";
                if (pair)
                {
                    EXPECT_TRUE(failed(r, "mp.version") || failed(r, "mp.img_ver"))
                        << fx.name << ": MP octet " << c.first << ", failed " << failures(r);
                }
                else if (!c.second.empty())
                {
                    EXPECT_TRUE(failed(r, c.second))
                        << fx.name << ": MP octet " << c.first << " should fail " << c.second
                        << ", failed " << failures(r);
                }
            }
        }
        for (size_t off = end; off < 512; off += 7)
        {
            bytes changed = fx.file;
            changed[off] = 0x40;
            EXPECT_TRUE(failed(check(changed, fx.in), "mp_header"))
                << fx.name << ": fill octet " << off;
        }
    }
}

TEST(ImgcheckTruncation, EachCutNamesTheField)
{
    const fixture &mp = fixtures()[0];
    const fixture &plain = fixtures()[1];
    struct cut
    {
        const fixture *fx;
        size_t keep;
        std::vector<std::string> names;
    };
    const size_t mp_end = mp.file.size(), plain_end = plain.file.size();
    const std::vector<cut> cuts = {
        {&plain, 0, {"header"}},
        {&plain, 100, {"header"}},
        {&plain, 1023, {"header"}},
        {&plain, 1024, {"payload_size", "check16", "payload_sig"}},
        {&plain, plain_end - 1, {"payload_size", "check16", "payload_sig"}},
        {&plain, plain_end - 4, {"payload_size", "check16", "payload_sig"}},
        {&mp, 60, {"mp_header"}},
        {&mp, 511, {"mp_header"}},
        {&mp, 512, {"header", "mp.image_size"}},
        {&mp, 512 + 1023, {"header", "mp.image_size"}},
        {&mp, 512 + 1024 + 100, {"payload_size", "image_digest", "payload_sig", "mp.image_size"}},
        {&mp, mp_end - 1, {"payload_size", "image_digest", "payload_sig", "mp.image_size"}},
    };
    for (const cut &c : cuts)
    {
        const bytes part(c.fx->file.begin(), c.fx->file.begin() + static_cast<long>(c.keep));
        const report_t r = check(part, c.fx->in);
        EXPECT_FALSE(r.ok()) << c.fx->name << " cut to " << c.keep;
        for (const std::string &n : c.names)
        {
            EXPECT_TRUE(failed(r, n)) << c.fx->name << " cut to " << c.keep << ": " << n
                                      << " not named, failed " << failures(r);
        }
    }
    // Bytes after the payload are as wrong as missing ones.
    bytes longer = plain.file;
    longer.insert(longer.end(), 4, 0xFF);
    EXPECT_EQ(failures(check(longer, plain.in)), "payload_size");
}

TEST(ImgcheckKeys, WrongKeysAreNamed)
{
    const fixture &mp = fixtures()[0];
    const fixture &unsigned_fx = fixtures()[2];
    const fixture &deck = fixtures()[3];

    check_inputs_t other = mp.in;
    other.key = &public_key("rsa2048_b");
    EXPECT_EQ(failures(check(mp.file, other)), "rsa_modulus payload_sig header_sig");

    check_inputs_t big = mp.in;
    big.key = &public_key("rsa3072");
    EXPECT_EQ(failures(check(mp.file, big)), "rsa_modulus payload_sig header_sig");

    // A digest of another key: the header's own key still verifies both signatures.
    uint8_t fields[260], digest[32];
    ASSERT_TRUE(imgcheck::public_key_fields(public_key("rsa2048_b"), fields, fields + 256));
    const bytes other_digest = openssl_sha256(bytes(fields, fields + sizeof(fields)));
    std::copy(other_digest.begin(), other_digest.end(), digest);
    check_inputs_t by_digest;
    by_digest.key_digest = digest;
    EXPECT_EQ(failures(check(mp.file, by_digest)), "rsa_modulus");

    // The right digest, computed by OpenSSL from the key's modulus.
    bytes own = openssl_modulus(key_path("rsa2048"));
    own.insert(own.end(), {0x00, 0x01, 0x00, 0x01});
    const bytes own_digest = openssl_sha256(own);
    std::copy(own_digest.begin(), own_digest.end(), digest);
    EXPECT_TRUE(check(mp.file, by_digest).ok()) << failures(check(mp.file, by_digest));

    check_inputs_t keyed = mp.in;
    EXPECT_EQ(failures(check(unsigned_fx.file, keyed)), "payload_sig header_sig");
    EXPECT_TRUE(check(unsigned_fx.file, {}).ok());

    // A key file whose DECK is not the one wrapped into the header.
    hdrforge::aes_key_slot_t slots[hdrforge::KEY_SLOT_COUNT];
    aes_slots(slots);
    slots[hdrforge::KEY_SLOT_DECK].key[7] ^= 0x10;
    check_inputs_t wrong_deck = deck.in;
    wrong_deck.slots = slots;
    EXPECT_EQ(failures(check(deck.file, wrong_deck)), "wrapped_key");
}

// Signatures made by another key than the one the header holds: without a given key the
// header's own key is used, and both signatures fail.
TEST(ImgcheckKeys, SignaturesOfAnotherKeyThanTheHeaders)
{
    const fixture &fx = fixtures()[1];
    bytes image = fx.file;
    ASSERT_TRUE(imgcheck::public_key_fields(public_key("rsa2048_b"), image.data() + 112,
                                            image.data() + 368));
    refresh_checksum(image, fx.check);
    const report_t r = check(image, {});
    EXPECT_EQ(failures(r), "payload_sig header_sig");
}

namespace
{

bytes openssl_pss_sign(const std::string &key, const bytes &data)
{
    scratch_dir d;
    write_file(d / "data.bin", data);
    const std::string cmd =
        "openssl dgst -sha256 -binary -out '" + (d / "dgst.bin") + "' '" + (d / "data.bin") +
        "' && openssl pkeyutl -sign -inkey '" + key + "' -in '" + (d / "dgst.bin") + "' -out '" +
        (d / "sig.bin") +
        "' -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256"
        " -pkeyopt rsa_mgf1_md:sha256 2>&1";
    if (shell(cmd).first != 0)
    {
        throw std::runtime_error("openssl pkeyutl -sign failed");
    }
    return read_file(d / "sig.bin");
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
    {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace

// An image put together without hdrforge: OpenSSL signs with RSASSA-PSS and computes the
// SHA-256 checksum over the documented ranges. imgcheck accepts it, and rejects it once
// the payload signature is exchanged for one over other data.
TEST(ImgcheckPeer, ImageSignedByOpensslPasses)
{
    const std::string key = key_path("rsa2048");
    bytes img(1024, 0xFF);
    img[0] = 5;
    img[1] = 0;
    hdrforge::put_le16(img.data() + 2, 0xFFF0);
    hdrforge::put_le16(img.data() + 4, 0x278E);
    hdrforge::put_le16(img.data() + 6, 0);
    const bytes payload = bytes(512, 0x3C);
    hdrforge::put_le32(img.data() + 8, static_cast<uint32_t>(payload.size()));
    const bytes modulus = openssl_modulus(key);
    std::copy(modulus.begin(), modulus.end(), img.begin() + 112);
    const bytes exponent = {0x00, 0x01, 0x00, 0x01};
    std::copy(exponent.begin(), exponent.end(), img.begin() + 368);
    img.insert(img.end(), payload.begin(), payload.end());
    const bytes payload_sig = openssl_pss_sign(key, payload);
    std::copy(payload_sig.begin(), payload_sig.end(), img.begin() + 480);
    const bytes digest = openssl_sha256(
        concat({slice(img, 12, 360), slice(img, 404, 348), slice(img, 1008, 16 + 512)}));
    std::copy(digest.begin(), digest.end(), img.begin() + 372);
    const bytes header_sig = openssl_pss_sign(key, slice(img, 0, 736));
    std::copy(header_sig.begin(), header_sig.end(), img.begin() + 752);

    check_inputs_t in;
    in.key = &public_key("rsa2048");
    const report_t r = check(img, in);
    EXPECT_TRUE(r.ok()) << failures(r);
    EXPECT_TRUE(openssl_pss_verify(key, slice(img, 0, 736), slice(img, 752, 256)));

    bytes swapped = img;
    const bytes wrong = openssl_pss_sign(key, bytes(512, 0x3D));
    std::copy(wrong.begin(), wrong.end(), swapped.begin() + 480);
    const bytes digest2 = openssl_sha256(concat(
        {slice(swapped, 12, 360), slice(swapped, 404, 348), slice(swapped, 1008, 16 + 512)}));
    std::copy(digest2.begin(), digest2.end(), swapped.begin() + 372);
    const bytes header_sig2 = openssl_pss_sign(key, slice(swapped, 0, 736));
    std::copy(header_sig2.begin(), header_sig2.end(), swapped.begin() + 752);
    EXPECT_EQ(failures(check(swapped, in)), "payload_sig");
}

// A payload whose CRC first comes out 0: the image carries 0x00 at 372 and passes.
TEST(ImgcheckChecksum, AdjustedZeroCrcAndNoCheckMode)
{
    scratch_dir d;
    write_file(d / "raw.bin", bytes{0xAB, 0xCD, 0x00, 0x00});
    write_text(d / "mp.ini", "");
    ASSERT_EQ(quietly([&] {
                  return hdrforge::append_kesto2_code_img_hdr_ini(
                      d / "raw.bin", "", hdrforge::IMG_OEM_CFG, hdrforge::CHECK_CRC, d / "mp.ini");
              }),
              0);
    bytes img = read_file(d / "raw.tmp");
    uint16_t c = hdrforge::crc16_update(0, img.data() + 12, 740);
    c = hdrforge::crc16_update(c, img.data() + 1008, img.size() - 1008 - 2);
    write_file(d / "raw.bin",
               bytes{0xAB, 0xCD, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    ASSERT_EQ(quietly([&] {
                  return hdrforge::append_kesto2_code_img_hdr_ini(
                      d / "raw.bin", "", hdrforge::IMG_OEM_CFG, hdrforge::CHECK_CRC, d / "mp.ini");
              }),
              0);
    img = read_file(d / "raw.tmp");
    ASSERT_EQ(img[372], 0x00);
    EXPECT_TRUE(check(img).ok()) << failures(check(img));
    bytes changed = img;
    changed[372] = 0xFF; // the adjustment undone: the stored CRC no longer matches
    EXPECT_EQ(failures(check(changed)), "check16");

    // No-check mode carries no checksum: nothing to fail, and the report says so.
    bytes none = img;
    refresh_checksum(none, hdrforge::CHECK_NONE);
    const report_t r = check(none);
    EXPECT_TRUE(r.ok());
    ASSERT_FALSE(r.checks.empty());
    bool said = false;
    for (const imgcheck::check_t &k : r.checks)
    {
        said = said || (k.name == "checksum" && k.verdict == imgcheck::verdict_t::skipped);
    }
    EXPECT_TRUE(said);
}

struct region_case
{
    const char *name;
    uint16_t flags;
    uint32_t region_offset;
    uint32_t region_len;
    bool encrypt; // hdrforge encrypts it (else only the header update runs)
    const char *failure;
};

class ImgcheckRegion : public ::testing::TestWithParam<region_case>
{
};

// Header fields that put the encrypted region where the chip cannot use it.
TEST_P(ImgcheckRegion, FaultIsNamed)
{
    load_dev_constants();
    const region_case &p = GetParam();
    scratch_dir d;
    code_layout l;
    l.flags = p.encrypt ? 0xFFB2 : p.flags;
    bytes img = updated(d, l, hdrforge::CHECK_CRC, "", p.encrypt);
    if (p.encrypt)
    {
        hdrforge::put_le16(img.data() + 2, p.flags);
        hdrforge::put_le32(img.data() + 32, (l.flash_addr | 0x01000000u) + p.region_offset);
        hdrforge::put_le32(img.data() + 36, p.region_len);
        refresh_checksum(img, hdrforge::CHECK_CRC);
    }
    const report_t r = check(img);
    EXPECT_EQ(failures(r), p.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImgcheckRegion,
    ::testing::Values(
        region_case{"RegionInsideTheHeaderArea", 0xFFB2, 0x200, 4096, true, "region_addr"},
        region_case{"RegionPastTheEnd", 0xFFB2, 0x500, 0x100000, true, "region_len"},
        region_case{"RegionLengthNotBlocks", 0xFFB2, 0x500, 4090, true, "region_len"},
        region_case{"XipAndEncryptBoth", 0xFFB3, 0x500, 4096, true, "image_flags"},
        region_case{"KeyTypeFive", 0xFFD2, 0x500, 4096, true, "image_flags"},
        region_case{"FlagsAskButNeverEncrypted", 0xFFB2, 0, 0, false, "region_addr region_len"}),
    [](const ::testing::TestParamInfo<region_case> &i) { return std::string(i.param.name); });

struct decrypt_case
{
    const char *name;
    uint16_t flags;
    bool key_file;
};

class ImgcheckDecrypt : public ::testing::TestWithParam<decrypt_case>
{
};

// hdrforge encrypts, imgcheck decrypts: the region comes back as the input's plain text.
TEST_P(ImgcheckDecrypt, RoundTrip)
{
    load_dev_constants();
    const decrypt_case &p = GetParam();
    scratch_dir d;
    code_layout l;
    l.flags = p.flags;
    const bytes plain = code_image(l);
    const bytes img = updated(d, l, hdrforge::CHECK_SHA256, key_path("rsa2048"));
    const size_t n = (l.region_len + 15) / 16 * 16;
    ASSERT_NE(slice(img, l.region_offset, n), slice(plain, l.region_offset, n))
        << "the region was encrypted";

    hdrforge::aes_key_slot_t slots[hdrforge::KEY_SLOT_COUNT];
    aes_slots(slots);
    check_inputs_t in;
    in.key = &public_key("rsa2048");
    in.slots = p.key_file ? slots : nullptr;
    in.decrypt_path = d / "region.bin";
    const report_t r = check(img, in);
    ASSERT_TRUE(r.ok()) << failures(r);
    EXPECT_EQ(r.encryption.region_offset, l.region_offset);
    EXPECT_EQ(r.encryption.region_length, n);
    EXPECT_EQ(read_file(d / "region.bin"), slice(plain, l.region_offset, n));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImgcheckDecrypt,
    ::testing::Values(decrypt_case{"Scek", 0xFF82, false},
                      decrypt_case{"ScekWithVtxconst", 0xFF92, false},
                      decrypt_case{"Ocek", 0xFFA2, true},
                      decrypt_case{"OcekWithOemconst", 0xFFB2, true},
                      decrypt_case{"DeckFromTheKeyFile", 0xFFC2, true},
                      decrypt_case{"DeckUnwrappedFromTheHeader", 0xFFC2, false},
                      decrypt_case{"ExecuteInPlace", 0xFFA9, true}),
    [](const ::testing::TestParamInfo<decrypt_case> &i) { return std::string(i.param.name); });

// Key type 2 decrypts with the OCEK itself: OpenSSL decrypts the region independently
// (CBC under the reversed key on reversed blocks, reversed back).
TEST(ImgcheckDecryptPeer, OpensslDecryptsTheSameRegion)
{
    load_dev_constants();
    scratch_dir d;
    code_layout l;
    l.flags = 0xFFA2;
    const bytes img = updated(d, l, hdrforge::CHECK_CRC, "");
    const bytes cipher = slice(img, l.region_offset, 4096);
    write_file(d / "c.bin", rev16(cipher));
    const std::string cmd = "openssl enc -d -aes-128-cbc -nopad -K " +
                            hex(rev16(from_hex("3a1f5c7e9b2d4f60718293a4b5c6d7e8"))) +
                            " -iv 00000000000000000000000000000000 -in '" + (d / "c.bin") +
                            "' -out '" + (d / "p.bin") + "' 2>&1";
    ASSERT_EQ(shell(cmd).first, 0);
    hdrforge::aes_key_slot_t slots[hdrforge::KEY_SLOT_COUNT];
    aes_slots(slots);
    check_inputs_t in;
    in.slots = slots;
    in.decrypt_path = d / "region.bin";
    ASSERT_TRUE(check(img, in).ok());
    EXPECT_EQ(read_file(d / "region.bin"), rev16(read_file(d / "p.bin")));
    // Without the key file the OCEK is missing: the decryption fails, named.
    check_inputs_t no_keys;
    no_keys.decrypt_path = d / "region2.bin";
    EXPECT_EQ(failures(check(img, no_keys)), "decrypt");
    EXPECT_FALSE(file_exists(d / "region2.bin"));
}

// The JSON report names every header field and MP element, with the same verdicts.
TEST(ImgcheckReport, JsonNamesEveryField)
{
    const fixture &fx = fixtures()[3];
    bytes changed = fx.file;
    changed[512 + 1024 + 40] ^= 0x01;
    for (const bytes *file : std::vector<const bytes *>{&fx.file, &changed})
    {
        const report_t r = check(*file, fx.in);
        const std::string text = imgcheck::render_json(r);
        cJSON *root = cJSON_Parse(text.c_str());
        ASSERT_NE(root, nullptr) << text;
        std::vector<std::string> names;
        const cJSON *fields = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "header"), "fields");
        for (const cJSON *f = fields ? fields->child : nullptr; f; f = f->next)
        {
            names.push_back(cJSON_GetObjectItem(f, "name")->valuestring);
        }
        EXPECT_EQ(names, (std::vector<std::string>{
                             "ic_type", "secure_ver", "image_flags", "img_id", "check16",
                             "payload_size", "format_uuid", "region_addr", "region_len",
                             "flash_addr", "wrapped_key", "img_ver", "rsa_modulus", "rsa_exponent",
                             "image_digest", "payload_sig", "header_sig"}));
        names.clear();
        const cJSON *els = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "mp_header"), "elements");
        for (const cJSON *f = els ? els->child : nullptr; f; f = f->next)
        {
            names.push_back(cJSON_GetObjectItem(f, "name")->valuestring);
        }
        EXPECT_EQ(names, (std::vector<std::string>{
                             "bin_id", "version", "part_number", "image_size", "dependencies",
                             "comment", "author", "revision", "constant_one", "img_id",
                             "flash_addr", "image_size", "secure_ver", "img_ver", "verver"}));
        const cJSON *enc = cJSON_GetObjectItem(root, "encryption");
        EXPECT_EQ(cJSON_GetObjectItem(enc, "key_type")->valueint, 4);
        EXPECT_STREQ(cJSON_GetObjectItem(enc, "key_type_name")->valuestring, "ENC_KEY_ON_FLASH");
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(root, "ok")), r.ok());
        std::string failed_names;
        for (const cJSON *f = cJSON_GetObjectItem(root, "failures")->child; f; f = f->next)
        {
            failed_names += (failed_names.empty() ? "" : " ") + std::string(f->valuestring);
        }
        EXPECT_EQ(failed_names, r.ok() ? "" : "image_digest payload_sig");
        cJSON_Delete(root);
    }
}
