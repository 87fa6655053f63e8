/*
 * Names used by sumtag: which digest the program computes (from the name it was
 * started under), how an image path splits into stem and extension, and the names
 * of the digest-carrying copies.
 */
#ifndef SUMTAG_NAME_H
#define SUMTAG_NAME_H

#include <cstddef>
#include <string>

enum sumtag_algo_t {
    SUMTAG_ALGO_MD5,    /* RFC 1321, 16-byte digest */
    SUMTAG_ALGO_SHA256, /* FIPS 180-4, 32-byte digest */
};

/* Short name of an algorithm: "md5" or "sha256". */
const char *sumtag_algo_name(sumtag_algo_t algo);

/* Digest length in bytes: 16 or 32. */
size_t sumtag_algo_digest_len(sumtag_algo_t algo);

/*
 * Program name from argument 0: the file-name part (after the last '/' or '\'),
 * cut at its last '.'. A name beginning with "sha256" selects SHA-256, any other MD5.
 */
std::string sumtag_program_name(const std::string &argv0);
sumtag_algo_t sumtag_algo_from_argv0(const std::string &argv0);

enum sumtag_path_status_t {
    SUMTAG_PATH_OK,
    SUMTAG_PATH_NO_EXTENSION,     /* no '.' anywhere in the path */
    SUMTAG_PATH_DOT_IN_DIRECTORY, /* the last '.' belongs to a directory name */
    SUMTAG_PATH_EMPTY_STEM,       /* the file name is nothing but '.' and its extension */
};

struct sumtag_path_parts_t {
    std::string stem; /* everything before the last '.', directories included */
    std::string ext;  /* everything after the last '.' */
};

/* Splits an image path at its last '.'; parts is filled only for SUMTAG_PATH_OK. */
sumtag_path_status_t sumtag_path_split(const std::string &path, sumtag_path_parts_t *parts);

struct sumtag_names_t {
    std::string image;      /* stem-<digest>.ext */
    std::string trace_src;  /* stem.trace */
    std::string trace_dst;  /* stem-<digest>.trace */
    std::string disasm_src; /* stem.disasm */
    std::string disasm_dst; /* stem-<digest>.disasm */
};

sumtag_names_t sumtag_output_names(const sumtag_path_parts_t &parts, const std::string &digest_text);

/* Digest bytes as lower-case hexadecimal text, two digits per byte. */
std::string sumtag_hex(const unsigned char *digest, size_t len);

#endif /* SUMTAG_NAME_H */
