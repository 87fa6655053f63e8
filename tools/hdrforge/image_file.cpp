#include "image_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hdrforge {

read_result image_file_read(const std::string& path, size_t limit, std::vector<uint8_t>& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_result::open_failed;
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A folder, or a device that fails to read: the file cannot be used as an image.
      ::close(fd);
      out.clear();
      return read_result::open_failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return got >= limit ? read_result::too_large : read_result::ok;
}

static mode_t new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Name pattern of the temporary file beside `path`: the target's own name with a suffix,
// the name cut where needed so that the temporary name stays within NAME_MAX.
static std::string temp_template(const std::string& path) {
  static const char suffix[] = ".hdrforge-XXXXXX";
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t room = NAME_MAX - (sizeof(suffix) - 1);
  return path.substr(0, base + std::min(path.size() - base, room)) + suffix;
}

// The file that opening `path` for writing reaches: symbolic links are followed, and a
// link to a file that does not exist yet names that file. Empty for a chain of links
// too long to follow (a loop).
static std::string write_target(const std::string& path) {
  std::string p = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(p.c_str(), buf.data(), PATH_MAX);
    if (n <= 0) return p;
    std::string link(buf.data(), static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    if (link[0] != '/' && slash != std::string::npos) link = p.substr(0, slash + 1) + link;
    p = link;
  }
  return std::string();
}

write_result image_file_write(const std::string& link_path, const uint8_t* data, size_t size) {
  // The temporary file is renamed over the file a symbolic link names, never over the
  // link itself: the file is rewritten, the link stays.
  const std::string path = write_target(link_path);
  if (path.empty()) return write_result::open_failed;
  mode_t mode = new_file_mode();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return write_result::open_failed;
    // An existing file is replaced only where it could be opened for writing: renaming
    // over it would otherwise bypass a write protection the user set on it.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return write_result::open_failed;
    ::close(probe);
    mode = st.st_mode & 07777;
  }

  std::string tmpl = temp_template(path);
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return write_result::open_failed;
  const std::string tmp(name.data());

  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return write_result::write_failed;
  }
  return write_result::ok;
}

bool image_file_write_report(const std::string& path, write_result r) {
  switch (r) {
    case write_result::ok:
      return true;
    case write_result::open_failed:
      std::fprintf(stderr, "Open %s error.\n", path.c_str());
      return false;
    case write_result::write_failed:
      std::fprintf(stderr, "Write %s error.\n", path.c_str());
      return false;
  }
  return false;
}

std::string path_replace_extension(const std::string& path, const std::string& suffix) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) return path + suffix;
  return path.substr(0, dot) + suffix;
}

std::string path_in_cwd(const std::string& name) {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return name;
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data()) + "/" + name;
}

}  // namespace hdrforge
