/*
 * The lekit node module: a BLE application on lekit and the simulated host stack,
 * behind the runner's node table (sim_node_api.h) and its own (sim_lekit_node_api.h).
 * Everything here is private to one loaded copy.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "bluetooth/gap/upperstack_config.h"
#include "gap_config.h"
#include "gap_credit_based_conn.h"
#include "gap_ext_adv.h"
#include "gap_ext_scan.h"
#include "host_bt.h"
#include "host_bt_bond.h"
#include "host_bt_conn.h"
#include "host_bt_ext.h"
#include "host_bt_gatt.h"
#include "host_bt_radio.h"
#include "host_log.h"
#include "host_rtos.h"
#include "lekit.h"
#include "lekit_patch.h"
#include "os/os_mem.h"
#include "sim_bus.h"
#include "sim_lekit_node_api.h"
#include "sim_node_api.h"
#include "sim_node_ll.h"

namespace {

/* The stack's limits on this device. */
constexpr uint8_t CHANNELS = 4;
constexpr uint16_t SDU_SIZE = 512;
constexpr uint8_t RX_CREDITS = 8;

// Per-channel byte stream, keyed by local CID in Node::streams. Bytes are appended to out and
// never trimmed, so sent is an offset that stays at or below out.size(), and the pending count is
// out.size() - sent.
struct Stream {
    std::vector<uint8_t> out;
    size_t sent = 0;
    std::vector<uint8_t> in;
    // The highest cur_credit seen on the channel at any send-data completion for this CID. It is
    // only updated in coc_cb, never lowered.
    uint16_t max_cur_credit = 0;
    uint32_t sdus_sent = 0;
    // Counts le_coc_send_data calls that did not return GAP_CAUSE_SUCCESS. Each refusal stops one
    // pump pass.
    uint32_t refused = 0;
};

// All mutable state of this loaded copy. start() replaces it wholesale with a fresh Node, so
// streams and the observer from an earlier run do not carry over.
struct Node {
    const sim_host_api_t *host = nullptr;
    uint32_t index = 0;
    sim_lekit_observer_fn observer = nullptr;
    void *observer_ctx = nullptr;
    // Entries are created on first touch through operator[] in coc_cb and coc_stream_send. A CID
    // can therefore have a stream before or after its channel exists in lekit's table.
    std::map<uint16_t, Stream> streams;
    // Kept in the node rather than on the stack so the pointer handed to transmit_ext stays valid
    // for the whole call. It is overwritten by the next extended event.
    std::vector<sim_ext_pdu_t> ext_pdus;
};

Node node;

// Every event is stamped with the node's simulated clock and its index. Events are silently
// dropped while no observer is set.
void notify(const sim_lekit_event_t &ev)
{
    if (node.observer != nullptr)
        node.observer(node.observer_ctx, node.index, host_rtos::now(), &ev);
}

// Linear search of lekit's channel table over gap_param_chann_num entries, matching only used
// slots. After stop() the count is zero, so this returns nullptr for every CID.
T_LE_CHANN *channel_of(uint16_t cid)
{
    for (uint8_t i = 0; i < gap_param_chann_num; ++i)
        if (gap_chann_table[i].is_used && gap_chann_table[i].cid == cid)
            return &gap_chann_table[i];
    return nullptr;
}

/* Sends the stream's next SDUs while lekit has credits. */
void pump(uint16_t cid)
{
    auto it = node.streams.find(cid);
    T_LE_CHANN *ch = channel_of(cid);
    // Returns without sending when there is no stream, no channel, or the channel is not
    // connected. Queued bytes then wait for a later CONNECTED state event or send-data completion
    // in coc_cb to call pump again.
    if (it == node.streams.end() || ch == nullptr || ch->conn_state != GAP_CHANN_STATE_CONNECTED)
        return;
    Stream &s = it->second;
    // Sends SDUs until the queue is empty or the channel shows no current credits. Anything left
    // resumes on the next pump call.
    while (s.sent < s.out.size() && ch->cur_credit > 0) {
        // Each SDU is at most one channel MTU. Example: with mtu 100 and 250 bytes pending, the
        // pieces are 100, 100 and 50 as long as credits remain.
        const uint16_t n = static_cast<uint16_t>(std::min<size_t>(ch->mtu, s.out.size() - s.sent));
        // On refusal, sent is not advanced, so the same bytes are offered again on the next pump.
        if (le_coc_send_data(cid, s.out.data() + s.sent, n) != GAP_CAUSE_SUCCESS) {
            s.refused++;
            return;
        }
        s.sent += n;
        s.sdus_sent++;
    }
}

