#include "pcap_writer.h"

namespace sim {
namespace {

/* x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1 without the x^24 term. */
constexpr uint32_t CRC24_POLY = 0x00065Bu;

constexpr uint32_t PCAP_MAGIC_NS = 0xA1B23C4Du;
constexpr uint16_t PHDR_FLAG_DEWHITENED = 0x0001;
constexpr uint16_t PHDR_FLAG_SIGNAL_VALID = 0x0002;
constexpr uint16_t PHDR_FLAG_REF_AA_VALID = 0x0010;
constexpr size_t ADV_ADDR_LEN = 6;

uint8_t reverse8(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

void put_le16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put_le32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

uint32_t ble_crc24(const uint8_t *pdu, size_t len, uint32_t init)
{
    /* Octets go on air least significant bit first; each bit enters at position 23. */
    uint32_t state = init & 0xFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            const uint32_t feedback = ((state >> 23) ^ (pdu[i] >> bit)) & 1u;
            state = (state << 1) & 0xFFFFFFu;
            if (feedback != 0)
                state ^= CRC24_POLY;
        }
    }
    return state;
}

void ble_crc24_octets(uint32_t crc, uint8_t out[3])
{
    /* Sent from position 23 down to 0, each octet least significant bit first. */
    out[0] = reverse8(static_cast<uint8_t>(crc >> 16));
    out[1] = reverse8(static_cast<uint8_t>(crc >> 8));
    out[2] = reverse8(static_cast<uint8_t>(crc));
}

uint8_t rf_channel_of(uint8_t channel_index)
{
    switch (channel_index) {
    case 37:
        return 0;
    case 38:
        return 12;
    case 39:
        return 39;
    default:
        /* Data channels 0-10 lie at RF channels 1-11, 11-36 at 13-38. */
        return static_cast<uint8_t>(channel_index <= 10 ? channel_index + 1 : channel_index + 2);
    }
}

std::vector<uint8_t> ll_packet(const CapturedPdu &pdu)
{
    std::vector<uint8_t> p;
    if (!pdu.raw.empty()) {
        put_le32(p, pdu.access_address);
        p.insert(p.end(), pdu.raw.begin(), pdu.raw.end());
        uint8_t crc[3];
        ble_crc24_octets(ble_crc24(pdu.raw.data(), pdu.raw.size(), pdu.crc_init), crc);
        p.insert(p.end(), crc, crc + 3);
        return p;
    }
    put_le32(p, ADV_ACCESS_ADDRESS);
    const size_t pdu_start = p.size();
    uint8_t header0 = static_cast<uint8_t>(pdu.pdu_type & 0x0F);
    if (pdu.tx_random)
        header0 |= 0x40;
    if (pdu.rx_random)
        header0 |= 0x80;
    p.push_back(header0);
    p.push_back(static_cast<uint8_t>(ADV_ADDR_LEN + pdu.payload.size()));
    p.insert(p.end(), pdu.adv_addr, pdu.adv_addr + ADV_ADDR_LEN);
    p.insert(p.end(), pdu.payload.begin(), pdu.payload.end());
    uint8_t crc[3];
    ble_crc24_octets(ble_crc24(p.data() + pdu_start, p.size() - pdu_start), crc);
    p.insert(p.end(), crc, crc + 3);
    return p;
}

PcapWriter::~PcapWriter()
{
    close();
}

bool PcapWriter::open(const std::string &path)
{
    close();
    failed_ = false;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr)
        return false;
    std::vector<uint8_t> h;
    put_le32(h, PCAP_MAGIC_NS);
    put_le16(h, 2);
    put_le16(h, 4);
    put_le32(h, 0); /* this zone */
    put_le32(h, 0); /* sigfigs */
    put_le32(h, 65535);
    put_le32(h, LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR);
    if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) {
        close();
        return false;
    }
    records_ = 0;
    return true;
}

bool PcapWriter::write(const CapturedPdu &pdu)
{
    if (file_ == nullptr)
        return false;
    std::vector<uint8_t> rec;
    const std::vector<uint8_t> ll = ll_packet(pdu);
    const uint32_t len = static_cast<uint32_t>(10 + ll.size());
    put_le32(rec, static_cast<uint32_t>(pdu.time_ns / 1000000000u));
    put_le32(rec, static_cast<uint32_t>(pdu.time_ns % 1000000000u));
    put_le32(rec, len);
    put_le32(rec, len);
    rec.push_back(rf_channel_of(pdu.channel));
    rec.push_back(static_cast<uint8_t>(pdu.signal_dbm));
    rec.push_back(0); /* noise power, not valid */
    rec.push_back(0); /* access address offenses */
    put_le32(rec, pdu.raw.empty() ? ADV_ACCESS_ADDRESS : pdu.access_address);
    /* The CRC is not marked as checked: a reader then checks it itself (Wireshark does,
     * with the advertising channels' initial value, or a connection's from its
     * CONNECT_IND). */
    uint16_t flags = PHDR_FLAG_DEWHITENED | PHDR_FLAG_REF_AA_VALID;
    flags = static_cast<uint16_t>(flags | (pdu.phdr_pdu_type & 0x7u) << 7);
    if (pdu.phdr_pdu_type == PHDR_PDU_AUX_ADV)
        flags = static_cast<uint16_t>(flags | (pdu.aux_type & 0x3u) << 12);
    if (pdu.signal_valid)
        flags |= PHDR_FLAG_SIGNAL_VALID;
    put_le16(rec, flags);
    rec.insert(rec.end(), ll.begin(), ll.end());
    if (std::fwrite(rec.data(), 1, rec.size(), file_) != rec.size()) {
        failed_ = true;
        return false;
    }
    records_++;
    return true;
}

bool PcapWriter::close()
{
    bool ok = !failed_;
    if (file_ != nullptr)
        ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    failed_ = false;
    return ok;
}

}  // namespace sim
