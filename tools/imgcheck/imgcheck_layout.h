// Layout of the files hdrforge writes, as imgcheck reads them: the optional 512-byte MP
// header (type-length-value elements) and the image header area, turned into named
// fields. Structural faults of the MP header are recorded as failed checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imgcheck_report.h"

namespace imgcheck
{

enum class mp_mode_t
{
    detect,  // an MP header is present when its four mandatory element heads are
    present, // the file begins with an MP header
    absent,  // the file begins with the image
};

// True when `data` begins with the heads of the four mandatory MP header elements.
bool mp_header_detect(const uint8_t *data, size_t size);

// One element of the MP header.
struct mp_element_t
{
    uint16_t type = 0;
    size_t offset = 0; // of the element's head in the MP header
    size_t length = 0; // of its value
    const uint8_t *value = nullptr;
};

// Name of an element type ("bin_id", "part_number", ...); "element_0x...." for others.
std::string mp_element_name(uint16_t type);

// Walks the 512-byte MP header `mp`: the mandatory elements at their fixed offsets,
// then the optional elements from offset 54 up to the zero fill. Adds a field per element
// to `r.mp_fields` and a failed check for each structural fault ("mp_header" for the
// element sequence, "mp.<name>" for a mandatory element with a wrong head). Elements
// whose value would run past the header are not returned.
std::vector<mp_element_t> mp_header_read(const uint8_t *mp, report_t &r);

// Adds the fields of the image header area (`image` holds at least 1024 bytes and starts
// at `file_offset` in the file) to `r.header_fields`.
void header_fields_read(const uint8_t *image, size_t file_offset, report_t &r);

// The packed version form: bits 0-3, 4-11, 12-26, 27-31 as "p1.p2.p3.p4".
std::string version_packed_text(uint32_t v);

} // namespace imgcheck
