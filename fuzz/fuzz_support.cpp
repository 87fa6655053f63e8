#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unistd.h>

namespace fuzz {

void check_failed(const char* file, int line, const char* expr) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}

Scratch& Scratch::get() {
  static Scratch s;
  return s;
}

Scratch::Scratch() {
  namespace fs = std::filesystem;
  std::string templ = (fs::temp_directory_path() / "kit-fuzz-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("kit fuzz: mkdtemp");
    std::abort();
  }
  dir_ = templ;
}

// Runs when the program ends normally (the fuzzer's run limits end it with exit).
Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Scratch::write(const std::string& name, const void* data, size_t size) const {
  const std::string p = path(name);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(p.c_str());
    std::abort();
  }
  return p;
}

std::optional<std::vector<uint8_t>> Scratch::read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Scratch::remove(const std::string& name) const {
  std::error_code ec;
  std::filesystem::remove(path(name), ec);
}

void quiet_stdout() {
  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("kit fuzz: /dev/null");
}

}  // namespace fuzz
