// The provisioning core's parser of received Provisioning PDUs: the check against the
// step (prov_pdu_check), then what a role does with each parameter set it takes: the
// Capabilities record and its check, the Start check and AuthValue type, the peer's public
// key (validation and ECDH), a confirmation checked against a random, the Provisioning
// Data decrypted and converted. The procedure's state is the device's side of the Mesh
// Profile's provisioning sample (chapter 8.7), set up once.
//
// Input: octet 0 names the step (the type awaited, modulo 10); octets 1-11 are the
// capabilities the Start is checked against; the rest is the PDU. Every PDU is a heap
// block of exactly its size.
//
// Properties: a PDU passes the check exactly when its type is the awaited one and its
// parameter length that type's; Capabilities come back octet for octet from the record;
// a key that passes validation gives an ECDH secret and leaves the private key as it was;
// the sample's own confirmation and Data are the only ones accepted.
#include <cstring>

#include "fuzz_support.h"
#include "mesh_provision.h"

namespace {

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    auto nib = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    out.push_back(static_cast<uint8_t>(nib(text[i]) << 4 | nib(text[i + 1])));
  }
  return out;
}

// Mesh Profile 1.0, 8.7: the device's private key, the provisioner's public key, both
// randoms, the provisioner's confirmation, ConfirmationInputs and the Data PDU.
const char* const device_private = "529aa0670d72cd6497502ed473502b037e8803b5c60829a5a3caa219505530ba";
const char* const prov_public =
    "2c31a47b5779809ef44cb5eaaf5c3e43d5f8faad4a8794cb987e9b03745c78dd"
    "919512183898dfbecd52e2408e43871fd021109117bd3ed4eaf8437743715d4f";
const char* const prov_random = "8b19ac31d58b124c946209b5db1021b9";
const char* const device_random = "55a2a2bca04cd32ff6f346bd0a0c1a3a";
const char* const prov_confirmation = "b38a114dfdca1fe153bd2c1e0dc46ac2";
const char* const confirmation_inputs =
    "00010001000000000000000000000000002c31a47b5779809ef44cb5eaaf5c3e43d5f8faad4a8794cb987e9b03"
    "745c78dd919512183898dfbecd52e2408e43871fd021109117bd3ed4eaf8437743715d4ff465e43ff23d3f1b9d"
    "c7dfc04da8758184dbc966204796eccf0d6cf5e16500cc0201d048bcbbd899eeefc424164e33c201c2b010ca6b"
    "4d43a8a155cad8ecb279";
const char* const data_param = "d0bd7f4a89a2ff6222af59a90a60ad58acfe3123356f5cec2973e0ec50783b10c7";

prov_ctx_tmp_t scratch;

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  prov_ctx.pctx_tmp = &scratch;
  std::vector<uint8_t> priv = hex(device_private);
  FUZZ_CHECK(prov_params_set(PROV_PARAMS_PRIVATE_KEY, priv.data(), 32));
  std::vector<uint8_t> inputs = hex(confirmation_inputs);
  FUZZ_CHECK(inputs.size() == CONFIRMATION_INPUTS_LENGTH);
  std::memcpy(scratch.conf_inputs, inputs.data(), inputs.size());
  std::vector<uint8_t> peer = hex(prov_public);
  FUZZ_CHECK(prov_ecc_key_validate(peer.data()));
  FUZZ_CHECK(prov_ecdh_secret_gen(peer.data(), scratch.private_key, scratch.ecdh_secrect));
  prov_conf_keys_gen();
  prov_data_keys_gen(hex(prov_random).data(), hex(device_random).data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup_once();
  fuzz::Reader in(data, size);
  const uint8_t expected = in.u8() % (PROV_PDU_TYPE_MAX + 1);
  const std::vector<uint8_t> cap_param = in.bytes(PROV_CAPABILITIES_PARAM_SIZE);
  const std::vector<uint8_t> rest = in.rest();
  auto pdu = fuzz::block(rest.data(), rest.size());
  const uint16_t len = static_cast<uint16_t>(rest.size());

  const prov_result_t result = prov_pdu_check(pdu.get(), len, expected);
  if (len == 0) {
    FUZZ_CHECK(result == PROV_FAILED_UNEXPECTED_ERROR);
    return 0;
  }
  const uint8_t type = prov_pdu_type_get(pdu.get());
  const int param_size = prov_pdu_param_size(type);
  FUZZ_CHECK((result == PROV_VALID) == (type == expected && param_size == len - 1));
  FUZZ_CHECK((result == PROV_FAILED_INVALID_PDU) == (type > PROV_PDU_TYPE_MAX));
  if (prov_pdu_check(pdu.get(), len, type) != PROV_VALID) return 0;

  const uint8_t* param = pdu.get() + 1;
  switch (type) {
    case PROV_CAPABILITIES: {
      prov_capabilities_t cap;
      prov_capabilities_parse(&cap, param);
      std::memcpy(&prov_ctx.prov_cap, &cap, sizeof(cap));
      (void)prov_cap_check();
      uint8_t back[PROV_CAPABILITIES_PARAM_SIZE];
      prov_capabilities_build(back, &cap);
      FUZZ_CHECK(std::memcmp(back, param, sizeof(back)) == 0);
      break;
    }
    case PROV_START: {
      prov_capabilities_parse(&prov_ctx.prov_cap, cap_param.data());
      std::memcpy(&scratch.prov_start, param, PROV_START_PARAM_SIZE);
      const uint32_t ret = prov_start_check();
      const prov_auth_value_type_t auth = prov_auth_value_type_get(&scratch.prov_start);
      FUZZ_CHECK(auth <= PROV_AUTH_VALUE_TYPE_ALPHANUMERIC);
      if (ret == 0 && scratch.prov_start.auth_method == PROV_AUTH_METHOD_NO_OOB)
        FUZZ_CHECK(auth == PROV_AUTH_VALUE_TYPE_NONE);
      break;
    }
    case PROV_PUBLIC_KEY: {
      auto key = fuzz::block(param, PROV_PUBLIC_KEY_SIZE);
      uint8_t priv[PROV_PRIVATE_KEY_SIZE];
      std::memcpy(priv, scratch.private_key, sizeof(priv));
      if (prov_ecc_key_validate(key.get())) {
        uint8_t secret[PROV_ECDH_SECRET_SIZE];
        FUZZ_CHECK(prov_ecdh_secret_gen(key.get(), scratch.private_key, secret));
      }
      FUZZ_CHECK(std::memcmp(priv, scratch.private_key, sizeof(priv)) == 0);
      break;
    }
    case PROV_CONFIRMATION: {
      std::memcpy(scratch.conf, param, PROV_CONFIRMATION_SIZE);
      const bool ok = prov_confirmation_check(hex(prov_random).data());
      FUZZ_CHECK(ok == (std::memcmp(param, hex(prov_confirmation).data(), PROV_CONFIRMATION_SIZE) == 0));
      break;
    }
    case PROV_DATA: {
      auto d = fuzz::block(param, PROV_DATA_PARAM_SIZE);
      uint8_t dev_key[PROV_KEY_SIZE];
      const bool ok = prov_data_crypto(dev_key, d.get(), false);
      FUZZ_CHECK(ok == (std::memcmp(param, hex(data_param).data(), PROV_DATA_PARAM_SIZE) == 0));
      if (ok) {
        prov_data_t plain;
        std::memcpy(&plain, d.get(), sizeof(plain));
        prov_data_from_wire(&plain);
        FUZZ_CHECK(plain.unicast_address == 0x0b0c && plain.iv_index == 0x01020304u);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
