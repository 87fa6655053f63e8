/*
 * Host crypto: the platform's primitives (inc/platform/platform_crypto.h) over Mbed
 * TLS, and the mesh stack's random source plt_rand, seedable for reproducible runs.
 */
#ifndef HOST_CRYPTO_H
#define HOST_CRYPTO_H

#include <cstdint>

namespace host_crypto {

/* Restarts the random sequence of plt_rand from seed. The default seed is fixed, so
 * two runs draw the same octets unless told otherwise. */
void rand_seed(uint64_t seed);
uint64_t rand_default_seed();

/* Counts of primitive calls since the last reset_counters (for benchmarks). */
struct Counters {
    uint64_t aes_blocks = 0;   /* AES block operations, whatever primitive made them */
    uint64_t ecb = 0;
    uint64_t cmac = 0;
    uint64_t ccm = 0;
    uint64_t ecc = 0;
};
const Counters &counters();
void reset_counters();

}  // namespace host_crypto

#endif
