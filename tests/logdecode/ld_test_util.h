// Helpers of the logdecode tests: a stream recorded from the host log transport together
// with the lines it printed, decoding of a byte stream in pieces, frames built by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log_decoder.h"

namespace ldtest
{

using bytes = std::vector<uint8_t>;

// Runs `fn` with the host log transport printing to a buffer and streaming to another;
// returns the stream, and the printed text in `printed`.
bytes record_host(const std::function<void()> &fn, std::string &printed,
                  const std::string &node = "");

// A run of log calls of many kinds: mesh records through lattice's log macros and its
// log switch, buffer dumps, other trace modules and levels, an unnamed module, direct
// texts, twenty arguments, missing arguments, a switched-off module, hours of time.
void log_scenario();

struct decoded
{
    std::vector<std::string> lines;
    std::vector<std::string> reports;
    std::vector<uint64_t> line_end; // stream offset where the frame of each line ends
};

// Decodes `stream` fed in pieces of `piece` octets.
decoded decode(const bytes &stream, const logdecode::trace_texts_t &texts = {}, size_t piece = 7,
               const std::string &node = "");

std::vector<std::string> split_lines(const std::string &text);

struct frame_span
{
    uint64_t offset;
    uint64_t length;
    uint8_t kind;
};
// The frames of a clean stream.
std::vector<frame_span> frames(const bytes &stream);

// One frame built from its fields.
bytes make_frame(uint8_t kind, uint8_t seq, uint64_t time_us, uint32_t info, const bytes &body);

std::string file_text(const std::string &path);
bytes file_bytes(const std::string &path);
void write_bytes(const std::string &path, const bytes &data);

} // namespace ldtest
