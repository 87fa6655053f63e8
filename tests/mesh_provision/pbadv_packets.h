// PB-ADV packets built the way the Mesh Profile (chapter 5.2, 5.3) lays them out,
// independently of the bearer under test, with a bit-by-bit FCS of 3GPP TS 27.010.
#pragma once

#include <cstdint>
#include <vector>

namespace pbadv {

using Bytes = std::vector<uint8_t>;

// The FCS sent after data (reflected CRC-8, polynomial x^8 + x^2 + x + 1, start 0xFF,
// ones' complement), computed bit by bit.
uint8_t fcs(const Bytes &data);

Bytes header(uint32_t link_id, uint8_t trans, uint8_t control);
Bytes link_open(uint32_t link_id, const Bytes &uuid);
Bytes link_ack(uint32_t link_id);
Bytes link_close(uint32_t link_id, uint8_t reason);
Bytes trans_ack(uint32_t link_id, uint8_t trans);
Bytes start(uint32_t link_id, uint8_t trans, uint8_t seg_n, uint16_t total, uint8_t fcs, const Bytes &data);
Bytes cont(uint32_t link_id, uint8_t trans, uint8_t index, const Bytes &data);
// Every segment of one message, in order (Transaction Start first).
std::vector<Bytes> segments(uint32_t link_id, uint8_t trans, const Bytes &message);

// Fields of a received packet.
struct Parsed {
    bool ok = false;  // at least the 6 header octets
    uint32_t link_id = 0;
    uint8_t trans = 0;
    uint8_t gpcf = 0;
    uint8_t info = 0;  // SegN, segment index or opcode
    Bytes payload;     // after the control octet
};
Parsed parse(const Bytes &pdu);

}  // namespace pbadv