// Flattens a GAP callback into one observer event. The type selects which union pointer in
// T_LE_CB_DATA is read.
T_APP_RESULT gap_cb(uint8_t type, void *p)
{
    const T_LE_CB_DATA *d = static_cast<T_LE_CB_DATA *>(p);
    sim_lekit_event_t ev;
    // Zeroing first means fields a given type does not fill reach the observer as zero.
    std::memset(&ev, 0, sizeof(ev));
    ev.source = SIM_LEKIT_GAP;
    ev.type = type;
    switch (type) {
    case GAP_MSG_LE_EXT_ADV_REPORT_INFO:
        // Only the report pointer is passed on; the report itself is not copied.
        ev.report = d->p_le_ext_adv_report_info;
        break;
    case GAP_MSG_LE_EXT_ADV_START_SETTING:
        ev.cause = d->p_le_ext_adv_start_setting_rsp->cause;
        ev.handle = d->p_le_ext_adv_start_setting_rsp->adv_handle;
        ev.flag = d->p_le_ext_adv_start_setting_rsp->flag;
        break;
    case GAP_MSG_LE_EXT_ADV_REMOVE_SET:
        ev.cause = d->p_le_ext_adv_remove_set_rsp->cause;
        ev.handle = d->p_le_ext_adv_remove_set_rsp->adv_handle;
        break;
    case GAP_MSG_LE_EXT_ADV_CLEAR_SET:
        ev.cause = d->p_le_ext_adv_clear_set_rsp->cause;
        break;
    // These two types leave cause, handle and flag at zero rather than reading le_cause.
    case GAP_MSG_LE_SCAN_INFO:
    case GAP_MSG_LE_SCAN_REQ_RECEIVED_INFO:
        break;
    default:
        ev.cause = d->le_cause;
        break;
    }
    notify(ev);
    return APP_RESULT_SUCCESS;
}

T_APP_RESULT coc_cb(uint8_t type, void *p)
{
    const T_LE_COC_DATA *d = static_cast<T_LE_COC_DATA *>(p);
    sim_lekit_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.source = SIM_LEKIT_COC;
    ev.type = type;
    // Zero means no pump. Pumping is done after notify, so the observer sees this event before any
    // sends it triggers.
    uint16_t pump_cid = 0;
    switch (type) {
    case GAP_COC_MSG_LE_CHANN_STATE:
        ev.handle = d->p_le_chann_state->conn_id;
        ev.cid = d->p_le_chann_state->cid;
        ev.state = d->p_le_chann_state->conn_state;
        ev.cause = d->p_le_chann_state->cause;
        // A newly connected channel starts draining bytes queued by coc_stream_send before the
        // link came up.
        if (ev.state == GAP_CHANN_STATE_CONNECTED)
            pump_cid = ev.cid;
        break;
    case GAP_COC_MSG_LE_REG_PSM:
        ev.cause = d->p_le_reg_psm_rsp->cause;
        ev.param = d->p_le_reg_psm_rsp->le_psm;
        break;
    case GAP_COC_MSG_LE_SET_PSM_SECURITY:
        ev.cause = d->p_le_set_psm_security_rsp->cause;
        break;
    case GAP_COC_MSG_LE_SEND_DATA: {
        ev.handle = d->p_le_send_data->conn_id;
        ev.cid = d->p_le_send_data->cid;
        ev.cause = d->p_le_send_data->cause;
        ev.credit = d->p_le_send_data->credit;
        // operator[] creates the stream if needed, so credit statistics are kept even for CIDs
        // this node never queued data on.
        Stream &s = node.streams[ev.cid];
        const T_LE_CHANN *ch = channel_of(ev.cid);
        if (ch != nullptr)
            s.max_cur_credit = std::max(s.max_cur_credit, ch->cur_credit);
        // A completion may leave the channel with credits again, so the queue is retried here.
        pump_cid = ev.cid;
        break;
    }
    case GAP_COC_MSG_LE_RECEIVE_DATA: {
        const T_LE_COC_RECEIVE_DATA *r = d->p_le_receive_data;
        ev.handle = r->conn_id;
        ev.cid = r->cid;
        ev.data = r->p_data;
        ev.len = r->value_len;
        Stream &s = node.streams[r->cid];
        // Received bytes only accumulate. Nothing here removes them, and coc_stream_received
        // always reports from the start of the buffer.
        s.in.insert(s.in.end(), r->p_data, r->p_data + r->value_len);
        break;
    }
    default:
        break;
    }
    notify(ev);
    if (pump_cid != 0)
        pump(pump_cid);
    return APP_RESULT_SUCCESS;
}

