// Helpers shared by the sumtag tests: scratch folders, whole-file access, child processes.
#ifndef SUMTAG_TEST_UTIL_H
#define SUMTAG_TEST_UTIL_H

#include <cstddef>
#include <string>
#include <vector>

// A fresh folder under the system temporary folder, removed with its contents.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Names of the entries directly inside, sorted.
    std::vector<std::string> list() const;

private:
    std::string path_;
};

// Names of the entries directly inside a folder, sorted.
std::vector<std::string> list_dir(const std::string &path);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
// Deterministic bytes of a given length (differs with the seed).
std::string pattern_bytes(size_t len, unsigned seed);

struct ProcResult {
    int status = -1; // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs exe with the given argument vector (args[0] becomes the child's argument 0) in
// folder cwd, capturing standard output and standard error. An exe without '/' is
// looked up on PATH.
ProcResult run_process(const std::string &exe, const std::vector<std::string> &args,
                       const std::string &cwd);

#endif
