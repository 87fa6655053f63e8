// hdrforge's RSA key loader on arbitrary key files (PEM or DER, PKCS#1 or PKCS#8).
//
// Properties: of the keys the loader accepts, the signing-key check accepts exactly the
// 2048-bit moduli with an exponent of at most 4 octets, whose public fields then fill the
// header-area fields; the public-key digest is SHA-256 over those 260 octets; the digest
// report fills its buffer only for a 2048-bit key with exponent 65537. A signature made
// with a key accepted for signing verifies.
#include <cstring>

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include "fuzz_support.h"
#include "rsa_sign.h"

using namespace hdrforge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz::quiet_stdout(), true);
  (void)ready;
  const std::string path = fuzz::Scratch::get().write("key", data, size);

  uint8_t report[SHA256_BYTES + 1];
  std::memset(report, 0x5A, sizeof(report));
  rsa_public_key_digest_report(path, report);

  rsa_key key;
  if (!rsa_key_load(path, key)) {
    for (uint8_t b : report) FUZZ_CHECK(b == 0x5A);  // the report loads the same way
    return 0;
  }

  const size_t bits = mbedtls_mpi_bitlen(&key.ctx.N);
  mbedtls_mpi e65537;
  mbedtls_mpi_init(&e65537);
  mbedtls_mpi_lset(&e65537, 65537);
  const bool report_qualifies = bits == 2048 && mbedtls_mpi_cmp_mpi(&key.ctx.E, &e65537) == 0;
  mbedtls_mpi_free(&e65537);

  rsa_key signing;
  const bool signing_ok = rsa_signing_key_load(path, signing);
  FUZZ_CHECK(signing_ok == (bits == 2048 && mbedtls_mpi_size(&key.ctx.E) <= RSA_EXPONENT_BYTES));

  if (signing_ok) {
    uint8_t fields[RSA_KEY_BYTES + RSA_EXPONENT_BYTES];
    FUZZ_CHECK(rsa_public_fields(signing, fields, fields + RSA_KEY_BYTES));
    uint8_t expected[SHA256_BYTES], digest[SHA256_BYTES];
    mbedtls_sha256_ret(fields, sizeof(fields), expected, 0);
    FUZZ_CHECK(rsa_public_key_digest(signing, digest));
    FUZZ_CHECK(std::memcmp(digest, expected, SHA256_BYTES) == 0);
    if (report_qualifies) FUZZ_CHECK(std::memcmp(report, expected, SHA256_BYTES) == 0);

    uint8_t sig[RSA_KEY_BYTES];
    if (rsa_sign_digest(signing, expected, sig) == 0)
      FUZZ_CHECK(mbedtls_rsa_rsassa_pss_verify_ext(&signing.ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                                   MBEDTLS_MD_SHA256, 32, expected, MBEDTLS_MD_SHA256, 32,
                                                   sig) == 0);
  }
  if (!report_qualifies) {
    for (size_t i = 0; i < SHA256_BYTES; ++i) FUZZ_CHECK(report[i] == 0x5A);
  }
  FUZZ_CHECK(report[SHA256_BYTES] == 0x5A);
  return 0;
}
