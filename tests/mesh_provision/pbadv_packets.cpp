#include "pbadv_packets.h"

#include <cstddef>

namespace pbadv {

uint8_t fcs(const Bytes &data)
{
    uint8_t r = 0xFF;
    for (uint8_t b : data) {
        r ^= b;
        for (int i = 0; i < 8; ++i)
            r = (r & 1) ? static_cast<uint8_t>((r >> 1) ^ 0xE0) : static_cast<uint8_t>(r >> 1);
    }
    return static_cast<uint8_t>(0xFF - r);
}

Bytes header(uint32_t link_id, uint8_t trans, uint8_t control)
{
    return Bytes{static_cast<uint8_t>(link_id >> 24), static_cast<uint8_t>(link_id >> 16),
                 static_cast<uint8_t>(link_id >> 8), static_cast<uint8_t>(link_id), trans, control};
}

Bytes link_open(uint32_t link_id, const Bytes &uuid)
{
    Bytes p = header(link_id, 0, 0x03);
    p.insert(p.end(), uuid.begin(), uuid.end());
    return p;
}

Bytes link_ack(uint32_t link_id)
{
    return header(link_id, 0, 0x07);
}

Bytes link_close(uint32_t link_id, uint8_t reason)
{
    Bytes p = header(link_id, 0, 0x0B);
    p.push_back(reason);
    return p;
}

Bytes trans_ack(uint32_t link_id, uint8_t trans)
{
    return header(link_id, trans, 0x01);
}

Bytes start(uint32_t link_id, uint8_t trans, uint8_t seg_n, uint16_t total, uint8_t f, const Bytes &data)
{
    Bytes p = header(link_id, trans, static_cast<uint8_t>(seg_n << 2));
    p.push_back(static_cast<uint8_t>(total >> 8));
    p.push_back(static_cast<uint8_t>(total));
    p.push_back(f);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes cont(uint32_t link_id, uint8_t trans, uint8_t index, const Bytes &data)
{
    Bytes p = header(link_id, trans, static_cast<uint8_t>((index << 2) | 2));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

std::vector<Bytes> segments(uint32_t link_id, uint8_t trans, const Bytes &m)
{
    const size_t first = m.size() < 20 ? m.size() : 20;
    const size_t seg_n = m.size() <= 20 ? 0 : (m.size() - 20 + 22) / 23;
    std::vector<Bytes> out;
    out.push_back(start(link_id, trans, static_cast<uint8_t>(seg_n), static_cast<uint16_t>(m.size()),
                        fcs(m), Bytes(m.begin(), m.begin() + static_cast<long>(first))));
    for (size_t i = 1; i <= seg_n; ++i) {
        const size_t from = 20 + 23 * (i - 1);
        const size_t to = from + 23 < m.size() ? from + 23 : m.size();
        out.push_back(cont(link_id, trans, static_cast<uint8_t>(i),
                           Bytes(m.begin() + static_cast<long>(from), m.begin() + static_cast<long>(to))));
    }
    return out;
}

Parsed parse(const Bytes &pdu)
{
    Parsed p;
    if (pdu.size() < 6)
        return p;
    p.ok = true;
    p.link_id = (uint32_t(pdu[0]) << 24) | (uint32_t(pdu[1]) << 16) | (uint32_t(pdu[2]) << 8) | pdu[3];
    p.trans = pdu[4];
    p.gpcf = pdu[5] & 3;
    p.info = pdu[5] >> 2;
    p.payload.assign(pdu.begin() + 6, pdu.end());
    return p;
}

}  // namespace pbadv
