// Per-message cost of the security toolbox, with the number of AES block operations
// each message takes beside the minimum the Mesh Profile's constructions need.
//
// Blocks are counted at the host crypto layer: this executable interposes Mbed TLS's
// single-block function, through which every AES, CMAC and CCM operation of the host
// primitives passes, counts the call and forwards it to the library. Nothing in the
// product code changes for the benchmark.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <mbedtls/aes.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mesh_security.h"

namespace {

uint64_t g_aes_blocks;

using aes_ecb_fn = int (*)(mbedtls_aes_context *, int, const unsigned char[16], unsigned char[16]);

aes_ecb_fn real_aes_ecb()
{
    static aes_ecb_fn fn = [] {
        auto f = reinterpret_cast<aes_ecb_fn>(dlsym(RTLD_NEXT, "mbedtls_aes_crypt_ecb"));
        if (f == nullptr)
        {
            std::fprintf(stderr, "bench_mesh_security: cannot find mbedtls_aes_crypt_ecb: %s\n", dlerror());
            std::abort();
        }
        return f;
    }();
    return fn;
}

}  // namespace

extern "C" int mbedtls_aes_crypt_ecb(mbedtls_aes_context *ctx, int mode, const unsigned char input[16],
                                     unsigned char output[16])
{
    g_aes_blocks++;
    return real_aes_ecb()(ctx, mode, input, output);
}

namespace {

// Blocks of AES-CCM (NIST SP 800-38C) over len octets with aad_len octets of additional
// data: CBC-MAC over B0, the encoded additional data and the payload; CTR over the payload
// plus the counter block that encrypts the tag.
uint64_t ccm_min_blocks(uint32_t len, uint32_t aad_len)
{
    uint64_t payload = (len + 15) / 16;
    uint64_t aad = aad_len ? (aad_len + 2 + 15) / 16 : 0;
    return (1 + aad + payload) + (1 + payload);
}

// An unsegmented access message with an 11-octet access payload: lower transport PDU of
// 1 (AKF, AID) + 11 + 4 (TransMIC) octets, behind the 2-octet DST.
constexpr uint16_t kAccessLen = 11;
constexpr uint16_t kNetPlainLen = 2 + 1 + kAccessLen + 4;

const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};
const uint8_t kEncKey[16] = {0x09, 0x53, 0xfa, 0x93, 0xe7, 0xca, 0xac, 0x96,
                             0x38, 0xf5, 0x88, 0x20, 0x22, 0x0a, 0x39, 0x8e};
const uint8_t kPrivacyKey[16] = {0x8b, 0x84, 0xee, 0xde, 0xc1, 0x00, 0x06, 0x7d,
                                 0x67, 0x09, 0x71, 0xdd, 0x2a, 0xa7, 0x00, 0xcf};
const uint8_t kLabel[16] = {0x00, 0x73, 0xe7, 0xe4, 0xd8, 0xb9, 0x44, 0x0f,
                            0xaf, 0x84, 0x15, 0xdf, 0x4c, 0x56, 0xc0, 0xe1};
constexpr uint32_t kIvIndex = 0x12345678;
constexpr uint16_t kSrc = 0x1201;

// Checks once that the hook sees the primitives' blocks: one AES block encryption must
// count exactly one.
bool hook_works()
{
    uint8_t block[16] = {0};
    uint64_t before = g_aes_blocks;
    mesh_e(block, kAppKey, block);
    return g_aes_blocks - before == 1;
}

void report(benchmark::State &state, uint64_t blocks, uint64_t min_blocks)
{
    if (!hook_works())
    {
        state.SkipWithError("AES block hook is not reached by the host crypto primitives");
        return;
    }
    state.counters["aes_blocks"] =
        benchmark::Counter(static_cast<double>(blocks) / static_cast<double>(state.iterations()));
    state.counters["aes_blocks_min"] = benchmark::Counter(static_cast<double>(min_blocks));
}

// Network layer work on one outgoing PDU: nonce, encryption with NetMIC, privacy counter
// and header obfuscation.
void net_secure(uint8_t *pdu, uint32_t seq)
{
    uint8_t nonce[MESH_SEC_NONCE_SIZE];
    uint8_t counter[MESH_SEC_KEY_SIZE];
    net_nonce_gen(nonce, false, 4, seq, kSrc, kIvIndex);
    net_encrypt(kEncKey, nonce, pdu + 7, kNetPlainLen, false);
    privacy_counter_gen(counter, kIvIndex, pdu + 7);
    pdu[1] = 4;
    pdu[2] = static_cast<uint8_t>(seq >> 16);
    pdu[3] = static_cast<uint8_t>(seq >> 8);
    pdu[4] = static_cast<uint8_t>(seq);
    pdu[5] = static_cast<uint8_t>(kSrc >> 8);
    pdu[6] = static_cast<uint8_t>(kSrc);
    net_obfuscate(pdu + 1, pdu + 1, kPrivacyKey, counter);
}

