// Key summary of hdrforge: wraps the OEM key and the password under VTXCONST and writes
// them with the RSA public-key digest and the security level to a JSON file.
#pragma once

#include <cstdint>
#include <string>

#include "payload_crypt.h"

namespace hdrforge {

// Fills `wrapped` from `slots`: OCEK wrapped, then PASSWORD wrapped (only when OCEK is
// present). Returns false when a key to wrap is present but the device constants are
// not available (the slots are then all absent).
bool key_summary_wrap(const aes_key_slot_t slots[KEY_SLOT_COUNT], aes_key_slot_t wrapped[KEY_SLOT_COUNT]);

// Writes the key summary file. `rsa_key_sha` holds 32 digest bytes (all zero when no
// digest was computed) and a zero byte. Returns true on success.
bool createjsonfile(const std::string& out_path, const aes_key_slot_t wrapped[KEY_SLOT_COUNT], int security_level,
                    const uint8_t rsa_key_sha[33]);

}  // namespace hdrforge
