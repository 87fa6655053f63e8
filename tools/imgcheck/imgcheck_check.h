// The checks of imgcheck on one file held in memory: size and payload length, chip type,
// image flags, the CRC16 or SHA-256 checksum, the RSA-PSS payload and header signatures
// against a given key, a public-key digest or the key in the header, the encryption
// region (and, with the keys, its decryption), and the MP header's agreement with the
// image it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imgcheck_layout.h"
#include "imgcheck_report.h"
#include "payload_crypt.h"
#include "rsa_sign.h"

namespace imgcheck
{

struct check_inputs_t
{
    // The signatures must verify against this key, and the header must hold it.
    hdrforge::rsa_key *key = nullptr;
    // The header's public key must have this digest (32 bytes).
    const uint8_t *key_digest = nullptr;
    // Slots of an AES key file: decryption with OCEK, and the DECK checked against the
    // header's wrapped key.
    const hdrforge::aes_key_slot_t *slots = nullptr;
    // The file is an OTA header file: only its header signature is checked (needs `key`).
    bool ota = false;
    mp_mode_t mp = mp_mode_t::detect;
    // Write the decrypted payload region to this file.
    std::string decrypt_path;
};

// Largest file imgcheck reads: the biggest image hdrforge writes (an 8 MiB payload
// behind its header area) with an MP header in front.
constexpr size_t IMGCHECK_FILE_MAX = 8u * 1024u * 1024u + 1024u + 512u;

// Checks the file `data` (`size` bytes, named `name` in the report).
report_t check_file(const std::string &name, const uint8_t *data, size_t size,
                    const check_inputs_t &in);

} // namespace imgcheck