// Forwards each app IO message to the observer as subtype plus param. It returns true for every
// message.
bool msg_sink(const T_IO_MSG &msg)
{
    sim_lekit_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.source = SIM_LEKIT_MSG;
    ev.type = static_cast<uint8_t>(msg.subtype);
    ev.param = msg.u.param;
    notify(ev);
    return true;
}

/* ---- ports to the runner ---- */

void port_transmit(const host_bt::radio::AdvEvent &ev)
{
    // Without a runner transmit hook, the event is dropped.
    if (node.host == nullptr || node.host->transmit == nullptr)
        return;
    sim_adv_event_t out;
    std::memset(&out, 0, sizeof(out));
    out.serial = ev.serial;
    out.pdu_type = ev.pdu_type;
    out.tx_random = ev.tx_random ? 1 : 0;
    out.rx_random = ev.rx_random ? 1 : 0;
    std::memcpy(out.adv_addr, ev.adv_addr, SIM_ADV_ADDR_LEN);
    // The payload is cut to SIM_ADV_PAYLOAD_MAX bytes, and only the first three PDU timing entries
    // are copied.
    out.payload_len = static_cast<uint8_t>(std::min<size_t>(ev.payload.size(), SIM_ADV_PAYLOAD_MAX));
    std::copy(ev.payload.begin(), ev.payload.begin() + out.payload_len, out.payload);
    out.pdu_count = static_cast<uint8_t>(std::min<size_t>(ev.pdus.size(), 3));
    for (uint8_t i = 0; i < out.pdu_count; ++i) {
        out.pdus[i].start_ns = ev.pdus[i].start_ns;
        out.pdus[i].end_ns = ev.pdus[i].end_ns;
        out.pdus[i].channel = ev.pdus[i].channel;
    }
    node.host->transmit(node.host->ctx, node.index, &out);
}

// Reports scanner on/off with interval and window, stamped with the current simulated time, when
// the runner provides a scan hook.
void port_scan(bool on, uint16_t interval, uint16_t window)
{
    if (node.host != nullptr && node.host->scan != nullptr)
        node.host->scan(node.host->ctx, node.index, host_rtos::now(), on ? 1 : 0, interval, window);
}

void port_transmit_ext(const host_bt::ext::Event &ev)
{
    if (node.host == nullptr || node.host->transmit_ext == nullptr)
        return;
    // Resizing to the event's PDU count here is what keeps the data() pointer passed below valid.
    node.ext_pdus.assign(ev.pdus.size(), sim_ext_pdu_t());
    for (size_t i = 0; i < ev.pdus.size(); ++i) {
        const host_bt::ext::Pdu &p = ev.pdus[i];
        sim_ext_pdu_t &o = node.ext_pdus[i];
        // Zeroes the whole entry so payload bytes beyond len are zero.
        std::memset(&o, 0, sizeof(o));
        o.start_ns = p.start_ns;
        o.end_ns = p.end_ns;
        o.channel = p.channel;
        o.phy = p.phy;
        o.aux = static_cast<uint8_t>(p.kind);
        o.header0 = p.header0;
        // Each PDU payload is truncated to SIM_EXT_PDU_MAX bytes.
        o.len = static_cast<uint16_t>(std::min<size_t>(p.payload.size(), SIM_EXT_PDU_MAX));
        if (o.len > 0)
            std::memcpy(o.payload, p.payload.data(), o.len);
    }
    sim_ext_adv_event_t out;
    out.serial = ev.serial;
    out.pdu_count = static_cast<uint16_t>(node.ext_pdus.size());
    out.pdus = node.ext_pdus.data();
    node.host->transmit_ext(node.host->ctx, node.index, &out);
}

// Link-layer output goes straight to the runner through sim_node_ll, tagged with this node's
// index.
void port_ll(const host_bt::conn::LlOut &out)
{
    sim_node_ll::send(node.host, node.index, out);
}

/* ---- the runner's table ---- */

void gatt_register();

