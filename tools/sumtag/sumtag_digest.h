/*
 * Digest of a whole file, read in chunks so an image of any size is hashed in
 * constant memory.
 *
 * The hashing service is a table of four steps (acquire a context, create the hash,
 * feed data, read the result) so each failure is reported with its own message; the
 * default table runs Mbed TLS, and tests substitute tables that fail on purpose.
 */
#ifndef SUMTAG_DIGEST_H
#define SUMTAG_DIGEST_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "sumtag_name.h"

#define SUMTAG_DIGEST_CHUNK 1024u /* bytes read from the file per feed step */
#define SUMTAG_DIGEST_MAX 32u     /* largest digest, SHA-256 */

/* Every step returns 0 on success or the service's (negative) error code. */
struct sumtag_hash_backend_t {
    int (*acquire)(sumtag_algo_t algo, void **ctx);
    int (*create)(void *ctx);
    int (*feed)(void *ctx, const unsigned char *data, size_t len);
    /* Writes the digest into out (out_size bytes available) and its length to out_len. */
    int (*result)(void *ctx, unsigned char *out, size_t out_size, size_t *out_len);
    void (*release)(void *ctx); /* ctx from a successful acquire; never fails */
};

/* MD5 and SHA-256 of Mbed TLS. */
extern const sumtag_hash_backend_t sumtag_mbedtls_backend;

/*
 * Hashes the file at path. On success returns 0 and stores the digest text (lower-case
 * hexadecimal) in *digest_text. On failure prints the step's message to err and
 * returns a non-zero value.
 */
int sumtag_digest_file(const char *path, sumtag_algo_t algo, const sumtag_hash_backend_t *backend,
                       std::string *digest_text, std::FILE *err);

#endif /* SUMTAG_DIGEST_H */
