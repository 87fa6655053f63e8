#include "sumtag_copy.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool write_all(int fd, const unsigned char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* Creates a fresh file beside dst; returns its descriptor and name, or -1. The name is
 * dst's own with a suffix, cut where needed so that it stays within NAME_MAX. */
int create_temp(const std::string &dst, std::string *name)
{
    static unsigned counter = 0;
    const size_t slash = dst.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string suffix = ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const size_t room = NAME_MAX - suffix.size();
        *name = dst.substr(0, base + std::min(dst.size() - base, room)) + suffix;
        const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

/* Copies the rest of in to fd in fixed chunks. */
bool copy_stream(std::FILE *in, int fd)
{
    unsigned char chunk[SUMTAG_COPY_CHUNK];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, in);
        if (got > 0 && !write_all(fd, chunk, got)) {
            return false;
        }
        if (got < sizeof chunk) {
            return !std::ferror(in);
        }
    }
}

} // namespace

bool sumtag_copy_file(const std::string &src, const std::string &dst)
{
    std::FILE *in = std::fopen(src.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }

    /* An existing destination must be one we may write: the same refusal as opening it
     * for writing would give, without touching it. */
    struct stat existing;
    const bool replacing = ::stat(dst.c_str(), &existing) == 0;
    if (replacing) {
        const int probe = ::open(dst.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) {
            std::fclose(in);
            return false;
        }
        ::close(probe);
    }

    std::string temp;
    const int fd = create_temp(dst, &temp);
    if (fd < 0) {
        std::fclose(in);
        return false;
    }

    bool ok = copy_stream(in, fd);
    std::fclose(in);
    if (ok && replacing) {
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    }
    if (ok) {
        ok = ::fsync(fd) == 0;
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    if (ok) {
        ok = std::rename(temp.c_str(), dst.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}