// Returns -1 for null arguments or a failed le_coc_init, 0 otherwise. Order matters: host and
// simulation resets come first, then the OTP values are written, and only then do lekit_init and
// le_coc_init run.
int start(const sim_host_api_t *host, const sim_node_config_t *cfg)
{
    if (host == nullptr || cfg == nullptr)
        return -1;
    // Clears the previous run's streams, observer and ext buffer before the new host pointer is
    // stored.
    node = Node();
    node.host = host;
    node.index = cfg->index;
    host_bt::reset();
    sim_bus::reset();
    host_rtos::Config rc;
    rc.start = cfg->start_ns;
    host_rtos::reset(rc);
    host_log::reset();
    host_log::print(cfg->print_log != 0);
    host_log::set_node_name(cfg->name != nullptr ? cfg->name : "");
    // The node's device address is written into the OTP area, SIM_ADV_ADDR_LEN bytes at the BD
    // address offset.
    sim_bus::poke(OTP_STRUCT_BASE + OTP_STRUCT_BD_ADDR_OFFSET, cfg->bd_addr, SIM_ADV_ADDR_LEN);
    // These are copied into locals because poke takes a pointer. The byte counts 1, 2 and 1 match
    // their types, and the 16-bit SDU size is copied in host byte order.
    const uint8_t chann = CHANNELS;
    const uint16_t sdu = SDU_SIZE;
    const uint8_t credits = RX_CREDITS;
    sim_bus::poke(OTP_UPPER_BASE + offsetof(T_OTP_UPPERSTACK, le_l2c_chann_num), &chann, 1);
    sim_bus::poke(OTP_UPPER_BASE + offsetof(T_OTP_UPPERSTACK, le_rx_sdu_buf_size), &sdu, 2);
    sim_bus::poke(OTP_UPPER_BASE + offsetof(T_OTP_UPPERSTACK, le_l2c_rx_credit), &credits, 1);

    lekit_init();
    le_register_app_cb(gap_cb);
    le_coc_register_app_cb(coc_cb);
    host_bt::set_app_msg_sink(msg_sink);
    gatt_register();
    // If le_coc_init fails, the callbacks are already registered, but no radio, ext or conn port
    // has been set yet.
    if (!le_coc_init(CHANNELS))
        return -1;

    // Ports are wired only after the stack and callbacks are set up, and stack_start runs before
    // announce_mode.
    host_bt::radio::Port port;
    port.transmit = port_transmit;
    port.scan = port_scan;
    host_bt::radio::set_port(port);
    host_bt::ext::set_port(port_transmit_ext);
    host_bt::conn::set_port(port_ll);
    host_bt::radio::stack_start();
    host_bt::ext::announce_mode();
    return 0;
}

// Tears down in place, without a fresh Node, and returns the number of live host_rtos heap blocks
// left.
size_t stop()
{
    host_bt::reset();
    // Empty ports keep the stack from calling into the runner after stop.
    host_bt::radio::set_port(host_bt::radio::Port());
    host_bt::ext::set_port(nullptr);
    host_bt::conn::set_port(nullptr);
    /* The channel table lekit allocated lives as long as the stack. */
    if (gap_chann_table != nullptr)
        os_mem_free(gap_chann_table);
    // Zeroing the pointer and count makes channel_of find nothing until the next start. Only the
    // observer is cleared below; observer_ctx keeps its old value.
    gap_chann_table = nullptr;
    gap_param_chann_num = 0;
    node.observer = nullptr;
    return host_rtos::heap_live_count();
}

uint64_t now()
{
    return host_rtos::now();
}

int next_due(uint64_t *t)
{
    return host_rtos_next_due(t);
}

size_t run_until(uint64_t t)
{
    return host_rtos::run_until(t);
}

// Delivery is not immediate: the report is copied and scheduled at at_ns on the node's own clock.
// The lambda captures by value, so rx need not outlive this call.
void receive(uint64_t at_ns, const sim_rx_t *rx)
{
    host_bt::radio::RxReport r;
    r.pdu_type = rx->pdu_type;
    r.tx_random = rx->tx_random != 0;
    std::memcpy(r.adv_addr, rx->adv_addr, SIM_ADV_ADDR_LEN);
    r.rssi = rx->rssi;
    // The copied payload is capped at SIM_ADV_PAYLOAD_MAX bytes even if payload_len is larger.
    r.payload.assign(rx->payload, rx->payload + std::min<uint8_t>(rx->payload_len, SIM_ADV_PAYLOAD_MAX));
    host_rtos::schedule_at(at_ns, [r]() { host_bt::radio::receive(r); });
}

