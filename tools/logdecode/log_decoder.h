// Turns the events of the stream reader into readable lines (time, module, level, the
// format text with its arguments) and reports (skipped octets, damaged or unknown
// records, records missing from the sequence), the way the host log transport prints
// the same records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stream_reader.h"
#include "trace_texts.h"

namespace logdecode
{

struct output_t
{
    bool line = true; // a decoded line; else a report about the stream
    std::string text;
};

struct decoder_t
{
    trace_texts_t texts;
    std::string node; // shown in front of the module, as the host log does for a named node
    std::map<uint32_t, std::vector<uint8_t>> buffers; // trace_binary octets awaiting their record
    bool have_seq = false;
    uint8_t next_seq = 0;
    bool damage_since_frame = false;
    // Counts over the whole stream.
    uint64_t frames = 0;
    uint64_t lines = 0;
    uint64_t problems = 0; // reports
};

// Buffers kept for later records, as many as the host log transport keeps.
constexpr size_t PENDING_BUFFERS = 64;

// Decodes one event; appends lines and reports to `out`.
void decode_event(decoder_t &d, const stream_event_t &e, std::vector<output_t> &out);

} // namespace logdecode
