// Shared pieces of the fuzz targets: a reader that takes fields from the fuzzer's bytes,
// a private scratch folder for the parsers that read files, a quiet standard output, and
// the check that turns a broken property into a crash the fuzzer reports.
//
// Every target defines LLVMFuzzerTestOneInput and sets itself up on its first input.
// With KIT_FUZZ the program is a libFuzzer program; otherwise replay_main.cpp runs the
// inputs named on its command line (files or folders), so the seed corpus is a
// regression test of the normal builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// Reports a broken property with its source position and aborts.
[[noreturn]] void check_failed(const char* file, int line, const char* expr);

#define FUZZ_CHECK(expr) \
  do { \
    if (!(expr)) ::fuzz::check_failed(__FILE__, __LINE__, #expr); \
  } while (0)

// Takes fields from the front of the input; past the end every field reads as zero.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t left() const { return size_ - pos_; }
  bool empty() const { return pos_ >= size_; }

  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t le16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint32_t le32() {
    const uint32_t lo = le16();
    return lo | (static_cast<uint32_t>(le16()) << 16);
  }
  uint32_t be_n(size_t n) {  // big-endian number of n <= 4 octets
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | u8();
    return v;
  }
  // Exactly n octets: those left in the input, then zeros.
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out(n, 0);
    for (size_t i = 0; i < n && pos_ < size_; ++i) out[i] = data_[pos_++];
    return out;
  }
  // At most n octets, only those left in the input.
  std::vector<uint8_t> up_to(size_t n) {
    const size_t take = n < left() ? n : left();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return out;
  }
  std::vector<uint8_t> rest() { return up_to(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A heap block of exactly `size` octets (one when empty, so the pointer is valid) that
// starts with `copy` octets of `src`; the rest is zero. Handing the code under test
// blocks of the exact size lets AddressSanitizer see any access beyond them.
inline std::unique_ptr<uint8_t[]> block(const uint8_t* src, size_t copy, size_t size) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[size ? size : 1]());
  if (copy) std::memcpy(b.get(), src, copy);
  return b;
}
inline std::unique_ptr<uint8_t[]> block(const uint8_t* src, size_t size) { return block(src, size, size); }

// A folder of this process under the system's temporary folder, removed at exit.
// Scratch::get() makes it on first use.
class Scratch {
 public:
  static Scratch& get();

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Replaces the file `name` with the bytes given; returns its path.
  std::string write(const std::string& name, const void* data, size_t size) const;
  std::string write(const std::string& name, const std::vector<uint8_t>& data) const {
    return write(name, data.data(), data.size());
  }
  // The whole file, or nothing when it does not exist.
  std::optional<std::vector<uint8_t>> read(const std::string& name) const;
  void remove(const std::string& name) const;

 private:
  Scratch();
  ~Scratch();
  std::string dir_;
};

// Sends standard output to /dev/null: the tools print several lines per input, which
// would only slow the fuzzer down. Standard error, where sanitizers report, stays.
void quiet_stdout();

}  // namespace fuzz