void app_secure(uint8_t *msg, uint32_t seq, const uint8_t *label)
{
    uint8_t nonce[MESH_SEC_NONCE_SIZE];
    app_nonce_gen(nonce, true, false, seq, kSrc, label ? 0xb529 : 0xc000, kIvIndex);
    app_encrypt(kAppKey, nonce, msg, kAccessLen, label, false, msg + kAccessLen);
}

void BM_NetEncryptAndObfuscate(benchmark::State &state)
{
    uint8_t pdu[29] = {0x68, 0, 0, 0, 0, 0, 0, 0xc0, 0x00, 0x66};
    uint32_t seq = 1;
    uint64_t start = g_aes_blocks;
    for (auto _ : state)
    {
        net_secure(pdu, seq++);
        benchmark::DoNotOptimize(pdu);
    }
    report(state, g_aes_blocks - start, ccm_min_blocks(kNetPlainLen, 0) + 1);
}
BENCHMARK(BM_NetEncryptAndObfuscate);

void BM_AppEncrypt11(benchmark::State &state)
{
    uint8_t msg[kAccessLen + 4] = {0x04, 0x00, 0x00, 0x00, 0x00};
    uint32_t seq = 1;
    uint64_t start = g_aes_blocks;
    for (auto _ : state)
    {
        app_secure(msg, seq++, nullptr);
        benchmark::DoNotOptimize(msg);
    }
    report(state, g_aes_blocks - start, ccm_min_blocks(kAccessLen, 0));
}
BENCHMARK(BM_AppEncrypt11);

void BM_AppEncrypt11VirtualLabel(benchmark::State &state)
{
    uint8_t msg[kAccessLen + 4] = {0xd5, 0x0a, 0x00};
    uint32_t seq = 1;
    uint64_t start = g_aes_blocks;
    for (auto _ : state)
    {
        app_secure(msg, seq++, kLabel);
        benchmark::DoNotOptimize(msg);
    }
    report(state, g_aes_blocks - start, ccm_min_blocks(kAccessLen, 16));
}
BENCHMARK(BM_AppEncrypt11VirtualLabel);

// The whole transmit path of one unsegmented access message: application encryption of
// 11 octets, then network encryption and obfuscation.
void BM_UnsegmentedAccessMessage(benchmark::State &state)
{
    uint8_t pdu[29] = {0x68, 0, 0, 0, 0, 0, 0, 0xc0, 0x00, 0x66};
    uint32_t seq = 1;
    uint64_t start = g_aes_blocks;
    for (auto _ : state)
    {
        app_secure(pdu + 10, seq, nullptr);
        net_secure(pdu, seq++);
        benchmark::DoNotOptimize(pdu);
    }
    report(state, g_aes_blocks - start, ccm_min_blocks(kAccessLen, 0) + ccm_min_blocks(kNetPlainLen, 0) + 1);
}
BENCHMARK(BM_UnsegmentedAccessMessage);

// Receive side of the same PDU: de-obfuscation and network decryption.
void BM_NetDeobfuscateAndDecrypt(benchmark::State &state)
{
    uint8_t pdu[29] = {0x68, 0, 0, 0, 0, 0, 0, 0xc0, 0x00, 0x66};
    net_secure(pdu, 7);
    uint64_t start = g_aes_blocks;
    bool ok = true;
    for (auto _ : state)
    {
        uint8_t counter[MESH_SEC_KEY_SIZE];
        uint8_t header[MESH_SEC_PRIVACY_HEADER_SIZE];
        uint8_t nonce[MESH_SEC_NONCE_SIZE];
        uint8_t plain[kNetPlainLen];
        privacy_counter_gen(counter, kIvIndex, pdu + 7);
        net_obfuscate(header, pdu + 1, kPrivacyKey, counter);
        uint32_t seq = static_cast<uint32_t>(header[1] << 16 | header[2] << 8 | header[3]);
        net_nonce_gen(nonce, false, header[0] & 0x7f, seq, kSrc, kIvIndex);
        ok &= net_decrypt(kEncKey, nonce, pdu + 7, plain, kNetPlainLen, false);
        benchmark::DoNotOptimize(plain);
    }
    if (!ok)
    {
        state.SkipWithError("network decryption of the benchmark PDU failed");
        return;
    }
    report(state, g_aes_blocks - start, ccm_min_blocks(kNetPlainLen, 0) + 1);
}
BENCHMARK(BM_NetDeobfuscateAndDecrypt);

// Key derivation of one network key's credentials (k2, k3, identity and beacon keys):
// done at key add and Key Refresh, not per message; for scale.
void BM_NetKeyDerivations(benchmark::State &state)
{
    uint8_t t2[16], t3[16], id[8], ik[16], bk[16];
    const uint8_t p = 0x00;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(mesh_k2(t2, t3, kEncKey, &p, 1));
        mesh_k3(id, kEncKey);
        identity_key_gen(ik, kEncKey);
        beacon_key_gen(bk, kEncKey);
        benchmark::DoNotOptimize(bk);
    }
}
BENCHMARK(BM_NetKeyDerivations);

}  // namespace

BENCHMARK_MAIN();
