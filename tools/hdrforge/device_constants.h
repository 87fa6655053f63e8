// The four device constants that payload encryption and key wrapping share with the
// chip (SCEK, VTXCONST, OEMCONST, deck_wrap_iv). They are key material: the program
// carries none of them; it reads them at start-up from a constants file named by the
// environment variable HDRFORGE_DEVICE_CONSTANTS, or else from
// "hdrforge-device-constants.json" beside the program. Their values are never printed.
#pragma once

#include <cstdint>
#include <string>

namespace hdrforge {

struct device_constants_t {
  uint8_t scek[16];
  uint8_t vtxconst[16];
  uint8_t oemconst[16];
  uint8_t deck_wrap_iv[12];
};

constexpr const char* DEVICE_CONSTANTS_ENV = "HDRFORGE_DEVICE_CONSTANTS";
constexpr const char* DEVICE_CONSTANTS_DEFAULT_NAME = "hdrforge-device-constants.json";

// Reads the constants file chosen by the environment (or the default beside the
// program) and remembers the values or the reason they are unavailable.
void device_constants_init();

// Reads the constants from `path`. Returns true when the file is complete and well formed.
bool device_constants_load_file(const std::string& path);

// The constants, or nullptr after printing why they are unavailable (to standard error).
// The first call after loading, that is once in every run that uses the constants,
// prints "Device constants: <file>" to standard output and, when they are the kit's
// development values (the file says "development": true, or the values are the
// development ones), a warning naming the file to standard error.
const device_constants_t* device_constants_get();

// Whether the loaded constants are the kit's development values.
bool device_constants_development();

// Forgets the constants (wiping them).
void device_constants_reset();

}  // namespace hdrforge
