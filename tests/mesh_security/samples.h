// Access to the published sample data of the Mesh Profile security functions
// (mesh-security-samples.json), read at run time.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

namespace samples {

using Bytes = std::vector<uint8_t>;

// The parsed sample file; loaded once, null (with a reason) when it cannot be read.
const cJSON *root();
const std::string &load_error();

// Member lookup along a path of names; null when any step is missing.
const cJSON *at(const cJSON *node, std::initializer_list<const char *> path);

// Text of a string member (fails the current test when absent).
std::string text(const cJSON *node, const char *name);

// Hex string member decoded to octets (fails the current test when absent or malformed).
Bytes hex(const cJSON *node, const char *name);

// Hex string member read as a big-endian number.
uint32_t number(const cJSON *node, const char *name);

bool has(const cJSON *node, const char *name);

Bytes ascii(const std::string &s);
std::string to_hex(const uint8_t *p, size_t n);
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

inline Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes slice(const Bytes &b, size_t from, size_t len)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
}

}  // namespace samples
