#include "sumtag_name.h"

const char *sumtag_algo_name(sumtag_algo_t algo)
{
    return algo == SUMTAG_ALGO_SHA256 ? "sha256" : "md5";
}

size_t sumtag_algo_digest_len(sumtag_algo_t algo)
{
    return algo == SUMTAG_ALGO_SHA256 ? 32u : 16u;
}

std::string sumtag_program_name(const std::string &argv0)
{
    /* Only the file-name part counts: on Linux argument 0 is often "./x" or a path
     * through directories with dots in their names. */
    const size_t sep = argv0.find_last_of("/\\");
    std::string name = sep == std::string::npos ? argv0 : argv0.substr(sep + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.resize(dot);
    }
    return name;
}

sumtag_algo_t sumtag_algo_from_argv0(const std::string &argv0)
{
    return sumtag_program_name(argv0).compare(0, 6, "sha256") == 0 ? SUMTAG_ALGO_SHA256
                                                                     : SUMTAG_ALGO_MD5;
}

sumtag_path_status_t sumtag_path_split(const std::string &path, sumtag_path_parts_t *parts)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return SUMTAG_PATH_NO_EXTENSION;
    }
    const size_t sep = path.rfind('/');
    /* A '.' before the last '/' would cut the path inside a directory name, and the
     * copies would be written under a name outside the image's own. */
    if (sep != std::string::npos && dot < sep) {
        return SUMTAG_PATH_DOT_IN_DIRECTORY;
    }
    const size_t file_start = sep == std::string::npos ? 0 : sep + 1;
    if (dot == file_start) {
        return SUMTAG_PATH_EMPTY_STEM;
    }
    parts->stem = path.substr(0, dot);
    parts->ext = path.substr(dot + 1);
    return SUMTAG_PATH_OK;
}

sumtag_names_t sumtag_output_names(const sumtag_path_parts_t &parts, const std::string &digest_text)
{
    const std::string tagged = parts.stem + "-" + digest_text;
    sumtag_names_t names;
    names.image = tagged + "." + parts.ext;
    names.trace_src = parts.stem + ".trace";
    names.trace_dst = tagged + ".trace";
    names.disasm_src = parts.stem + ".disasm";
    names.disasm_dst = tagged + ".disasm";
    return names;
}

std::string sumtag_hex(const unsigned char *digest, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(len * 2);
    for (size_t i = 0; i < len; i++) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0F]);
    }
    return text;
}
