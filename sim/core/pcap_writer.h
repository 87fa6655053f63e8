/*
 * Capture of advertising PDUs as a pcap file of link type 256
 * (LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR), nanosecond time stamps.
 *
 * Each record is the 10-octet pseudo-header (RF channel, signal and noise power, access
 * address offenses, reference access address, flags) followed by the link-layer packet
 * without preamble: access address 0x8E89BED6, the 2-octet header, AdvA, the rest of
 * the payload and the 24-bit CRC (initial value 0x555555), as Wireshark and tshark
 * decode it.
 */
#ifndef SIM_PCAP_WRITER_H
#define SIM_PCAP_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

/* Access address of every advertising channel PDU. */
constexpr uint32_t ADV_ACCESS_ADDRESS = 0x8E89BED6u;
/* CRC initial value on the advertising channels. */
constexpr uint32_t ADV_CRC_INIT = 0x555555u;
constexpr uint32_t LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR = 256;

/* The CRC of a link-layer PDU (header and payload) as the shift register holds it:
 * position 0 in bit 0. */
uint32_t ble_crc24(const uint8_t *pdu, size_t len, uint32_t init = ADV_CRC_INIT);
/* The three CRC octets in the order they follow the PDU in a captured packet. */
void ble_crc24_octets(uint32_t crc, uint8_t out[3]);

/* RF channel number of the pseudo-header (2402 MHz + 2 MHz * n) for an advertising or
 * data channel index. */
uint8_t rf_channel_of(uint8_t channel_index);

/* One captured PDU. */
struct CapturedPdu {
    uint64_t time_ns = 0;       /* first bit of the packet */
    uint8_t channel = 37;       /* channel index */
    int8_t signal_dbm = 0;
    bool signal_valid = false;
    uint8_t pdu_type = 0x2;     /* ADV_NONCONN_IND */
    bool tx_random = false;
    bool rx_random = false;
    uint8_t adv_addr[6] = {};   /* least significant octet first */
    std::vector<uint8_t> payload; /* after AdvA */
    /* Any other PDU (extended advertising, CONNECT_IND, data channel): when not empty,
     * the PDU from its 2-octet header on; pdu_type, the address flags, adv_addr and
     * payload are then unused. */
    std::vector<uint8_t> raw;
    uint32_t access_address = ADV_ACCESS_ADDRESS;
    uint32_t crc_init = ADV_CRC_INIT;
    /* Pseudo-header PDU type: 0 advertising, 1 auxiliary advertising, 2 data from master,
     * 3 data from slave. */
    uint8_t phdr_pdu_type = 0;
    /* Auxiliary advertising: which auxiliary PDU (0 AUX_ADV_IND, 1 AUX_CHAIN_IND,
     * 2 AUX_SYNC_IND, 3 AUX_SCAN_RSP), carried where the pseudo-header's MIC flags are
     * for data PDUs. */
    uint8_t aux_type = 0;
};

/* Pseudo-header PDU types. */
constexpr uint8_t PHDR_PDU_ADV = 0;
constexpr uint8_t PHDR_PDU_AUX_ADV = 1;
constexpr uint8_t PHDR_PDU_DATA_M_TO_S = 2;
constexpr uint8_t PHDR_PDU_DATA_S_TO_M = 3;

/* The link-layer packet (access address to CRC) of a PDU. */
std::vector<uint8_t> ll_packet(const CapturedPdu &pdu);

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    /* Creates (truncates) the file and writes the global header; false on failure. */
    bool open(const std::string &path);
    bool is_open() const { return file_ != nullptr; }
    /* Appends one record; false when writing failed. */
    bool write(const CapturedPdu &pdu);
    /* Closes the file; false when any write or the close itself failed. */
    bool close();
    uint64_t records() const { return records_; }

private:
    std::FILE *file_ = nullptr;
    uint64_t records_ = 0;
    bool failed_ = false;
};

}  // namespace sim

#endif
