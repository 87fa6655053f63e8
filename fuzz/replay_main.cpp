// Runs a fuzz target over saved inputs, for builds without libFuzzer: each argument is
// a file or a folder whose regular files (in name order) are the inputs. Fails when no
// input was found, so a missing corpus cannot pass as an empty one.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& arg) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  if (fs::is_directory(arg)) {
    for (const fs::directory_entry& e : fs::directory_iterator(arg))
      if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
  } else if (fs::is_regular_file(arg)) {
    out.push_back(arg);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::filesystem::path> files = inputs_of(argv[i]);
    if (files.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 1;
    }
    for (const std::filesystem::path& p : files) {
      std::ifstream in(p, std::ios::binary);
      const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "input %s (%zu bytes)\n", p.c_str(), data.size());
      // An empty input still gets a valid pointer, as under libFuzzer.
      static const uint8_t none = 0;
      LLVMFuzzerTestOneInput(data.empty() ? &none : data.data(), data.size());
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "usage: %s <input file or folder>...\n", argv[0]);
    return 1;
  }
  std::fprintf(stderr, "%zu inputs ran\n", count);
  return 0;
}
