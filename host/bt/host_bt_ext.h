/*
 * Simulated controller, extended advertising and scanning (host build only).
 *
 * Advertising sets (up to MAX_ADV_SETS) are created by their parameter request and
 * keep parameters, advertising and scan response data (up to MAX_ADV_DATA_LEN octets,
 * written whole or in fragments), a random address and their enable state. An enabled
 * set advertises every primary interval (plus a random delay of up to 10 ms) until it
 * is disabled, its duration elapses or its event count is reached (the last two end
 * with BTIF_MSG_LE_ADV_SET_TERMINATED_INFO):
 *  - a legacy set sends a legacy advertising event through the radio port of
 *    host_bt_radio.h;
 *  - an extended set sends ADV_EXT_IND on each primary channel of its map, each
 *    pointing (AuxPtr) at one AUX_ADV_IND on a secondary channel, followed by
 *    AUX_CHAIN_IND PDUs while data remain; the PDUs carry the Core Specification's
 *    common extended advertising payload (AdvMode, extended header with AdvA, TargetA,
 *    ADI, AuxPtr, TxPower, then the data).
 * Scannable extended sets advertise without data; scan requests and scan responses
 * are not exchanged on the medium.
 *
 * Extended scanning switches the same receiver as legacy scanning. The PDUs the medium
 * hands to receive() are parsed as a scanner does: an ADV_EXT_IND with an AuxPtr is
 * followed to its AUX_ADV_IND and chain, and every received piece of data is reported
 * as BTIF_MSG_LE_EXT_ADV_REPORT_INFO, at most REPORT_MAX_DATA octets per report, with
 * data status 1 (more to come) until the last (0). Legacy PDUs heard while extended
 * scanning is on are reported the same way with the legacy event type bit. Duplicates
 * (same address, SID and DID) are reported once per scan when filtering is on. A scan
 * with a duration and no period ends with BTIF_MSG_LE_SCAN_TIMEOUT_INFO.
 *
 * Controller errors are reported as causes HCI_ERR | status (0x0100 | HCI status).
 */
#ifndef HOST_BT_EXT_H
#define HOST_BT_EXT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bluetooth/gap/btif.h"

namespace host_bt {
namespace ext {

constexpr uint16_t MAX_ADV_DATA_LEN = 1650;
constexpr uint8_t MAX_ADV_SETS = 4;
/* Longest data of one HCI request and of one report. */
constexpr uint8_t MAX_DATA_PER_REQUEST = 251;
constexpr uint8_t REPORT_MAX_DATA = 229;
/* Link-layer PDU type of every extended advertising PDU. */
constexpr uint8_t PDU_ADV_EXT = 0x7;
/* Extended header flags. */
constexpr uint8_t EXT_HDR_ADVA = 0x01;
constexpr uint8_t EXT_HDR_TARGETA = 0x02;
constexpr uint8_t EXT_HDR_CTEINFO = 0x04;
constexpr uint8_t EXT_HDR_ADI = 0x08;
constexpr uint8_t EXT_HDR_AUXPTR = 0x10;
constexpr uint8_t EXT_HDR_SYNCINFO = 0x20;
constexpr uint8_t EXT_HDR_TXPOWER = 0x40;
/* Report event type bits (T_BTIF_LE_EXT_ADV_REPORT_INFO.event_type). */
constexpr uint16_t REPORT_CONNECTABLE = 0x01;
constexpr uint16_t REPORT_SCANNABLE = 0x02;
constexpr uint16_t REPORT_DIRECTED = 0x04;
constexpr uint16_t REPORT_SCAN_RESPONSE = 0x08;
constexpr uint16_t REPORT_LEGACY = 0x10;
/* Report data status. */
constexpr uint8_t DATA_COMPLETE = 0;
constexpr uint8_t DATA_MORE = 1;
constexpr uint8_t DATA_TRUNCATED = 2;

enum class PduKind : uint8_t { AdvExtInd, AuxAdvInd, AuxChainInd };

/* One extended advertising PDU as it goes on air. */
struct Pdu {
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    uint8_t channel = 37;  /* 37..39 primary, 0..36 secondary */
    uint8_t phy = 1;       /* 1 1M, 2 2M, 3 Coded */
    PduKind kind = PduKind::AdvExtInd;
    uint8_t header0 = PDU_ADV_EXT; /* type, ChSel, TxAdd, RxAdd */
    std::vector<uint8_t> payload;  /* after the 2-octet header (at most 255 octets) */
};

/* One extended advertising event: the primary PDUs, then the auxiliary chain. */
struct Event {
    uint32_t serial = 0;
    uint8_t adv_handle = 0;
    uint8_t sid = 0;
    uint16_t did = 0;
    std::vector<uint8_t> data; /* the advertising data the chain carries */
    std::vector<Pdu> pdus;
};

/* A PDU of an extended event handed to this node's receiver. */
struct Rx {
    uint64_t chain = 0;    /* the same for every PDU of one event the receiver follows */
    int8_t rssi = -50;
    uint8_t channel = 37;
    uint8_t phy = 1;
    uint8_t header0 = PDU_ADV_EXT;
    std::vector<uint8_t> payload;
};

/* Where the node's extended advertising goes (the simulator's medium). */
void set_port(std::function<void(const Event &ev)> transmit);

/* Hands a received PDU to the controller now. */
void receive(const Rx &rx);

/* The stack's extended-advertising-mode answer: BTIF_MSG_LE_EXT_ADV_MODE_RSP with the
 * controller's limits (queued like every controller event). */
void announce_mode();

/* ---- PDU format ---- */

/* Fields of a common extended advertising payload. */
struct Parsed {
    uint8_t adv_mode = 0;
    uint8_t flags = 0;
    bool has_adva = false;
    uint8_t adva[6] = {};
    bool has_targeta = false;
    uint8_t targeta[6] = {};
    bool has_adi = false;
    uint16_t did = 0;
    uint8_t sid = 0;
    bool has_auxptr = false;
    uint8_t aux_channel = 0;
    uint8_t aux_offset_units = 0; /* 0: 30 us, 1: 300 us */
    uint16_t aux_offset = 0;
    uint8_t aux_phy = 0;          /* 0 1M, 1 2M, 2 Coded */
    bool has_txpower = false;
    int8_t txpower = 0;
    std::vector<uint8_t> data;
};
/* False when the payload is not a well-formed extended advertising payload. */
bool parse(const std::vector<uint8_t> &payload, Parsed &out);
/* Air time of a PDU with a payload of len octets on the given PHY. */
uint64_t air_time_ns(size_t payload_len, uint8_t phy);

/* ---- records ---- */

struct SetView {
    bool exists = false;
    bool enabled = false;
    uint16_t adv_event_prop = 0;
    uint32_t interval_min = 0;
    uint8_t channel_map = 0;
    uint8_t own_address_type = 0;
    uint8_t secondary_phy = 1;
    uint8_t sid = 0;
    int8_t selected_tx_power = 0;
    std::vector<uint8_t> adv_data;
    std::vector<uint8_t> scan_rsp_data;
    bool random_address_set = false;
    uint8_t random_address[6] = {};
    uint32_t events_sent = 0;
};
SetView set(uint8_t adv_handle);
/* Extended events sent, oldest first. */
const std::vector<Event> &events();
/* Whether extended scanning is on, and the reports delivered so far. */
bool scanning();
uint64_t reports();

/* Forgets everything (called by host_bt::reset()). */
void reset();

}  // namespace ext
}  // namespace host_bt

#endif /* HOST_BT_EXT_H */
