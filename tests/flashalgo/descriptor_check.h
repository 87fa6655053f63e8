// Field-by-field check of a flash device descriptor given as raw little-endian octets,
// at the offsets the debugger reads (independent of the C structure that produced them).
#ifndef FLASHALGO_DESCRIPTOR_CHECK_H
#define FLASHALGO_DESCRIPTOR_CHECK_H

#include <cstddef>
#include <cstdint>

void expect_zm740x_log_trace_descriptor(const uint8_t *bytes, size_t len);

#endif
