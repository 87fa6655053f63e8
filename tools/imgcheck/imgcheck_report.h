// What imgcheck found in one file: the fields of the MP header and of the image header
// area by name, the encryption settings, and the list of checks with their verdicts.
// Rendered for people or as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imgcheck
{

// One field or MP header element: where it sits in the file and its value.
struct field_t
{
    std::string name;
    size_t offset = 0; // file offset
    size_t size = 0;   // octets
    bool numeric = false;
    uint64_t number = 0; // when numeric
    std::string text;    // the value as shown (hexadecimal octets for byte strings)
    std::string note;    // meaning of the value, empty when there is nothing to add
};

enum class verdict_t
{
    ok,
    fail,
    skipped,
};

// One check: `name` is the field (or region) it is about, so that a failure names it.
struct check_t
{
    std::string name;
    verdict_t verdict = verdict_t::ok;
    std::string detail;
};

struct encryption_t
{
    bool encrypted = false;     // the flags ask for an encrypted region
    bool xip = false;           // execute-in-place image (bit 0)
    int key_type = -1;          // bits 4 to 6 of image_flags
    std::string key_type_name;  // empty for an invalid key type
    uint64_t region_offset = 0; // region_addr - flash_addr, in the image
    uint64_t region_length = 0; // region_len
    std::string decrypted_to;   // file the decrypted region was written to
};

struct report_t
{
    std::string path;
    size_t file_size = 0;
    bool ota = false;    // checked as an OTA header file
    bool has_mp = false; // the file begins with an MP header
    size_t image_offset = 0;
    size_t image_size = 0; // the image after any MP header
    std::vector<field_t> mp_fields;
    std::vector<field_t> header_fields;
    bool has_encryption = false;
    encryption_t encryption;
    std::vector<check_t> checks;

    void pass(const std::string &name, const std::string &detail);
    void fail(const std::string &name, const std::string &detail);
    void skip(const std::string &name, const std::string &detail);
    // True when no check failed.
    bool ok() const;
    // Names of the failed checks, in order, each once.
    std::vector<std::string> failures() const;
};

// Text for people: the fields, the checks and a last line "result: ...".
std::string render_text(const report_t &r);

// One JSON object (cJSON's formatted style) with the same content.
std::string render_json(const report_t &r);

// Hexadecimal digits (lower case) of `n` octets.
std::string hex_octets(const uint8_t *p, size_t n);

} // namespace imgcheck
