// The texts a log record refers to by address: the format texts of the firmware's
// ".TRACE" section, constant strings in its loaded sections (arguments of "%s"), and
// format texts announced in the stream itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace logdecode
{

struct text_region_t
{
    uint64_t addr = 0;
    std::vector<uint8_t> bytes;
};

struct trace_texts_t
{
    bool has_trace = false;
    text_region_t trace;                    // the ".TRACE" section
    std::vector<text_region_t> constants;   // loaded sections with contents
    std::map<uint32_t, std::string> stream; // announced in the stream: address -> text
};

// Longest constant string shown for a "%s" argument.
constexpr size_t STRING_MAX = 256;

// Takes the ".TRACE" section and the loaded sections of the ELF file `data`. Returns an
// empty text on success, otherwise why the file gives no format texts.
std::string trace_texts_from_elf(const uint8_t *data, size_t size, trace_texts_t &t);

// The format text at `addr`: one announced in the stream, else the zero-terminated text
// starting there in ".TRACE". False when neither holds one.
bool trace_format_at(const trace_texts_t &t, uint32_t addr, std::string &text);

// The zero-terminated constant string at `addr` (its first STRING_MAX characters; the
// string must end within its section). False when no loaded section holds one.
bool trace_string_at(const trace_texts_t &t, uint32_t addr, std::string &text);

} // namespace logdecode
