// The mesh security toolbox's network decryption entry points on arbitrary Network PDUs,
// used the way a network layer receives one: privacy counter from the PDU, header
// de-obfuscation, network nonce, then net_decrypt with the length the PDU gives; a PDU
// that decrypts to an unsegmented access message goes on to app_decrypt.
//
// Input: octet 0 chooses the credentials (bit 0: friendship, else master); the rest is
// the Network PDU (IVI || NID, obfuscated CTL/TTL, SEQ, SRC, EncDST || EncTransportPDU,
// NetMIC). Every buffer handed to the toolbox is a heap block of exactly the octets the
// call may touch.
//
// Properties: decryption into a separate buffer and in place agree; a PDU that decrypts
// is given back octet for octet by net_encrypt and re-obfuscation (the same holds for
// the access message inside); and for any plaintext, network encryption followed by
// decryption restores it while a single flipped bit of the result is refused.
#include <cstring>

#include "fuzz_support.h"
#include "mesh_samples.h"
#include "mesh_security.h"

namespace {

using fuzz::block;

struct Credentials {
  uint8_t nid;
  uint8_t encryption_key[16];
  uint8_t privacy_key[16];
};

const Credentials& credentials(bool friendship) {
  static const Credentials master = [] {
    Credentials c{};
    const uint8_t p = 0;
    c.nid = mesh_k2(c.encryption_key, c.privacy_key, mesh_samples::net_key, &p, 1);
    return c;
  }();
  static const Credentials friends = [] {
    Credentials c{};
    c.nid = mesh_k2(c.encryption_key, c.privacy_key, mesh_samples::net_key, mesh_samples::friendship_p,
                    sizeof(mesh_samples::friendship_p));
    return c;
  }();
  return friendship ? friends : master;
}

size_t mic_size(bool ctl) { return ctl ? MESH_SEC_NET_MIC_SIZE_CONTROL : MESH_SEC_NET_MIC_SIZE_ACCESS; }

// Upper transport: the access message of an unsegmented lower transport PDU.
void access_layer(const uint8_t* lower, size_t len, uint32_t seq, uint16_t src, uint16_t dst, uint32_t iv) {
  if (len < 1 + MESH_SEC_TRANS_MIC_SIZE_SHORT || (lower[0] & 0x80) != 0) return;  // segmented: reassembly first
  const bool akf = (lower[0] & 0x40) != 0;
  const uint16_t msg_len = static_cast<uint16_t>(len - 1 - MESH_SEC_TRANS_MIC_SIZE_SHORT);
  const uint8_t* label = (dst & 0xC000) == 0x8000 ? mesh_samples::label_uuid : nullptr;
  uint8_t nonce[MESH_SEC_NONCE_SIZE];
  app_nonce_gen(nonce, akf, false, seq, src, dst, iv);
  const uint8_t* key = akf ? mesh_samples::app_key : mesh_samples::dev_key;

  auto in = block(lower + 1, len - 1);
  auto out = block(nullptr, 0, msg_len);
  if (!app_decrypt(key, nonce, in.get(), out.get(), msg_len, label, false)) return;
  auto again = block(out.get(), msg_len, len - 1);
  app_encrypt(key, nonce, again.get(), msg_len, label, false, again.get() + msg_len);
  FUZZ_CHECK(std::memcmp(again.get(), lower + 1, len - 1) == 0);
}

void receive(const Credentials& cred, const uint8_t* pdu, size_t size) {
  if (size < 1) return;
  const uint32_t iv = ((pdu[0] >> 7) == (mesh_samples::iv_index & 1)) ? mesh_samples::iv_index
                                                                       : mesh_samples::iv_index - 1;
  // Privacy random and obfuscated header; octets beyond a short PDU read as zero.
  uint8_t padded[1 + MESH_SEC_PRIVACY_HEADER_SIZE + MESH_SEC_PRIVACY_RANDOM_SIZE] = {0};
  std::memcpy(padded, pdu, size < sizeof(padded) ? size : sizeof(padded));
  uint8_t counter[16], header[MESH_SEC_PRIVACY_HEADER_SIZE];
  privacy_counter_gen(counter, iv, padded + 7);
  net_obfuscate(header, padded + 1, cred.privacy_key, counter);

  const bool ctl = (header[0] & 0x80) != 0;
  const uint8_t ttl = header[0] & 0x7F;
  const uint32_t seq = static_cast<uint32_t>(header[1] << 16 | header[2] << 8 | header[3]);
  const uint16_t src = static_cast<uint16_t>(header[4] << 8 | header[5]);
  uint8_t nonce[MESH_SEC_NONCE_SIZE];
  net_nonce_gen(nonce, ctl, ttl, seq, src, iv);

  const size_t mic = mic_size(ctl);
  if (size < 7 + mic || size - 7 - mic > 0xFFFF) return;
  const uint16_t len = static_cast<uint16_t>(size - 7 - mic);
  auto in = block(pdu + 7, len + mic);
  auto out = block(nullptr, 0, len);
  const bool ok = net_decrypt(cred.encryption_key, nonce, in.get(), out.get(), len, ctl);
  auto in_place = block(pdu + 7, len + mic);
  FUZZ_CHECK(net_decrypt(cred.encryption_key, nonce, in_place.get(), in_place.get(), len, ctl) == ok);
  if (!ok) return;
  FUZZ_CHECK(std::memcmp(in_place.get(), out.get(), len) == 0);

  // Sending the same message again gives the same PDU.
  auto again = block(out.get(), len, len + mic);
  net_encrypt(cred.encryption_key, nonce, again.get(), len, ctl);
  FUZZ_CHECK(std::memcmp(again.get(), pdu + 7, len + mic) == 0);
  uint8_t obfuscated[MESH_SEC_PRIVACY_HEADER_SIZE];
  net_obfuscate(obfuscated, header, cred.privacy_key, counter);
  FUZZ_CHECK(std::memcmp(obfuscated, pdu + 1, sizeof(obfuscated)) == 0);

  if (!ctl && len >= 2) {
    const uint16_t dst = static_cast<uint16_t>(out[0] << 8 | out[1]);
    access_layer(out.get() + 2, len - 2, seq, src, dst, iv);
  }
}

// Encryption then decryption of any plaintext, and one flipped bit.
void round_trip(const Credentials& cred, const uint8_t* plain, size_t size, uint32_t pick) {
  const bool ctl = (pick & 1) != 0;
  const size_t mic = mic_size(ctl);
  const uint16_t len = static_cast<uint16_t>(size < 0xFFFF - 8 ? size : 0xFFFF - 8);
  uint8_t nonce[MESH_SEC_NONCE_SIZE];
  net_nonce_gen(nonce, ctl, static_cast<uint8_t>(pick >> 1), pick >> 8, static_cast<uint16_t>(pick), pick);

  auto sealed = block(plain, len, len + mic);
  net_encrypt(cred.encryption_key, nonce, sealed.get(), len, ctl);
  auto out = block(nullptr, 0, len);
  FUZZ_CHECK(net_decrypt(cred.encryption_key, nonce, sealed.get(), out.get(), len, ctl));
  FUZZ_CHECK(len == 0 || std::memcmp(out.get(), plain, len) == 0);

  const size_t bit = pick % ((len + mic) * 8);
  sealed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  FUZZ_CHECK(!net_decrypt(cred.encryption_key, nonce, sealed.get(), out.get(), len, ctl));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Credentials& cred = credentials((data[0] & 1) != 0);
  receive(cred, data + 1, size - 1);

  uint32_t pick = 2166136261u;  // FNV-1a of the input chooses the round trip's values
  for (size_t i = 0; i < size; ++i) pick = (pick ^ data[i]) * 16777619u;
  round_trip(cred, data + 1, size - 1, pick);
  return 0;
}
