/*
 * Simulated controller, second part: legacy advertising and scanning as the GAP
 * scheduler uses them, and the radio port through which a node's controller reaches
 * the radio medium of the simulator.
 *
 * Requests take effect after the command latency on the virtual clock:
 *  - le_adv_update_param loads the advertising parameters and data set so far into the
 *    controller and is confirmed with gap_app_cb(GAP_MSG_LE_ADV_UPDATE_PARAM, cause);
 *  - le_vendor_one_shot_adv(0, 0, 0) sends one advertising event with the loaded
 *    parameters: one PDU on each channel of the channel map (37, 38, 39 in that order),
 *    each taking its air time at 1 Mbit/s, and ends with
 *    gap_app_cb(GAP_MSG_LE_VENDOR_ONE_SHOT_ADV, cause);
 *  - le_scan_start / le_scan_stop switch the receiver and are confirmed by a new
 *    gap_device_state (scan SCANNING or IDLE) reported with gap_send_dev_state.
 * What the medium hears for the node while it scans comes back through receive() as
 * gap_app_cb(GAP_MSG_LE_SCAN_INFO, report).
 *
 * Only passive scanning is modelled. The simulator can make the device address a
 * random one (TxAdd set), delay every advertising event by a random advDelay, and stop
 * the records below from growing in long runs.
 */
#ifndef HOST_BT_RADIO_H
#define HOST_BT_RADIO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bluetooth/gap/gap_le.h"

namespace host_bt {
namespace radio {

/* Link-layer PDU types of the legacy advertising PDUs (header bits 0-3). */
constexpr uint8_t PDU_ADV_IND = 0x0;
constexpr uint8_t PDU_ADV_DIRECT_IND = 0x1;
constexpr uint8_t PDU_ADV_NONCONN_IND = 0x2;
constexpr uint8_t PDU_ADV_SCAN_IND = 0x6;

/* Air time at 1 Mbit/s of a legacy advertising packet with `data_len` octets of
 * advertising data: preamble 1, access address 4, header 2, AdvA 6, data, CRC 3. */
constexpr uint64_t air_time_ns(size_t payload_len) { return (1 + 4 + 2 + payload_len + 3) * 8000u; }
/* Time between the end of one channel's PDU and the start of the next in an event. */
constexpr uint64_t CHANNEL_GAP_NS = 150000u;

/* One PDU of an advertising event. */
struct AirPdu {
    uint64_t start_ns = 0;   /* first bit of the preamble, virtual time */
    uint64_t end_ns = 0;     /* last bit of the CRC */
    uint8_t channel = 37;    /* advertising channel index 37..39 */
};

/* One advertising event as the controller puts it on air. */
struct AdvEvent {
    uint32_t serial = 0;          /* counts the node's events from 1 */
    uint8_t pdu_type = PDU_ADV_NONCONN_IND;
    bool tx_random = false;       /* TxAdd */
    bool rx_random = false;       /* RxAdd (directed PDUs) */
    uint8_t adv_addr[GAP_BD_ADDR_LEN] = {}; /* least significant octet first */
    /* The PDU payload after AdvA: advertising data, or TargetA for directed PDUs. */
    std::vector<uint8_t> payload;
    std::vector<AirPdu> pdus;
};

/* A PDU the medium delivered to this node's receiver. */
struct RxReport {
    uint8_t pdu_type = PDU_ADV_NONCONN_IND;
    bool tx_random = false;
    uint8_t adv_addr[GAP_BD_ADDR_LEN] = {};
    int8_t rssi = -50;
    std::vector<uint8_t> payload; /* after AdvA */
};

/* Where the node's radio activity goes (the simulator's medium). Without a port the
 * events still take their time and are kept in the records below. */
struct Port {
    /* An advertising event starts now; its PDUs follow at the given times. */
    std::function<void(const AdvEvent &ev)> transmit;
    /* The receiver is switched on (with interval and window in 0.625 ms units) or off,
     * now. A restart while on reports on again with the new parameters. */
    std::function<void(bool on, uint16_t interval, uint16_t window)> scan;
};
void set_port(Port port);

/* ---- simulator settings, kept across reset() ---- */
/* Whether events() and scan_switches() keep what happens (on unless set). */
void set_keep_records(bool on);
/* Every advertising event starts a random 0 to max_ns later than requested, drawn
 * from a source seeded with seed (0 ns, no delay, unless set). */
void set_adv_delay(uint64_t max_ns, uint64_t seed);
/* The advertising PDUs carry TxAdd = random (off unless set). */
void set_random_address(bool on);

/* Time from a request to its effect and confirmation (1 ms unless set). */
void set_command_latency_ns(uint64_t ns);
uint64_t command_latency_ns();

/* The stack has started: gap_init_state becomes STACK_READY and the device state is
 * reported to the application after the command latency. */
void stack_start();

/* The next `count` calls of an operation are refused (GAP_CAUSE_SEND_REQ_FAILED). */
enum class Op { AdvUpdate, OneShot, ScanStart, ScanStop };
void refuse_next(Op op, unsigned count = 1);

/* Hands a received PDU to the controller at the current virtual time: reported to the
 * application when the receiver is on, otherwise dropped (counted). */
void receive(const RxReport &report);

/* ---- records ---- */

/* Advertising events sent, oldest first. */
const std::vector<AdvEvent> &events();
/* Receiver switchings: time, on/off and the parameters in force. */
struct ScanSwitch {
    uint64_t at_ns;
    bool on;
    uint16_t interval;
    uint16_t window;
};
const std::vector<ScanSwitch> &scan_switches();
/* Whether the receiver is on now. */
bool receiving();
/* Reports handed to the application, and PDUs dropped because the receiver was off. */
uint64_t reports_delivered();
uint64_t reports_dropped();
/* Parameters as the controller has them loaded (after le_adv_update_param). */
std::vector<uint8_t> loaded_adv_data();
std::vector<uint8_t> loaded_scan_rsp_data();
uint8_t loaded_adv_event_type();
uint8_t loaded_channel_map();
/* Host-side parameter values set with le_scan_set_param / le_adv_set_param. */
std::vector<uint8_t> scan_param(T_GAP_PARAM_TYPE param);
std::vector<uint8_t> adv_param(T_GAP_PARAM_TYPE param);

/* Forgets everything above (called by host_bt::reset()). */
void reset();

}  // namespace radio
}  // namespace host_bt

#endif /* HOST_BT_RADIO_H */