// Same pattern as receive for extended PDUs, with the payload capped at SIM_EXT_PDU_MAX.
void receive_ext(uint64_t at_ns, const sim_ext_rx_t *rx)
{
    host_bt::ext::Rx r;
    r.chain = rx->chain;
    r.rssi = rx->rssi;
    r.channel = rx->channel;
    r.phy = rx->phy;
    r.header0 = rx->header0;
    r.payload.assign(rx->payload, rx->payload + std::min<uint16_t>(rx->len, SIM_EXT_PDU_MAX));
    host_rtos::schedule_at(at_ns, [r]() { host_bt::ext::receive(r); });
}

// send, traffic and scan only fill the runner's table. Here they do nothing, and the node's
// traffic is driven through the lekit table instead.
void send(const sim_send_t *)
{
}

void traffic(uint32_t, uint32_t, const sim_send_t *)
{
}

void scan(int)
{
}

void stats(sim_node_stats_t *out)
{
    std::memset(out, 0, sizeof(*out));
    // Adds the legacy and extended advertising event counts together.
    out->adv_events = host_bt::radio::events().size() + host_bt::ext::events().size();
    out->rx_dropped = host_bt::radio::reports_dropped();
    out->heap_live = host_rtos::heap_live_count();
}

/* ---- GATT ---- */

uint8_t conn_id_of(uint16_t link_id)
{
    // The index of the used slot whose link_id matches serves as the conn_id. 0xFF is returned
    // when no slot matches.
    for (uint8_t i = 0; i < GAP_MAX_LINKS; ++i)
        if (gap_link_table[i].is_used && gap_link_table[i].link_id == link_id)
            return i;
    return 0xFF;
}

/* The link id of a conn_id in use, or -1. */
int32_t link_of(uint8_t conn_id)
{
    // Checks the range before reading the slot, so an out-of-range conn_id gives -1 without
    // indexing the table.
    if (conn_id >= GAP_MAX_LINKS || !gap_link_table[conn_id].is_used)
        return -1;
    return gap_link_table[conn_id].link_id;
}

// The handle is the conn_id, 0xFF if the link is unknown, and cid carries the service enum. data
// points into the caller's vector, so it is valid only during notify.
void gatt_event(uint8_t type, uint16_t link_id, host_bt::gatt::Service s, uint32_t param,
                const std::vector<uint8_t> *data)
{
    sim_lekit_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.source = SIM_LEKIT_GATT;
    ev.type = type;
    ev.handle = conn_id_of(link_id);
    ev.cid = static_cast<uint16_t>(s);
    ev.param = param;
    if (data != nullptr) {
        ev.data = data->data();
        ev.len = static_cast<uint16_t>(data->size());
    }
    notify(ev);
}

void gatt_register()
{
    using host_bt::gatt::Service;
    host_bt::gatt::Callbacks cb;
    cb.data_in = [](uint16_t link, Service s, const std::vector<uint8_t> &d) {
        gatt_event(SIM_LEKIT_GATT_DATA_IN, link, s, 0, &d);
    };
    cb.notify_state = [](uint16_t link, Service s, bool on) {
        gatt_event(SIM_LEKIT_GATT_NOTIFY_STATE, link, s, on ? 1 : 0, nullptr);
    };
    cb.data_out = [](uint16_t link, Service s, const std::vector<uint8_t> &d) {
        gatt_event(SIM_LEKIT_GATT_DATA_OUT, link, s, 0, &d);
    };
    cb.mtu_changed = [](uint16_t link, uint16_t mtu) {
        // MTU events carry no service; Provisioning is filled in, and param holds the new MTU.
        gatt_event(SIM_LEKIT_GATT_MTU, link, Service::Provisioning, mtu, nullptr);
    };
    cb.cccd_written = [](uint16_t link, Service s, uint8_t err) {
        gatt_event(SIM_LEKIT_GATT_CCCD_WRITTEN, link, s, err, nullptr);
    };
    cb.services_found = [](uint16_t link, const std::vector<host_bt::gatt::ServiceRange> &found,
                           uint8_t err) {
        // Each found range becomes 6 bytes: start, end and uuid, each low byte first. Example:
        // start 0x0010 encodes as 0x10, 0x00.
        std::vector<uint8_t> d;
        for (const auto &r : found)
            for (uint16_t v : {r.start, r.end, r.uuid}) {
                d.push_back(static_cast<uint8_t>(v));
                d.push_back(static_cast<uint8_t>(v >> 8));
            }
        gatt_event(SIM_LEKIT_GATT_SERVICES, link, Service::Provisioning, err, &d);
    };
    cb.characteristics_found = [](uint16_t link,
                                  const std::vector<host_bt::gatt::Characteristic> &found,
                                  uint8_t err) {
        // Each characteristic becomes 7 bytes: declaration as two bytes low first, one properties
        // byte, then value and uuid as two bytes each, low first.
        std::vector<uint8_t> d;
        for (const auto &c : found) {
            d.push_back(static_cast<uint8_t>(c.declaration));
            d.push_back(static_cast<uint8_t>(c.declaration >> 8));
            d.push_back(c.properties);
            for (uint16_t v : {c.value, c.uuid}) {
                d.push_back(static_cast<uint8_t>(v));
                d.push_back(static_cast<uint8_t>(v >> 8));
            }
        }
        gatt_event(SIM_LEKIT_GATT_CHARACTERISTICS, link, Service::Provisioning, err, &d);
    };
    host_bt::gatt::set_callbacks(cb);
}

