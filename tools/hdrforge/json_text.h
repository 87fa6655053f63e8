// Parsing of the JSON files hdrforge reads (the AES key file and the device constants
// file): the whole file must be one JSON value, optionally surrounded by white space.
// cJSON alone stops after the first value and ignores what follows it, so a file such as
// {"OCEK":"..."}xyz would load although it is not valid JSON.
#pragma once

#include <cstdint>
#include <vector>

#include <cjson/cJSON.h>

namespace hdrforge {

// The parsed value of `text`, or nullptr when it is not valid JSON or when anything but
// white space (space, tab, line feed, carriage return) follows the value. The caller
// frees the result with cJSON_Delete.
cJSON* json_parse_document(const std::vector<uint8_t>& text);

}  // namespace hdrforge
