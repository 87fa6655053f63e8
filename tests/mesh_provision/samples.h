// The Mesh Profile's PB-ADV provisioning sample (tests/data/mesh-provisioning-samples.json),
// read once at run time into one record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace prov_samples {

using Bytes = std::vector<uint8_t>;

struct Transaction {
    std::string section;
    std::string name;
    bool from_device = false;
    std::string pdu;           // name of the PDU carried, empty for control and acks
    std::vector<Bytes> packets;
};

struct Sample {
    Bytes prov_private_key, prov_public_key, device_private_key, device_public_key;
    Bytes ecdh_secret, prov_random, device_random;
    Bytes device_uuid, link_id;
    Bytes confirmation_inputs, confirmation_salt, confirmation_key, auth_value;
    Bytes prov_confirmation, device_confirmation;
    Bytes provisioning_salt, device_key, session_key, session_nonce;
    Bytes net_key, net_key_index, flags, iv_index, unicast_address;
    Bytes provisioning_data, encrypted_provisioning_data, provisioning_data_mic;
    Bytes capabilities_value, start_value, invite_value;
    // The Provisioning PDUs by name (invite, capabilities, ..., complete).
    std::vector<std::pair<std::string, Bytes>> pdus;
    std::vector<Transaction> transactions;

    const Bytes &pdu(const std::string &name) const;
    // Every packet one side sends, in the order of the exchange.
    std::vector<Bytes> packets_from(bool device) const;
};

// Loaded on first use; a load failure fails the calling test (the record is then empty).
const Sample &sample();

Bytes hex(const std::string &text);
std::string to_hex(const uint8_t *p, size_t n);
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }
Bytes reversed(Bytes b);

}  // namespace prov_samples
