// Entry point of hdrforge: the option table, the usage text and the stages of one run
// (image stage, MP stage, key-summary stage) in their fixed order.
#pragma once

#include "cmdline.h"

namespace hdrforge {

// Exit statuses of a run.
enum hdrforge_status_t : int {
  HDRFORGE_OK = 0,
  HDRFORGE_PARSE_ERROR = 1,
  HDRFORGE_HEADER_BUILD_FAILED = -1,
  HDRFORGE_ENCRYPT_FAILED = -2,
  HDRFORGE_HEADER_UPDATE_FAILED = -3,
  HDRFORGE_OTA_SIGN_FAILED = -4,
  HDRFORGE_MP_HEADER_FAILED = -6,
  HDRFORGE_KEY_SUMMARY_FAILED = -7,
  HDRFORGE_MP_PATH_EMPTY = -8,
  HDRFORGE_SECURITY_LEVEL_ERROR = -10,
};

// Defines the ten program options of hdrforge on `p` (the parser adds "help").
void hdrforge_define_options(parser& p);

// Runs hdrforge on argv[0..argc-1]; returns the exit status.
int hdrforge_main(int argc, const char* const argv[]);

}  // namespace hdrforge