host_bt::gatt::Service service_of(uint8_t s)
{
    // 0 selects Provisioning and any other value selects Proxy. The callers below reject anything
    // above 1 first.
    return s == 0 ? host_bt::gatt::Service::Provisioning : host_bt::gatt::Service::Proxy;
}

int sim_gatt_exchange_mtu(uint8_t conn_id)
{
    const int32_t link = link_of(conn_id);
    // Returns 0 only when the conn_id maps to a used link and the GATT call returns true;
    // otherwise -1.
    return link >= 0 && host_bt::gatt::exchange_mtu(static_cast<uint16_t>(link)) ? 0 : -1;
}

int sim_gatt_discover_services(uint8_t conn_id)
{
    const int32_t link = link_of(conn_id);
    return link >= 0 && host_bt::gatt::discover_services(static_cast<uint16_t>(link)) ? 0 : -1;
}

int sim_gatt_discover_characteristics(uint8_t conn_id)
{
    const int32_t link = link_of(conn_id);
    return link >= 0 && host_bt::gatt::discover_characteristics(static_cast<uint16_t>(link)) ? 0
                                                                                          : -1;
}

int sim_gatt_write_cccd(uint8_t conn_id, uint8_t service, uint8_t notify_on)
{
    const int32_t link = link_of(conn_id);
    // Service values above 1 are refused before any GATT call is made.
    return service <= 1 && link >= 0 &&
                   host_bt::gatt::write_cccd(static_cast<uint16_t>(link), service_of(service),
                                             notify_on != 0)
               ? 0
               : -1;
}

int sim_gatt_write_data_in(uint8_t conn_id, uint8_t service, const uint8_t *data, uint16_t len)
{
    const int32_t link = link_of(conn_id);
    return service <= 1 && link >= 0 &&
                   host_bt::gatt::write_data_in(static_cast<uint16_t>(link), service_of(service),
                                                data, len)
               ? 0
               : -1;
}

int sim_gatt_notify_data_out(uint8_t conn_id, uint8_t service, const uint8_t *data, uint16_t len)
{
    const int32_t link = link_of(conn_id);
    return service <= 1 && link >= 0 &&
                   host_bt::gatt::notify_data_out(static_cast<uint16_t>(link), service_of(service),
                                                  data, len)
               ? 0
               : -1;
}

// Always returns 0.
int sim_gatt_set_services(uint8_t provisioning, uint8_t proxy)
{
    host_bt::gatt::set_services(provisioning != 0, proxy != 0);
    return 0;
}

int sim_gatt_set_local_mtu(uint16_t mtu)
{
    host_bt::gatt::set_local_mtu(mtu);
    return 0;
}

/* ---- the lekit table ---- */

void observe(sim_lekit_observer_fn fn, void *ctx)
{
    node.observer = fn;
    node.observer_ctx = ctx;
}

// Pairs the stringized function name with its address for the lookup table below.
#define SYMBOL(name) {#name, reinterpret_cast<void *>(&name)}

