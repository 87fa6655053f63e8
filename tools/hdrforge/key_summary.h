// Key summary of hdrforge: wraps the OEM key and the password under VTXCONST and writes
// them with the RSA public-key digest and the security level to a JSON file.
#pragma once

#include <cstdint>
#include <string>

#include "payload_crypt.h"

namespace hdrforge {

// Fills `wrapped` from `slots`: OCEK wrapped as E(VTXCONST, OCEK), then PASSWORD the same
// way (only when OCEK is present); every other wrapped slot is absent. Returns false,
// with all wrapped slots absent, when a key is to be wrapped but the device constants
// are unavailable.
bool key_summary_wrap(const aes_key_slot_t slots[KEY_SLOT_COUNT], aes_key_slot_t wrapped[KEY_SLOT_COUNT]);

// The key summary text: a JSON object in cJSON's formatted style with the present
// wrapped slots, "RsaKeySha" when `rsa_key_sha` holds a digest (any of its 32 bytes
// non-zero) and "SecurityLevel". Empty when the object cannot be built.
std::string key_summary_text(const aes_key_slot_t wrapped[KEY_SLOT_COUNT], int security_level,
                             const uint8_t rsa_key_sha[33]);

// Writes the key summary file (replacing an existing one). Returns true on success.
bool createjsonfile(const std::string& out_path, const aes_key_slot_t wrapped[KEY_SLOT_COUNT], int security_level,
                    const uint8_t rsa_key_sha[33]);

}  // namespace hdrforge
