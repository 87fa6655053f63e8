#include "imgcheck_keys.h"

#include <cstring>
#include <vector>

#include <cjson/cJSON.h>
#include <mbedtls/bignum.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "image_file.h"

namespace imgcheck
{

namespace
{

constexpr size_t KEY_FILE_MAX = 64 * 1024;
constexpr size_t SUMMARY_FILE_MAX = 64 * 1024;

std::string mbedtls_text(int ret)
{
    char buf[160];
    mbedtls_strerror(ret, buf, sizeof(buf));
    return buf;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

bool hex32(const std::string &text, uint8_t digest[32])
{
    if (text.size() != 64)
    {
        return false;
    }
    for (size_t i = 0; i < 32; ++i)
    {
        const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
        {
            return false;
        }
        digest[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

} // namespace

std::string public_key_load(const std::string &path, hdrforge::rsa_key &key)
{
    std::vector<uint8_t> text;
    switch (hdrforge::image_file_read(path, KEY_FILE_MAX, text))
    {
    case hdrforge::read_result::open_failed:
        return "cannot read " + path;
    case hdrforge::read_result::too_large:
        return path + " is too large for a key file";
    case hdrforge::read_result::ok:
        break;
    }
    // PEM text is passed with its terminating zero counted, DER without.
    const size_t len = text.size();
    text.push_back(0);
    const bool pem =
        std::strstr(reinterpret_cast<const char *>(text.data()), "-----BEGIN ") != nullptr;
    const size_t n = pem ? len + 1 : len;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int ret = mbedtls_pk_parse_public_key(&pk, text.data(), n);
    if (ret != 0)
    {
        mbedtls_pk_free(&pk);
        mbedtls_pk_init(&pk);
        ret = mbedtls_pk_parse_key(&pk, text.data(), n, nullptr, 0);
    }
    mbedtls_platform_zeroize(text.data(), text.size());
    std::string why;
    if (ret != 0)
    {
        why = path + " holds no public or private key without password (" + mbedtls_text(ret) + ")";
    }
    else if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA)
    {
        why = path + " holds a key that is not an RSA key";
    }
    else
    {
        // Only the public half is kept.
        const mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
        mbedtls_mpi n_mpi, e_mpi;
        mbedtls_mpi_init(&n_mpi);
        mbedtls_mpi_init(&e_mpi);
        if (mbedtls_mpi_copy(&n_mpi, &rsa->N) != 0 || mbedtls_mpi_copy(&e_mpi, &rsa->E) != 0 ||
            mbedtls_rsa_import(&key.ctx, &n_mpi, nullptr, nullptr, nullptr, &e_mpi) != 0 ||
            mbedtls_rsa_complete(&key.ctx) != 0 || mbedtls_rsa_check_pubkey(&key.ctx) != 0)
        {
            why = path + " holds an RSA key that cannot be used";
        }
        mbedtls_mpi_free(&n_mpi);
        mbedtls_mpi_free(&e_mpi);
    }
    mbedtls_pk_free(&pk);
    return why;
}

bool public_key_from_fields(const uint8_t *modulus, const uint8_t *exponent, hdrforge::rsa_key &key)
{
    return mbedtls_rsa_import_raw(&key.ctx, modulus, 256, nullptr, 0, nullptr, 0, nullptr, 0,
                                  exponent, 4) == 0 &&
           mbedtls_rsa_complete(&key.ctx) == 0 && mbedtls_rsa_check_pubkey(&key.ctx) == 0;
}

bool public_key_fields(const hdrforge::rsa_key &key, uint8_t modulus[256], uint8_t exponent[4])
{
    return mbedtls_mpi_bitlen(&key.ctx.N) == 2048 && mbedtls_mpi_size(&key.ctx.E) <= 4 &&
           hdrforge::rsa_public_fields(key, modulus, exponent);
}

std::string key_digest_parse(const std::string &arg, uint8_t digest[32])
{
    if (hex32(arg, digest))
    {
        return "";
    }
    std::vector<uint8_t> text;
    switch (hdrforge::image_file_read(arg, SUMMARY_FILE_MAX, text))
    {
    case hdrforge::read_result::open_failed:
        return "\"" + arg + "\" is neither 64 hexadecimal digits nor a readable key summary file";
    case hdrforge::read_result::too_large:
        return arg + " is too large for a key summary file";
    case hdrforge::read_result::ok:
        break;
    }
    cJSON *root = cJSON_ParseWithLength(reinterpret_cast<const char *>(text.data()), text.size());
    const cJSON *item = cJSON_IsObject(root) ? cJSON_GetObjectItem(root, "RsaKeySha") : nullptr;
    const bool ok = cJSON_IsString(item) && item->valuestring && hex32(item->valuestring, digest);
    cJSON_Delete(root);
    return ok ? "" : arg + " has no \"RsaKeySha\" member of 64 hexadecimal digits";
}

bool pss_verify(hdrforge::rsa_key &key, const uint8_t *data, size_t len, const uint8_t *sig)
{
    if (mbedtls_rsa_get_len(&key.ctx) != 256)
    {
        return false;
    }
    uint8_t digest[32];
    mbedtls_sha256_ret(data, len, digest, 0);
    return mbedtls_rsa_rsassa_pss_verify_ext(&key.ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                             MBEDTLS_MD_SHA256, 32, digest, MBEDTLS_MD_SHA256, 32,
                                             sig) == 0;
}

} // namespace imgcheck
