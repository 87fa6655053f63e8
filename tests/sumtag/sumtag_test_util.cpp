/*
 * Gives the tests throwaway folders, whole-file reads and writes, repeatable pseudo-random bytes,
 * and a way to run a program and collect its exit status and output. run_process sends the child's
 * standard output and error into temporary files and waits for the child. It then reads those
 * files back with read_file and removes them.
 */
#include "sumtag_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

ScratchDir::ScratchDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so this string ends up holding the created
    // folder's name.
    std::string tmpl = (fs::temp_directory_path() / "sumtag-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::list() const
{
    return list_dir(path_);
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so sorting makes listings comparable with fixed expected
    // vectors.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A fatal assertion here returns only from this helper, so the calling test goes on after a
    // failed write.
    ASSERT_TRUE(out.good()) << path;
}

std::string pattern_bytes(size_t len, unsigned seed)
{
    std::string data(len, '\0');
    uint32_t x = 0x9E3779B9u ^ seed;
    // Each step is a 32-bit xorshift, and the top byte of the state becomes the next output byte.
    // The same length and seed therefore always give the same bytes.
    for (size_t i = 0; i < len; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x >> 24);
    }
    return data;
}

ProcResult run_process(const std::string &exe, const std::vector<std::string> &args,
                       const std::string &cwd)
{
    ProcResult result;
    char out_name[] = "/tmp/sumtag-out-XXXXXX";
    char err_name[] = "/tmp/sumtag-err-XXXXXX";
    const int out_fd = ::mkstemp(out_name);
    const int err_fd = ::mkstemp(err_name);
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return result;
    }

    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A child that cannot change folder or redirect its output exits 126, and a failed exec
        // exits 127, so either shows up as the result's status.
        if (::chdir(cwd.c_str()) != 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            ::_exit(126);
        }
        if (exe.find('/') == std::string::npos) {
            ::execvp(exe.c_str(), argv.data());
        } else {
            ::execv(exe.c_str(), argv.data());
        }
        ::_exit(127);
    }
    int wstatus = 0;
    if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) {
        ADD_FAILURE() << "cannot run " << exe;
    } else if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    }
    ::close(out_fd);
    ::close(err_fd);
    result.out = read_file(out_name);
    result.err = read_file(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    return result;
}