// Linear strcmp over the table. A null or unlisted name gives nullptr.
void *symbol(const char *name)
{
    static const struct {
        const char *name;
        void *fn;
    } table[] = {
        SYMBOL(le_ext_adv_create_adv_handle), SYMBOL(le_ext_adv_get_param),
        SYMBOL(le_ext_adv_set_adv_param),     SYMBOL(le_ext_adv_set_adv_data),
        SYMBOL(le_ext_adv_set_scan_response_data), SYMBOL(le_ext_adv_set_random),
        SYMBOL(le_ext_adv_set_adv_enable_param), SYMBOL(le_ext_adv_start_setting),
        SYMBOL(le_ext_adv_enable),            SYMBOL(le_ext_adv_disable),
        SYMBOL(le_ext_adv_remove_set),        SYMBOL(le_ext_adv_clear_set),
        SYMBOL(le_ext_scan_set_param),        SYMBOL(le_ext_scan_get_param),
        SYMBOL(le_ext_scan_set_phy_param),    SYMBOL(le_ext_scan_start),
        SYMBOL(le_ext_scan_stop),             SYMBOL(le_coc_set_param),
        SYMBOL(le_coc_get_chann_param),       SYMBOL(le_coc_create),
        SYMBOL(le_coc_disc),                  SYMBOL(le_coc_send_data),
        SYMBOL(le_coc_reg_psm),               SYMBOL(le_coc_set_psm_security),
        SYMBOL(le_get_dev_bond_info_len),     SYMBOL(le_get_dev_bond_info),
        SYMBOL(le_set_dev_bond_info),         SYMBOL(le_key_entry_init),
        SYMBOL(le_get_key),                   SYMBOL(le_find_key_entry),
        SYMBOL(le_disconnect),                SYMBOL(btif_le_ext_adv_param_set_req),
        SYMBOL(btif_le_ext_adv_data_set_req), SYMBOL(btif_le_ext_adv_enable_req),
        SYMBOL(sim_gatt_exchange_mtu),        SYMBOL(sim_gatt_discover_services),
        SYMBOL(sim_gatt_write_cccd),          SYMBOL(sim_gatt_write_data_in),
        SYMBOL(sim_gatt_notify_data_out),     SYMBOL(sim_gatt_set_services),
        SYMBOL(sim_gatt_set_local_mtu),       SYMBOL(sim_gatt_discover_characteristics),
    };
    for (const auto &e : table)
        if (name != nullptr && std::strcmp(e.name, name) == 0)
            return e.fn;
    return nullptr;
}

int connect(const uint8_t *peer_addr, uint16_t interval)
{
    // Maps the bool result of the connection request to 0 or -1.
    return host_bt::conn::connect(peer_addr, false, interval) ? 0 : -1;
}

void set_mps(uint16_t mps)
{
    host_bt::conn::set_mps(mps);
}

int coc_stream_send(uint16_t cid, const uint8_t *data, uint32_t len)
{
    // A null pointer is accepted only when len is 0, which appends nothing but still runs pump.
    if (data == nullptr && len > 0)
        return -1;
    Stream &s = node.streams[cid];
    s.out.insert(s.out.end(), data, data + len);
    // Returns 0 even when the channel is not connected yet. The bytes stay queued until coc_cb
    // pumps them.
    pump(cid);
    return 0;
}

// Copies at most max bytes from the start of the received buffer and returns the full buffered
// size. Example: with 300 bytes received and max 100, it copies 100 and returns 300. Passing a
// null out only queries the size.
uint32_t coc_stream_received(uint16_t cid, uint8_t *out, uint32_t max)
{
    auto it = node.streams.find(cid);
    if (it == node.streams.end())
        return 0;
    const std::vector<uint8_t> &in = it->second.in;
    if (out != nullptr)
        std::memcpy(out, in.data(), std::min<size_t>(max, in.size()));
    return static_cast<uint32_t>(in.size());
}

// Combines this module's stream counters, the connection layer's history, and the live channel
// entry. Each part is filled only when present, so the rest stay zero.
void coc_stats(uint16_t cid, sim_lekit_coc_stats_t *out)
{
    std::memset(out, 0, sizeof(*out));
    const T_LE_CHANN *ch = channel_of(cid);
    auto it = node.streams.find(cid);
    if (it != node.streams.end()) {
        out->max_cur_credit = it->second.max_cur_credit;
        out->sdus_sent = it->second.sdus_sent;
        out->refused_sends = it->second.refused;
        out->pending = static_cast<uint32_t>(it->second.out.size() - it->second.sent);
        out->received = static_cast<uint32_t>(it->second.in.size());
    }
    out->protocol_errors = host_bt::conn::protocol_errors();
    // Every history entry for this CID overwrites the fields, so the last matching entry wins.
    for (const host_bt::conn::ChannelView &v : host_bt::conn::channel_history()) {
        if (v.local_cid != cid)
            continue;
        out->min_peer_credits = v.min_peer_credits;
        out->min_local_credits = v.min_local_credits;
        out->largest_kframe_sent = v.largest_kframe_sent;
        out->peer_mps = v.peer_mps;
        out->kframes_sent = v.kframes_sent;
    }
    // exists, mtu and max_ds_credits are set only while the CID is in lekit's channel table.
    if (ch != nullptr) {
        out->exists = 1;
        out->mtu = ch->mtu;
        out->max_ds_credits = ch->max_ds_credits;
    }
}

