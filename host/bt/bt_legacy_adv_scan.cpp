/*
 * Simulated controller: legacy advertising parameters, one-shot advertising events and
 * passive scanning, timed on the virtual clock, with the radio port to the medium.
 *
 * Every request is answered after the command latency. Scheduled work carries the
 * generation it was scheduled in, so work left over from before a reset does nothing.
 */
#include <algorithm>
#include <cstring>
#include <map>

#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "bt_internal.h"
#include "host_bt_radio.h"
#include "host_rtos.h"

namespace host_bt {
namespace radio {
namespace {

constexpr uint64_t DEFAULT_LATENCY_NS = 1000000u; /* 1 ms */
constexpr uint16_t DEFAULT_SCAN_INTERVAL = 0x10;
constexpr uint16_t DEFAULT_SCAN_WINDOW = 0x10;
constexpr uint8_t DEFAULT_CHANNEL_MAP = 0x07;
constexpr uint8_t CHANNEL_MAP_ALL = 0x07;

struct Radio {
    Port port;
    uint64_t latency_ns = DEFAULT_LATENCY_NS;
    uint64_t generation = 0;
    std::map<uint64_t, host_rtos::EventId> pending; /* token -> event */
    uint64_t next_token = 1;

    /* Host-side parameters. */
    std::map<uint16_t, std::vector<uint8_t>> adv_params;
    std::map<uint16_t, std::vector<uint8_t>> scan_params;

    /* Loaded into the controller. */
    std::vector<uint8_t> adv_data;
    std::vector<uint8_t> scan_rsp;
    uint8_t event_type = GAP_ADTYPE_ADV_NONCONN_IND;
    uint8_t channel_map = DEFAULT_CHANNEL_MAP;
    uint8_t direct_addr_type = 0;
    uint8_t direct_addr[GAP_BD_ADDR_LEN] = {};

    bool update_pending = false;
    bool event_busy = false;
    uint32_t serial = 0;
    bool rx_on = false;
    bool scan_transition = false;

