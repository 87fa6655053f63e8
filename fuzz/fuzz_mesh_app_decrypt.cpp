// The mesh security toolbox's upper transport decryption (app_decrypt) on arbitrary
// Upper Transport Access PDUs of any length, with application or device key, 4- or
// 8-octet TransMIC, and with or without a virtual destination's Label UUID.
//
// Input: octet 0 flags (bit 0 AKF, bit 1 SZMIC, bit 2 virtual destination), SEQ (3
// octets), SRC, DST (2 each), IV index (4), all big-endian, then the PDU (encrypted
// access message || TransMIC). Every buffer handed to the toolbox is a heap block of
// exactly the octets the call may touch.
//
// Properties: decryption into a separate buffer and in place agree; a PDU that decrypts
// is given back by app_encrypt; and for any plaintext, encryption followed by decryption
// restores it, while a flipped bit or the other label choice is refused.
#include <cstring>

#include "fuzz_support.h"
#include "mesh_samples.h"
#include "mesh_security.h"

using fuzz::block;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t flags = in.u8();
  const bool akf = (flags & 1) != 0, szmic = (flags & 2) != 0;
  const uint8_t* label = (flags & 4) ? mesh_samples::label_uuid : nullptr;
  const uint32_t seq = in.be_n(3);
  const uint16_t src = static_cast<uint16_t>(in.be_n(2));
  const uint16_t dst = static_cast<uint16_t>(in.be_n(2));
  const uint32_t iv = in.be_n(4);
  const std::vector<uint8_t> pdu = in.rest();

  const uint8_t* key = akf ? mesh_samples::app_key : mesh_samples::dev_key;
  uint8_t nonce[MESH_SEC_NONCE_SIZE];
  app_nonce_gen(nonce, akf, szmic, seq, src, dst, iv);
  const size_t mic = szmic ? MESH_SEC_TRANS_MIC_SIZE_LONG : MESH_SEC_TRANS_MIC_SIZE_SHORT;

  // The PDU as received.
  if (pdu.size() >= mic && pdu.size() - mic <= 0xFFFF) {
    const uint16_t len = static_cast<uint16_t>(pdu.size() - mic);
    auto sealed = block(pdu.data(), pdu.size());
    auto out = block(nullptr, 0, len);
    const bool ok = app_decrypt(key, nonce, sealed.get(), out.get(), len, label, szmic);
    auto in_place = block(pdu.data(), pdu.size());
    FUZZ_CHECK(app_decrypt(key, nonce, in_place.get(), in_place.get(), len, label, szmic) == ok);
    if (ok) {
      FUZZ_CHECK(std::memcmp(in_place.get(), out.get(), len) == 0);
      auto again = block(out.get(), len, pdu.size());
      app_encrypt(key, nonce, again.get(), len, label, szmic, again.get() + len);
      FUZZ_CHECK(std::memcmp(again.get(), pdu.data(), pdu.size()) == 0);
    }
  }

  // The same octets as an access message: sealed, opened, and refused once changed.
  const uint16_t len = static_cast<uint16_t>(pdu.size() < 0xFFFF - 8 ? pdu.size() : 0xFFFF - 8);
  auto sealed = block(pdu.data(), len, len + mic);
  app_encrypt(key, nonce, sealed.get(), len, label, szmic, sealed.get() + len);
  auto out = block(nullptr, 0, len);
  FUZZ_CHECK(app_decrypt(key, nonce, sealed.get(), out.get(), len, label, szmic));
  FUZZ_CHECK(len == 0 || std::memcmp(out.get(), pdu.data(), len) == 0);
  const uint8_t* other_label = label ? nullptr : mesh_samples::label_uuid;
  FUZZ_CHECK(!app_decrypt(key, nonce, sealed.get(), out.get(), len, other_label, szmic));
  const size_t bit = (seq ^ iv) % ((len + mic) * 8);
  sealed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  FUZZ_CHECK(!app_decrypt(key, nonce, sealed.get(), out.get(), len, label, szmic));
  return 0;
}
