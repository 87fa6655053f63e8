#include "mp_header.h"

#include <cstdio>

namespace hdrforge {

int AppendMpHeader(const std::string&, const std::string&) {
  std::fprintf(stderr, "MP header is not available in this build.\n");
  return 1;
}

}  // namespace hdrforge
