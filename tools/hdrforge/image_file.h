// File access shared by the hdrforge stages: bounded reads into an image buffer and
// all-or-nothing writes (a temporary file beside the target, then rename), so that a
// failing run never leaves a half-written or partial output behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hdrforge {

// Every stage holds an image in one buffer of this size and refuses inputs that fill it.
constexpr size_t IMAGE_BUFFER_SIZE = 8u * 1024u * 1024u;

enum class read_result { ok, open_failed, too_large };

// Reads at most `limit` bytes of `path` into `out` (resized to the byte count read).
// Returns too_large when the file holds `limit` bytes or more.
read_result image_file_read(const std::string& path, size_t limit, std::vector<uint8_t>& out);

enum class write_result { ok, open_failed, write_failed };

// Replaces (or creates) `path` with exactly `size` bytes. The data go to a temporary file
// in the same folder which is renamed over `path` only once fully written and synced;
// on any failure the temporary file is removed and `path` is untouched. An existing
// file that cannot be opened for writing is refused (open_failed); an existing file
// keeps its permission bits; a new one gets 0666 less the umask. A symbolic link is
// followed: the file it names is replaced (or created) and the link stays.
write_result image_file_write(const std::string& path, const uint8_t* data, size_t size);

// Prints "Open %s error.\n" or "Write %s error.\n" to standard error for a failed write.
// Returns true when `r` is ok.
bool image_file_write_report(const std::string& path, write_result r);

// `path` with the text from its last "." on replaced by `suffix`, or `suffix` appended
// when `path` has no ".".
std::string path_replace_extension(const std::string& path, const std::string& suffix);

// Current working directory followed by "/" and `name`.
std::string path_in_cwd(const std::string& name);

// Little-endian field access in an image buffer.
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace hdrforge
