#include "sumtag_digest.h"

#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

#include <new>

namespace {

struct mbedtls_hash_ctx {
    sumtag_algo_t algo;
    mbedtls_md5_context md5;
    mbedtls_sha256_context sha256;
};

int mbedtls_acquire(sumtag_algo_t algo, void **ctx)
{
    mbedtls_hash_ctx *c = new (std::nothrow) mbedtls_hash_ctx;
    if (c == nullptr) {
        return MBEDTLS_ERR_MD_ALLOC_FAILED;
    }
    c->algo = algo;
    mbedtls_md5_init(&c->md5);
    mbedtls_sha256_init(&c->sha256);
    *ctx = c;
    return 0;
}

int mbedtls_create(void *ctx)
{
    mbedtls_hash_ctx *c = static_cast<mbedtls_hash_ctx *>(ctx);
    return c->algo == SUMTAG_ALGO_SHA256 ? mbedtls_sha256_starts_ret(&c->sha256, 0)
                                         : mbedtls_md5_starts_ret(&c->md5);
}

int mbedtls_feed(void *ctx, const unsigned char *data, size_t len)
{
    mbedtls_hash_ctx *c = static_cast<mbedtls_hash_ctx *>(ctx);
    return c->algo == SUMTAG_ALGO_SHA256 ? mbedtls_sha256_update_ret(&c->sha256, data, len)
                                         : mbedtls_md5_update_ret(&c->md5, data, len);
}

int mbedtls_result(void *ctx, unsigned char *out, size_t out_size, size_t *out_len)
{
    mbedtls_hash_ctx *c = static_cast<mbedtls_hash_ctx *>(ctx);
    const size_t len = sumtag_algo_digest_len(c->algo);
    if (out_size < len) {
        return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
    }
    *out_len = len;
    return c->algo == SUMTAG_ALGO_SHA256 ? mbedtls_sha256_finish_ret(&c->sha256, out)
                                         : mbedtls_md5_finish_ret(&c->md5, out);
}

void mbedtls_release(void *ctx)
{
    mbedtls_hash_ctx *c = static_cast<mbedtls_hash_ctx *>(ctx);
    mbedtls_md5_free(&c->md5);
    mbedtls_sha256_free(&c->sha256);
    delete c;
}

/* Runs the hash over an open file; prints the failing step's message. */
int hash_stream(std::FILE *in, const char *path, sumtag_algo_t algo,
                const sumtag_hash_backend_t *backend, void *ctx, std::string *digest_text,
                std::FILE *err)
{
    int rc = backend->create(ctx);
    if (rc != 0) {
        std::fprintf(err, "CryptCreateHash() fails, error code: %d\n", rc);
        return 1;
    }

    unsigned char chunk[SUMTAG_DIGEST_CHUNK];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, in);
        if (got > 0) {
            rc = backend->feed(ctx, chunk, got);
            if (rc != 0) {
                std::fprintf(err, "CryptHashData() fails, error code: %d\n", rc);
                return 1;
            }
        }
        if (got < sizeof chunk) {
            break;
        }
    }
    if (std::ferror(in)) {
        /* A digest of the bytes read so far would name the copy wrongly. */
        std::fprintf(err, "read %s fails.\n", path);
        return 1;
    }

    unsigned char digest[SUMTAG_DIGEST_MAX];
    size_t len = 0;
    rc = backend->result(ctx, digest, sizeof digest, &len);
    if (rc != 0) {
        std::fprintf(err, "CryptGetHashParam() fails, error code: %d\n", rc);
        return 1;
    }
    if (len != sumtag_algo_digest_len(algo)) {
        std::fprintf(err, "CryptGetHashParam() fails, dwHashLen = %d, error code: %d\n",
                     static_cast<int>(len), rc);
        return 1;
    }
    *digest_text = sumtag_hex(digest, len);
    return 0;
}

} // namespace

const sumtag_hash_backend_t sumtag_mbedtls_backend = {
    mbedtls_acquire, mbedtls_create, mbedtls_feed, mbedtls_result, mbedtls_release,
};

int sumtag_digest_file(const char *path, sumtag_algo_t algo, const sumtag_hash_backend_t *backend,
                       std::string *digest_text, std::FILE *err)
{
    std::FILE *in = std::fopen(path, "rb");
    if (in == nullptr) {
        std::fprintf(err, "open %s fails.\n", path);
        return 1;
    }

    void *ctx = nullptr;
    const int rc = backend->acquire(algo, &ctx);
    if (rc != 0) {
        std::fprintf(err, "CryptAcquireContext() fails, error code: %d\n", rc);
        std::fclose(in);
        return 1;
    }

    const int result = hash_stream(in, path, algo, backend, ctx, digest_text, err);
    backend->release(ctx);
    std::fclose(in);
    return result;
}
