// Helpers of the imgcheck tests: images made by hdrforge's own modules (header build,
// payload encryption, header update, MP header, OTA signature) in a scratch folder, and
// the checks run on bytes in process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hf_test_util.h"
#include "imgcheck_check.h"
#include "payload_crypt.h"

namespace ictest
{

using hftest::bytes;

// A code image as the firmware build hands it to hdrforge: a header area with ic_type 5,
// `flags`, image ID 0x2793 and, for an encrypted region, region_addr / region_len /
// flash_addr; then `payload_len` patterned payload bytes.
struct code_layout
{
    uint16_t flags = 0xFFF0;
    uint32_t flash_addr = 0x00801000;
    uint32_t region_offset = 0x500; // region_addr - flash_addr
    uint32_t region_len = 4090;
    size_t payload_len = 6002;
};
bytes code_image(const code_layout &l);

// Key file text with OCEK, DECK and PASSWORD; the same keys as slots.
extern const char *const kAesKeyFile;
void aes_slots(hdrforge::aes_key_slot_t slots[hdrforge::KEY_SLOT_COUNT]);

// Runs `fn` with standard output and error captured (the hdrforge modules print).
template <class F> auto quietly(F fn) -> decltype(fn())
{
    decltype(fn()) result{};
    hftest::capture([&] { result = fn(); });
    return result;
}

// The development device constants, loaded for the process.
void load_dev_constants();

// The checks on `data` with `in`.
imgcheck::report_t check(const bytes &data, const imgcheck::check_inputs_t &in = {});

// Names of the failed checks, space-separated (for messages).
std::string failures(const imgcheck::report_t &r);
bool failed(const imgcheck::report_t &r, const std::string &name);

// An RSA key of the hftest kinds, loaded as imgcheck loads --key.
hdrforge::rsa_key &public_key(const std::string &kind);

} // namespace ictest