// Builds a deterministic bond record from seed, then adds it. Example: seed 3 gives
// local_ltk.key[0] 21, remote_ltk.key[0] 33, remote_irk[0] 40 and ediv 0x1003. The uint8_t casts
// wrap, so seed 40 gives local_ltk.key[0] = 280 mod 256 = 24.
T_LE_KEY_ENTRY *pair(const uint8_t *peer_addr, uint8_t addr_type, uint8_t seed)
{
    if (peer_addr == nullptr)
        return nullptr;
    host_bt::bond::Keys k;
    std::memcpy(k.addr, peer_addr, 6);
    k.addr_type = addr_type;
    k.bond_flags = LE_BOND_EXIST_BIT | LE_LOCAL_IRK_DIST_BIT;
    k.has_local_ltk = true;
    k.has_remote_ltk = true;
    for (int i = 0; i < 16; ++i) {
        k.local_ltk.key[i] = static_cast<uint8_t>(seed * 7 + i);
        k.remote_ltk.key[i] = static_cast<uint8_t>(seed * 11 + i);
        k.remote_irk[i] = static_cast<uint8_t>(seed * 13 + i + 1);
        k.remote_csrk[i] = static_cast<uint8_t>(seed * 17 + i);
    }
    for (int i = 0; i < 8; ++i)
        k.local_ltk.rand[i] = static_cast<uint8_t>(seed + i);
    k.local_ltk.ediv = static_cast<uint16_t>(0x1000 + seed);
    k.local_ltk.key_size = 16;
    k.local_ltk.key_type = GAP_SEC_LEVEL_SC_AUTHEN;
    k.remote_ltk.key_size = 16;
    k.remote_ltk.key_type = GAP_SEC_LEVEL_SC_AUTHEN;
    k.has_remote_irk = true;
    std::memcpy(k.identity_addr, peer_addr, 6);
    // Sets the top two bits of the identity address's last byte; the other bytes come from
    // peer_addr.
    k.identity_addr[5] |= 0xC0;
    k.identity_addr_type = GAP_REMOTE_ADDR_LE_RANDOM;
    k.has_remote_csrk = true;
    // The third CCCD byte repeats seed, so records with different seeds differ there too.
    k.cccd = {0x02, 0x00, static_cast<uint8_t>(seed), 0x00};
    return host_bt::bond::add(k);
}

}  // namespace

// Fills the runner's node table only when the ABI version matches exactly and api is non-null;
// otherwise -1. ll_event is bound straight to sim_node_ll::receive.
extern "C" __attribute__((visibility("default"))) int sim_node_bind(uint32_t abi_version,
                                                                    sim_node_api_t *api)
{
    if (abi_version != SIM_NODE_ABI_VERSION || api == nullptr)
        return -1;
    api->start = start;
    api->stop = stop;
    api->now = now;
    api->next_due = next_due;
    api->run_until = run_until;
    api->receive = receive;
    api->send = send;
    api->traffic = traffic;
    api->scan = scan;
    api->stats = stats;
    api->receive_ext = receive_ext;
    api->ll_event = sim_node_ll::receive;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int sim_lekit_node_bind(uint32_t abi_version,
                                                                          sim_lekit_node_api_t *api)
{
    // Same version and null check as sim_node_bind, against the lekit table's own ABI version.
    if (abi_version != SIM_LEKIT_NODE_ABI_VERSION || api == nullptr)
        return -1;
    api->observe = observe;
    api->symbol = symbol;
    api->connect = connect;
    api->set_mps = set_mps;
    api->coc_stream_send = coc_stream_send;
    api->coc_stream_received = coc_stream_received;
    api->coc_stats = coc_stats;
    api->pair = pair;
    return 0;
}