    std::map<Op, unsigned> refusals;
    std::vector<AdvEvent> events;
    std::vector<ScanSwitch> switches;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
};

Radio &rad()
{
    static Radio r;
    return r;
}

/* Settings of the simulator that outlive reset(). */
struct AirSettings {
    bool keep_records = true;
    uint64_t adv_delay_max_ns = 0;
    uint64_t rng = 0;
    bool random_addr = false;
};

AirSettings &air_settings()
{
    static AirSettings s;
    return s;
}

/* Next draw of the advertising delay's random source (splitmix64). */
uint64_t next_random()
{
    uint64_t x = (air_settings().rng += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool take_refusal(Op op)
{
    auto it = rad().refusals.find(op);
    if (it == rad().refusals.end() || it->second == 0)
        return false;
    if (--it->second == 0)
        rad().refusals.erase(it);
    return true;
}

/* Runs fn after the command latency unless a reset comes first. */
void later(uint64_t delay_ns, std::function<void()> fn)
{
    Radio &r = rad();
    const uint64_t token = r.next_token++;
    const uint64_t generation = r.generation;
    r.pending[token] = host_rtos::schedule_after(delay_ns, [token, generation, fn]() {
        Radio &rr = rad();
        if (rr.generation != generation)
            return;
        rr.pending.erase(token);
        fn();
    });
}

void app_cb_cause(uint8_t cb_type, uint16_t cause)
{
    if (gap_app_cb == nullptr)
        return;
    T_LE_CB_DATA data;
    std::memset(&data, 0, sizeof(data));
    data.le_cause = cause;
    gap_app_cb(cb_type, &data);
}

uint16_t param_u16(const std::map<uint16_t, std::vector<uint8_t>> &params, uint16_t key,
                   uint16_t fallback)
{
    auto it = params.find(key);
    if (it == params.end() || it->second.size() != 2)
        return fallback;
    return static_cast<uint16_t>(it->second[0] | (it->second[1] << 8));
}

uint8_t param_u8(const std::map<uint16_t, std::vector<uint8_t>> &params, uint16_t key,
                 uint8_t fallback)
{
    auto it = params.find(key);
    if (it == params.end() || it->second.empty())
        return fallback;
    return it->second[0];
}

uint8_t pdu_type_of(uint8_t event_type)
{
    switch (event_type) {
    case GAP_ADTYPE_ADV_IND:
        return PDU_ADV_IND;
    case GAP_ADTYPE_ADV_HDC_DIRECT_IND:
    case GAP_ADTYPE_ADV_LDC_DIRECT_IND:
        return PDU_ADV_DIRECT_IND;
    case GAP_ADTYPE_ADV_SCAN_IND:
        return PDU_ADV_SCAN_IND;
    default:
        return PDU_ADV_NONCONN_IND;
    }
}

uint8_t report_type_of(uint8_t pdu_type)
{
    switch (pdu_type) {
    case PDU_ADV_IND:
        return GAP_ADV_EVT_TYPE_UNDIRECTED;
    case PDU_ADV_DIRECT_IND:
        return GAP_ADV_EVT_TYPE_DIRECTED;
    case PDU_ADV_SCAN_IND:
        return GAP_ADV_EVT_TYPE_SCANNABLE;
    default:
        return GAP_ADV_EVT_TYPE_NON_CONNECTABLE;
    }
}

bool valid_len(uint16_t param, uint8_t len)
{
    switch (param) {
    case GAP_PARAM_ADV_DATA:
    case GAP_PARAM_SCAN_RSP_DATA:
        return len <= GAP_ADV_DATA_MAX_LEN;
    case GAP_PARAM_ADV_DIRECT_ADDR:
        return len == GAP_BD_ADDR_LEN;
    case GAP_PARAM_ADV_INTERVAL_MIN:
    case GAP_PARAM_ADV_INTERVAL_MAX:
    case GAP_PARAM_SCAN_INTERVAL:
    case GAP_PARAM_SCAN_WINDOW:
        return len == 2;
    default:
        return len == 1;
    }
}

bool is_adv_param(uint16_t p)
{
    return p >= GAP_PARAM_ADV_LOCAL_ADDR_TYPE && p <= GAP_PARAM_ADV_INTERVAL_MAX;
}

bool is_scan_param(uint16_t p)
{
    return p >= GAP_PARAM_SCAN_LOCAL_ADDR_TYPE && p <= GAP_PARAM_SCAN_FILTER_DUPLICATES;
}

T_GAP_CAUSE set_param(std::map<uint16_t, std::vector<uint8_t>> &params, uint16_t param,
                      uint8_t len, const void *p_value)
{
    if ((p_value == nullptr && len > 0) || !valid_len(param, len))
        return GAP_CAUSE_INVALID_PARAM;
    const uint8_t *p = static_cast<const uint8_t *>(p_value);
    params[param] = len > 0 ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>();
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE get_param(const std::map<uint16_t, std::vector<uint8_t>> &params, uint16_t param,
                      void *p_value)
{
    auto it = params.find(param);
    if (p_value == nullptr || it == params.end())
        return GAP_CAUSE_INVALID_PARAM;
    std::copy(it->second.begin(), it->second.end(), static_cast<uint8_t *>(p_value));
    return GAP_CAUSE_SUCCESS;
}

/* Starts the event now: PDUs on the mapped channels in order, then the end report. */
void run_event()
{
    Radio &r = rad();
    AdvEvent ev;
    ev.serial = ++r.serial;
    ev.pdu_type = pdu_type_of(r.event_type);
    ev.tx_random = air_settings().random_addr;
    le_get_gap_param(GAP_PARAM_BD_ADDR, ev.adv_addr);
    if (ev.pdu_type == PDU_ADV_DIRECT_IND) {
        ev.rx_random = r.direct_addr_type == GAP_REMOTE_ADDR_LE_RANDOM;
        ev.payload.assign(r.direct_addr, r.direct_addr + GAP_BD_ADDR_LEN);
    } else {
        ev.payload = r.adv_data;
    }
    const uint8_t map = (r.channel_map & CHANNEL_MAP_ALL) != 0 ? r.channel_map : CHANNEL_MAP_ALL;
    const uint64_t air = air_time_ns(GAP_BD_ADDR_LEN + ev.payload.size());
    /* advDelay: every event starts a random 0 to max after it is due, so events of
     * nodes that collided once do not collide again at every period. */
    uint64_t t = host_rtos::now();
    if (air_settings().adv_delay_max_ns > 0)
        t += next_random() % (air_settings().adv_delay_max_ns + 1);
    for (uint8_t ch = 0; ch < 3; ++ch) {
        if ((map & (1u << ch)) == 0)
            continue;
        if (!ev.pdus.empty())
            t += CHANNEL_GAP_NS;
        AirPdu pdu;
        pdu.start_ns = t;
        pdu.end_ns = t + air;
        pdu.channel = static_cast<uint8_t>(37 + ch);
        ev.pdus.push_back(pdu);
        t = pdu.end_ns;
    }
    const uint64_t duration = t - host_rtos::now();
    if (r.port.transmit)
        r.port.transmit(ev);
    if (air_settings().keep_records)
        r.events.push_back(std::move(ev));
    later(duration, []() {
        rad().event_busy = false;
        app_cb_cause(GAP_MSG_LE_VENDOR_ONE_SHOT_ADV, GAP_CAUSE_SUCCESS);
    });
}

void switch_receiver(bool on, uint16_t interval, uint16_t window)
{
    Radio &r = rad();
    r.rx_on = on;
    r.scan_transition = false;
    if (air_settings().keep_records)
        r.switches.push_back(ScanSwitch{host_rtos::now(), on, interval, window});
    gap_device_state.gap_scan_state = on ? GAP_SCAN_STATE_SCANNING : GAP_SCAN_STATE_IDLE;
    if (r.port.scan)
        r.port.scan(on, interval, window);
    gap_send_dev_state(0);
}

}  // namespace

void set_port(Port port)
{
    rad().port = std::move(port);
}

void set_command_latency_ns(uint64_t ns)
{
    rad().latency_ns = ns;
}

uint64_t command_latency_ns()
{
    return rad().latency_ns;
}

void stack_start()
{
    gap_device_state.gap_init_state = GAP_INIT_STATE_STACK_READY;
    later(rad().latency_ns, []() { gap_send_dev_state(0); });
}

void refuse_next(Op op, unsigned count)
{
    rad().refusals[op] += count;
}

void receive(const RxReport &report)
{
    Radio &r = rad();
    if (ext_receive_legacy(report)) {
        r.delivered++;
        return;
    }
    if (!r.rx_on) {
        r.dropped++;
        return;
    }
    T_LE_SCAN_INFO info;
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.bd_addr, report.adv_addr, GAP_BD_ADDR_LEN);
    info.remote_addr_type = report.tx_random ? GAP_REMOTE_ADDR_LE_RANDOM : GAP_REMOTE_ADDR_LE_PUBLIC;
    info.adv_type = report_type_of(report.pdu_type);
    info.rssi = report.rssi;
    if (report.pdu_type != PDU_ADV_DIRECT_IND) {
        info.data_len = static_cast<uint8_t>(std::min<size_t>(report.payload.size(), GAP_ADV_DATA_MAX_LEN));
        std::copy(report.payload.begin(), report.payload.begin() + info.data_len, info.data);
    }
    r.delivered++;
    if (gap_app_cb != nullptr) {
        T_LE_CB_DATA data;
        std::memset(&data, 0, sizeof(data));
        data.p_le_scan_info = &info;
        gap_app_cb(GAP_MSG_LE_SCAN_INFO, &data);
    }
}

const std::vector<AdvEvent> &events()
{
    return rad().events;
}

const std::vector<ScanSwitch> &scan_switches()
{
    return rad().switches;
}

bool receiving()
{
    return rad().rx_on;
}

uint64_t reports_delivered()
{
    return rad().delivered;
}

uint64_t reports_dropped()
{
    return rad().dropped;
}

std::vector<uint8_t> loaded_adv_data()
{
    return rad().adv_data;
}

std::vector<uint8_t> loaded_scan_rsp_data()
{
    return rad().scan_rsp;
}

uint8_t loaded_adv_event_type()
{
    return rad().event_type;
}

uint8_t loaded_channel_map()
{
    return rad().channel_map;
}

std::vector<uint8_t> scan_param(T_GAP_PARAM_TYPE param)
{
    auto it = rad().scan_params.find(param);
    return it == rad().scan_params.end() ? std::vector<uint8_t>() : it->second;
}

std::vector<uint8_t> adv_param(T_GAP_PARAM_TYPE param)
{
    auto it = rad().adv_params.find(param);
    return it == rad().adv_params.end() ? std::vector<uint8_t>() : it->second;
}

void set_keep_records(bool on)
{
    air_settings().keep_records = on;
}

void set_adv_delay(uint64_t max_ns, uint64_t seed)
{
    air_settings().adv_delay_max_ns = max_ns;
    air_settings().rng = seed;
}

void set_random_address(bool on)
{
    air_settings().random_addr = on;
}

void reset()
{
    Radio &r = rad();
    for (auto &p : r.pending)
        host_rtos::cancel(p.second);
    const uint64_t generation = r.generation + 1;
    r = Radio();
    r.generation = generation;
}

}  // namespace radio

void radio_receiver(bool on, uint16_t interval, uint16_t window)
{
    radio::Radio &r = radio::rad();
    r.switches.push_back(radio::ScanSwitch{host_rtos::now(), on, interval, window});
    if (r.port.scan)
        r.port.scan(on, interval, window);
}

void radio_transmit_legacy(radio::AdvEvent ev)
{
    radio::Radio &r = radio::rad();
    ev.serial = ++r.serial;
    r.events.push_back(std::move(ev));
    if (r.port.transmit)
        r.port.transmit(r.events.back());
}

}  // namespace host_bt

/* ---- Stack interface ---- */

using host_bt::radio::Op;
using host_bt::radio::rad;

extern "C" {

T_GAP_CAUSE le_adv_set_param(T_GAP_PARAM_TYPE param, uint8_t len, void *p_value)
{
    if (!host_bt::radio::is_adv_param(param))
        return GAP_CAUSE_INVALID_PARAM;
    return host_bt::radio::set_param(rad().adv_params, param, len, p_value);
}

T_GAP_CAUSE le_adv_get_param(T_GAP_PARAM_TYPE param, void *p_value)
{
    return host_bt::radio::get_param(rad().adv_params, param, p_value);
}

T_GAP_CAUSE le_scan_set_param(T_GAP_PARAM_TYPE param, uint8_t len, void *p_value)
{
    if (!host_bt::radio::is_scan_param(param))
        return GAP_CAUSE_INVALID_PARAM;
    return host_bt::radio::set_param(rad().scan_params, param, len, p_value);
}

T_GAP_CAUSE le_scan_get_param(T_GAP_PARAM_TYPE param, void *p_value)
{
    return host_bt::radio::get_param(rad().scan_params, param, p_value);
}

T_GAP_CAUSE le_adv_update_param(void)
{
    using namespace host_bt::radio;
    Radio &r = rad();
    if (take_refusal(Op::AdvUpdate))
        return GAP_CAUSE_SEND_REQ_FAILED;
    if (r.update_pending)
        return GAP_CAUSE_ALREADY_IN_REQ;
    r.update_pending = true;
    /* The values as they are now are what the controller receives. */
    const auto snapshot = r.adv_params;
    later(r.latency_ns, [snapshot]() {
        Radio &rr = rad();
        auto take = [&snapshot](uint16_t key, std::vector<uint8_t> &out) {
            auto it = snapshot.find(key);
            if (it != snapshot.end())
                out = it->second;
        };
        take(GAP_PARAM_ADV_DATA, rr.adv_data);
        take(GAP_PARAM_SCAN_RSP_DATA, rr.scan_rsp);
        rr.event_type = param_u8(snapshot, GAP_PARAM_ADV_EVENT_TYPE, rr.event_type);
        rr.channel_map = param_u8(snapshot, GAP_PARAM_ADV_CHANNEL_MAP, rr.channel_map);
        rr.direct_addr_type = param_u8(snapshot, GAP_PARAM_ADV_DIRECT_ADDR_TYPE, rr.direct_addr_type);
        auto it = snapshot.find(GAP_PARAM_ADV_DIRECT_ADDR);
        if (it != snapshot.end() && it->second.size() == GAP_BD_ADDR_LEN)
            std::copy(it->second.begin(), it->second.end(), rr.direct_addr);
        rr.update_pending = false;
        app_cb_cause(GAP_MSG_LE_ADV_UPDATE_PARAM, GAP_CAUSE_SUCCESS);
    });
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_vendor_one_shot_adv(uint8_t adv_handle, uint8_t adv_times, uint16_t adv_interval)
{
    using namespace host_bt::radio;
    Radio &r = rad();
    if (adv_handle != 0 || adv_times != 0 || adv_interval != 0)
        return GAP_CAUSE_INVALID_PARAM;
    if (take_refusal(Op::OneShot))
        return GAP_CAUSE_SEND_REQ_FAILED;
    if (r.event_busy)
        return GAP_CAUSE_INVALID_STATE;
    r.event_busy = true;
    later(r.latency_ns, run_event);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_scan_start(void)
{
    using namespace host_bt::radio;
    Radio &r = rad();
    if (take_refusal(Op::ScanStart))
        return GAP_CAUSE_SEND_REQ_FAILED;
    if (r.scan_transition || (gap_device_state.gap_scan_state != GAP_SCAN_STATE_IDLE &&
                              gap_device_state.gap_scan_state != GAP_SCAN_STATE_SCANNING))
        return GAP_CAUSE_INVALID_STATE;
    /* Scanning already: the controller restarts with the parameters set now. */
    if (gap_device_state.gap_scan_state == GAP_SCAN_STATE_IDLE)
        gap_device_state.gap_scan_state = GAP_SCAN_STATE_START;
    r.scan_transition = true;
    const uint16_t interval = param_u16(r.scan_params, GAP_PARAM_SCAN_INTERVAL, DEFAULT_SCAN_INTERVAL);
    const uint16_t window = param_u16(r.scan_params, GAP_PARAM_SCAN_WINDOW, DEFAULT_SCAN_WINDOW);
    later(r.latency_ns, [interval, window]() { switch_receiver(true, interval, window); });
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_scan_stop(void)
{
    using namespace host_bt::radio;
    Radio &r = rad();
    if (take_refusal(Op::ScanStop))
        return GAP_CAUSE_SEND_REQ_FAILED;
    if (r.scan_transition || gap_device_state.gap_scan_state != GAP_SCAN_STATE_SCANNING)
        return GAP_CAUSE_INVALID_STATE;
    gap_device_state.gap_scan_state = GAP_SCAN_STATE_STOP;
    r.scan_transition = true;
    later(r.latency_ns, []() { switch_receiver(false, 0, 0); });
    return GAP_CAUSE_SUCCESS;
}

}  // extern "C"
