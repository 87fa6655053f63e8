#include "sumtag.h"

#include <string>

#include "sumtag_copy.h"
#include "sumtag_name.h"

namespace {

bool readable(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    std::fclose(f);
    return true;
}

/* Copies one file; on success prints the result line. */
bool copy_and_report(const std::string &src, const std::string &dst, const char *label,
                     std::FILE *out, std::FILE *err)
{
    if (!sumtag_copy_file(src, dst)) {
        std::fprintf(err, "Cannot copy file, please check write permission:\nsrc file: %s\ndst file: %s\n",
                     src.c_str(), dst.c_str());
        return false;
    }
    std::fprintf(out, "%s%s\n", label, dst.c_str());
    return true;
}

} // namespace

int sumtag_run(int argc, const char *const *argv, std::FILE *out, std::FILE *err,
               const sumtag_hash_backend_t *backend)
{
    const sumtag_algo_t algo = sumtag_algo_from_argv0(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    if (argc != 2) {
        std::fprintf(out, "%s [file]\n", sumtag_algo_name(algo));
        return SUMTAG_EXIT_USAGE;
    }

    const std::string image = argv[1];
    if (!readable(image)) {
        std::fprintf(err, "%s doesn't exist!\n", image.c_str());
        return SUMTAG_EXIT_FILE;
    }

    sumtag_path_parts_t parts;
    switch (sumtag_path_split(image, &parts)) {
    case SUMTAG_PATH_OK:
        break;
    case SUMTAG_PATH_NO_EXTENSION:
    case SUMTAG_PATH_DOT_IN_DIRECTORY:
        std::fprintf(err, "%s doesn't have an extension name!\n", image.c_str());
        return SUMTAG_EXIT_NO_EXTENSION;
    case SUMTAG_PATH_EMPTY_STEM:
        std::fprintf(err, "%s doesn't have a file name before its extension!\n", image.c_str());
        return SUMTAG_EXIT_NO_EXTENSION;
    }

    std::string digest_text;
    if (sumtag_digest_file(image.c_str(), algo, backend, &digest_text, err) != 0) {
        return SUMTAG_EXIT_DIGEST;
    }

    const sumtag_names_t names = sumtag_output_names(parts, digest_text);
    bool ok = copy_and_report(image, names.image, "Output Image:  ", out, err);
    /* A failed copy does not stop the companion copies; missing companions are skipped. */
    if (readable(names.trace_src)) {
        ok = copy_and_report(names.trace_src, names.trace_dst, "Backup Trace:  ", out, err) && ok;
    }
    if (readable(names.disasm_src)) {
        ok = copy_and_report(names.disasm_src, names.disasm_dst, "Backup Disasm: ", out, err) && ok;
    }
    return ok ? SUMTAG_EXIT_OK : SUMTAG_EXIT_FILE;
}
