/*
 * sumtag: copies a firmware image, and the trace and listing files beside it, to names
 * that carry the image's MD5 digest (SHA-256 when started under a name beginning with
 * "sha256").
 */
#ifndef SUMTAG_H
#define SUMTAG_H

#include <cstdio>

#include "sumtag_digest.h"

/* Exit statuses. */
#define SUMTAG_EXIT_OK 0
#define SUMTAG_EXIT_USAGE 1        /* not exactly one argument */
#define SUMTAG_EXIT_FILE 2         /* image missing, or a copy failed */
#define SUMTAG_EXIT_NO_EXTENSION 3 /* the image's file name has no usable extension */
#define SUMTAG_EXIT_DIGEST 4       /* the digest cannot be computed */

/*
 * Runs the tool on a command line. The usage line and the result lines go to out,
 * every other message to err. Returns the exit status.
 */
int sumtag_run(int argc, const char *const *argv, std::FILE *out, std::FILE *err,
               const sumtag_hash_backend_t *backend);

#endif /* SUMTAG_H */
