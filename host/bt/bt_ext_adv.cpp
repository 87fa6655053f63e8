/*
 * Simulated controller: extended advertising sets and extended scanning (see
 * host_bt_ext.h for the model).
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/upperstack_config.h"
#include "bt_internal.h"
#include "host_bt.h"
#include "host_bt_ext.h"
#include "host_bt_radio.h"
#include "host_rtos.h"

namespace host_bt {
namespace ext {
namespace {

constexpr uint16_t PROP_CONNECTABLE = 0x01;
constexpr uint16_t PROP_SCANNABLE = 0x02;
constexpr uint16_t PROP_DIRECTED = 0x04;
constexpr uint16_t PROP_HDC = 0x08;
constexpr uint16_t PROP_LEGACY = 0x10;
constexpr uint16_t PROP_OMIT_ADVA = 0x20;
constexpr uint16_t PROP_TX_POWER = 0x40;

constexpr uint32_t MIN_PRIMARY_INTERVAL = 0x20;  /* 20 ms */
constexpr uint64_t INTERVAL_UNIT_NS = 625000u;   /* 0.625 ms */
constexpr uint64_t MAX_ADV_DELAY_NS = 10000000u; /* advDelay 0..10 ms */
constexpr uint64_t PRIMARY_GAP_NS = 150000u;
constexpr uint64_t T_MAFS_NS = 300000u;          /* between auxiliary PDUs */
constexpr uint64_t AUX_UNIT_NS = 30000u;
constexpr uint64_t AUX_UNIT_LONG_NS = 300000u;
constexpr uint64_t DURATION_UNIT_NS = 10000000u; /* 10 ms */
constexpr uint64_t PERIOD_UNIT_NS = 1280000000u; /* 1.28 s */
constexpr size_t MAX_PDU_PAYLOAD = 255;
constexpr uint8_t LEGACY_MAX_DATA = 31;
constexpr int8_t TX_POWER_MIN = -20;
constexpr int8_t TX_POWER_MAX = 4;
constexpr uint8_t TX_POWER_NO_PREFERENCE = 0x7F;
constexpr int8_t TX_POWER_UNAVAILABLE = 127;
constexpr uint8_t FIRST_SECONDARY_CHANNELS = 37;

struct AdvSet {
    bool exists = false;
    bool enabled = false;
    uint16_t prop = 0;
    uint32_t interval_min = 0;
    uint32_t interval_max = 0;
    uint8_t channel_map = 0x07;
    uint8_t own_address_type = 0;
    uint8_t peer_address_type = 0;
    uint8_t peer_address[GAP_BD_ADDR_LEN] = {};
    uint8_t filter_policy = 0;
    uint8_t tx_power = TX_POWER_NO_PREFERENCE;
    uint8_t primary_phy = 1;
    uint8_t secondary_phy = 1;
    uint8_t sid = 0;
    uint8_t scan_req_notification = 0;
    int8_t selected_tx_power = 0;
    std::vector<uint8_t> data[2];    /* 0 advertising data, 1 scan response data */
    std::vector<uint8_t> partial[2]; /* fragments written so far */
    bool in_progress[2] = {false, false};
    uint16_t did = 0;
    bool random_set = false;
    uint8_t random_addr[GAP_BD_ADDR_LEN] = {};
    uint16_t duration = 0;
    uint8_t max_events = 0;
    uint32_t events_this_enable = 0;
    uint32_t events_total = 0;
    uint64_t generation = 0;
};

/* A chain the scanner follows. */
struct Follow {
    bool got_aux = false;
    bool ignore = false;
    uint8_t adv_mode = 0;
    bool has_addr = false;
    bool addr_random = false;
    uint8_t addr[GAP_BD_ADDR_LEN] = {};
    bool directed = false;
    bool target_random = false;
    uint8_t target[GAP_BD_ADDR_LEN] = {};
    bool has_adi = false;
    uint8_t sid = 0;
    uint16_t did = 0;
    int8_t tx_power = TX_POWER_UNAVAILABLE;
    uint8_t secondary_phy = 1;
};

struct Ext {
    AdvSet sets[MAX_ADV_SETS];
    std::function<void(const Event &)> port;
    std::vector<Event> events;
    uint32_t serial = 0;
    Later later;

    bool scan_params_set = false;
    uint8_t scan_phys = 0x01;
    T_BTIF_LE_EXT_SCAN_PARAM scan_rec[2] = {{0, 0x10, 0x10}, {0, 0x10, 0x10}};
    bool scan_on = false;
    uint8_t filter_dup = 0;
    uint64_t scan_generation = 0;
    std::set<std::tuple<uint64_t, uint16_t, uint16_t>> seen;
    std::map<uint64_t, Follow> chains;
    uint64_t reports = 0;
};

Ext &ex()
{
    static Ext e;
    return e;
}

uint64_t addr_key(const uint8_t *addr, bool random)
{
    uint64_t k = random ? 1ull << 48 : 0;
    for (int i = 0; i < GAP_BD_ADDR_LEN; ++i)
        k |= static_cast<uint64_t>(addr[i]) << (8 * i);
    return k;
}

uint16_t hci_err(uint8_t status)
{
    return static_cast<uint16_t>(HCI_ERR | status);
}

bool legacy_prop_valid(uint16_t prop)
{
    switch (prop & 0x1F) {
    case 0x13: /* ADV_IND */
    case 0x15: /* ADV_DIRECT_IND, low duty cycle */
    case 0x1D: /* ADV_DIRECT_IND, high duty cycle */
    case 0x12: /* ADV_SCAN_IND */
    case 0x10: /* ADV_NONCONN_IND */
        return (prop & ~0x1Fu) == 0;
    default:
        return false;
    }
}

uint8_t adv_mode_of(uint16_t prop)
{
    if (prop & PROP_CONNECTABLE)
        return 1;
    if (prop & PROP_SCANNABLE)
        return 2;
    return 0;
}

void own_address(const AdvSet &s, uint8_t *addr, bool &random)
{
    random = s.own_address_type == GAP_LOCAL_ADDR_LE_RANDOM ||
             s.own_address_type == GAP_LOCAL_ADDR_LE_RAP_OR_RAND;
    if (random)
        std::memcpy(addr, s.random_addr, GAP_BD_ADDR_LEN);
    else
        le_get_gap_param(GAP_PARAM_BD_ADDR, addr);
}

/* Octets of an extended header with the given fields (flags octet included). */
size_t header_len(bool adva, bool targeta, bool adi, bool auxptr, bool txpower)
{
    return 1 + (adva ? 6 : 0) + (targeta ? 6 : 0) + (adi ? 2 : 0) + (auxptr ? 3 : 0) +
           (txpower ? 1 : 0);
}

/* ---- PDU building ---- */

struct Fields {
    uint8_t adv_mode = 0;
    const uint8_t *adva = nullptr;
    const uint8_t *targeta = nullptr;
    bool adi = false;
    uint16_t did = 0;
    uint8_t sid = 0;
    bool auxptr = false;
    uint8_t aux_channel = 0;
    uint64_t aux_delta_ns = 0; /* from the start of this PDU to the next one */
    uint8_t aux_phy = 1;
    bool txpower = false;
    int8_t txpower_value = 0;
};

std::vector<uint8_t> build_payload(const Fields &f, const uint8_t *data, size_t len)
{
    std::vector<uint8_t> p;
    const size_t hdr = header_len(f.adva != nullptr, f.targeta != nullptr, f.adi, f.auxptr, f.txpower);
    p.push_back(static_cast<uint8_t>((hdr & 0x3F) | (f.adv_mode << 6)));
    uint8_t flags = 0;
    if (f.adva)
        flags |= EXT_HDR_ADVA;
    if (f.targeta)
        flags |= EXT_HDR_TARGETA;
    if (f.adi)
        flags |= EXT_HDR_ADI;
    if (f.auxptr)
        flags |= EXT_HDR_AUXPTR;
    if (f.txpower)
        flags |= EXT_HDR_TXPOWER;
    p.push_back(flags);
    if (f.adva)
        p.insert(p.end(), f.adva, f.adva + GAP_BD_ADDR_LEN);
    if (f.targeta)
        p.insert(p.end(), f.targeta, f.targeta + GAP_BD_ADDR_LEN);
    if (f.adi) {
        const uint16_t adi = static_cast<uint16_t>((f.did & 0x0FFF) | (f.sid & 0x0F) << 12);
        p.push_back(static_cast<uint8_t>(adi));
        p.push_back(static_cast<uint8_t>(adi >> 8));
    }
    if (f.auxptr) {
        const bool long_units = f.aux_delta_ns / AUX_UNIT_NS > 0x1FFF;
        const uint32_t offset = static_cast<uint32_t>(
            f.aux_delta_ns / (long_units ? AUX_UNIT_LONG_NS : AUX_UNIT_NS));
        const uint32_t v = (f.aux_channel & 0x3Fu) | (long_units ? 0x80u : 0u) |
                           (std::min<uint32_t>(offset, 0x1FFF) << 8) |
                           (static_cast<uint32_t>((f.aux_phy - 1) & 0x07) << 21);
        p.push_back(static_cast<uint8_t>(v));
        p.push_back(static_cast<uint8_t>(v >> 8));
        p.push_back(static_cast<uint8_t>(v >> 16));
    }
    if (f.txpower)
        p.push_back(static_cast<uint8_t>(f.txpower_value));
    p.insert(p.end(), data, data + len);
    return p;
}

uint8_t secondary_channel(uint8_t previous)
{
    uint8_t ch;
    do {
        ch = static_cast<uint8_t>(controller_random() % FIRST_SECONDARY_CHANNELS);
    } while (ch == previous);
    return ch;
}

void terminate(uint8_t handle, uint16_t cause)
{
    AdvSet &s = ex().sets[handle];
    if (!s.enabled)
        return;
    s.enabled = false;
    s.generation++;
    T_BTIF_LE_ADV_SET_TERMINATED_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.cause = cause;
    info.adv_handle = handle;
    info.num_completed_ext_adv_events = static_cast<uint8_t>(std::min<uint32_t>(s.events_this_enable, 0xFF));
    post_event(BTIF_MSG_LE_ADV_SET_TERMINATED_INFO, bytes_of(info));
}

/* Legacy PDU type of a legacy set. */
uint8_t legacy_pdu_type(uint16_t prop)
{
    if (prop & PROP_DIRECTED)
        return radio::PDU_ADV_DIRECT_IND;
    if (prop & PROP_CONNECTABLE)
        return radio::PDU_ADV_IND;
    if (prop & PROP_SCANNABLE)
        return radio::PDU_ADV_SCAN_IND;
    return radio::PDU_ADV_NONCONN_IND;
}

/* Puts one legacy event on air; returns its end. */
uint64_t send_legacy(AdvSet &s)
{
    radio::AdvEvent ev;
    ev.pdu_type = legacy_pdu_type(s.prop);
    own_address(s, ev.adv_addr, ev.tx_random);
    if (ev.pdu_type == radio::PDU_ADV_DIRECT_IND) {
        ev.rx_random = s.peer_address_type == GAP_REMOTE_ADDR_LE_RANDOM;
        ev.payload.assign(s.peer_address, s.peer_address + GAP_BD_ADDR_LEN);
    } else {
        ev.payload = s.data[0];
    }
    uint64_t t = host_rtos::now();
    const uint64_t air = radio::air_time_ns(GAP_BD_ADDR_LEN + ev.payload.size());
    for (uint8_t ch = 0; ch < 3; ++ch) {
        if ((s.channel_map & (1u << ch)) == 0)
            continue;
        if (!ev.pdus.empty())
            t += radio::CHANNEL_GAP_NS;
        radio::AirPdu pdu;
        pdu.start_ns = t;
        pdu.end_ns = t + air;
        pdu.channel = static_cast<uint8_t>(37 + ch);
        ev.pdus.push_back(pdu);
        t = pdu.end_ns;
    }
    radio_transmit_legacy(std::move(ev));
    return t;
}

/* Puts one extended event on air; returns its end. */
uint64_t send_extended(uint8_t handle, AdvSet &s)
{
    Ext &e = ex();
    Event ev;
    ev.serial = ++e.serial;
    ev.adv_handle = handle;
    ev.sid = s.sid;
    ev.did = s.did;
    const uint8_t mode = adv_mode_of(s.prop);
    if (mode != 2)
        ev.data = s.data[0];

    uint8_t adva[GAP_BD_ADDR_LEN];
    bool tx_random = false;
    own_address(s, adva, tx_random);
    const bool with_adva = (s.prop & PROP_OMIT_ADVA) == 0;
    const bool directed = (s.prop & PROP_DIRECTED) != 0;
    const bool txpower = (s.prop & PROP_TX_POWER) != 0;
    const uint8_t header0 = static_cast<uint8_t>(
        PDU_ADV_EXT | (tx_random ? 0x40 : 0) |
        (directed && s.peer_address_type == GAP_REMOTE_ADDR_LE_RANDOM ? 0x80 : 0));

    /* Split the data over AUX_ADV_IND and AUX_CHAIN_IND PDUs. */
    std::vector<std::pair<size_t, size_t>> pieces; /* offset, length */
    size_t off = 0;
    bool first = true;
    do {
        const size_t base = first ? header_len(with_adva, directed, true, false, txpower)
                                  : header_len(false, false, true, false, false);
        const size_t room_last = MAX_PDU_PAYLOAD - 1 - base;
        const size_t rest = ev.data.size() - off;
        const size_t n = rest <= room_last ? rest : MAX_PDU_PAYLOAD - 1 - base - 3;
        pieces.emplace_back(off, n);
        off += n;
        first = false;
    } while (off < ev.data.size());

    /* Times: primary PDUs back to back, the chain T_MAFS apart. */
    const Fields primary_fields = [&]() {
        Fields f;
        f.adv_mode = mode;
        f.adi = true;
        f.did = s.did;
        f.sid = s.sid;
        f.auxptr = true;
        f.aux_phy = s.secondary_phy;
        return f;
    }();
    const size_t primary_len = build_payload(primary_fields, nullptr, 0).size();
    std::vector<Pdu> primaries;
    uint64_t t = host_rtos::now();
    for (uint8_t ch = 0; ch < 3; ++ch) {
        if ((s.channel_map & (1u << ch)) == 0)
            continue;
        if (!primaries.empty())
            t += PRIMARY_GAP_NS;
        Pdu p;
        p.kind = PduKind::AdvExtInd;
        p.channel = static_cast<uint8_t>(37 + ch);
        p.phy = 1;
        p.header0 = static_cast<uint8_t>(header0 & 0x7F);
        p.start_ns = t;
        p.end_ns = t + air_time_ns(primary_len, 1);
        t = p.end_ns;
        primaries.push_back(p);
    }

    std::vector<Pdu> aux(pieces.size());
    uint8_t channel = 0xFF;
    for (size_t i = 0; i < pieces.size(); ++i) {
        aux[i].kind = i == 0 ? PduKind::AuxAdvInd : PduKind::AuxChainInd;
        aux[i].phy = s.secondary_phy;
        aux[i].header0 = i == 0 ? header0 : PDU_ADV_EXT;
        channel = secondary_channel(channel);
        aux[i].channel = channel;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        Fields f;
        f.adv_mode = i == 0 ? mode : 0;
        f.adva = i == 0 && with_adva ? adva : nullptr;
        f.targeta = i == 0 && directed ? s.peer_address : nullptr;
        f.adi = true;
        f.did = s.did;
        f.sid = s.sid;
        f.txpower = i == 0 && txpower;
        f.txpower_value = s.selected_tx_power;
        f.auxptr = i + 1 < pieces.size();
        /* The payload's length does not depend on the AuxPtr's value: build it once to
         * time the PDU, then again with the next PDU's channel and offset. */
        aux[i].payload = build_payload(f, ev.data.data() + pieces[i].first, pieces[i].second);
        const uint64_t start = t + T_MAFS_NS;
        aux[i].start_ns = start;
        aux[i].end_ns = start + air_time_ns(aux[i].payload.size(), aux[i].phy);
        t = aux[i].end_ns;
    }
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        Fields f;
        f.adv_mode = i == 0 ? mode : 0;
        f.adva = i == 0 && with_adva ? adva : nullptr;
        f.targeta = i == 0 && directed ? s.peer_address : nullptr;
        f.adi = true;
        f.did = s.did;
        f.sid = s.sid;
        f.txpower = i == 0 && txpower;
        f.txpower_value = s.selected_tx_power;
        f.auxptr = true;
        f.aux_channel = aux[i + 1].channel;
        f.aux_delta_ns = aux[i + 1].start_ns - aux[i].start_ns;
        f.aux_phy = s.secondary_phy;
        aux[i].payload = build_payload(f, ev.data.data() + pieces[i].first, pieces[i].second);
    }
    for (Pdu &p : primaries) {
        Fields f = primary_fields;
        f.aux_channel = aux[0].channel;
        f.aux_delta_ns = aux[0].start_ns - p.start_ns;
        p.payload = build_payload(f, nullptr, 0);
    }
    ev.pdus = primaries;
    ev.pdus.insert(ev.pdus.end(), aux.begin(), aux.end());
    e.events.push_back(ev);
    if (e.port)
        e.port(e.events.back());
    return t;
}

void run_event(uint8_t handle, uint64_t generation)
{
    AdvSet &s = ex().sets[handle];
    if (!s.enabled || s.generation != generation)
        return;
    const uint64_t end = (s.prop & PROP_LEGACY) ? send_legacy(s) : send_extended(handle, s);
    s.events_this_enable++;
    s.events_total++;
    if (s.max_events != 0 && s.events_this_enable >= s.max_events) {
        ex().later.at(end, [handle, generation]() {
            if (ex().sets[handle].generation == generation)
                terminate(handle, hci_err(HCI_ERR_LIMIT_REACHED));
        });
        return;
    }
    const uint64_t next = host_rtos::now() + s.interval_min * INTERVAL_UNIT_NS +
                          controller_random() % (MAX_ADV_DELAY_NS + 1);
    ex().later.at(std::max(next, end), [handle, generation]() { run_event(handle, generation); });
}

/* ---- requests ---- */

struct ParamReq {
    uint8_t handle;
    uint16_t prop;
    uint32_t interval_min;
    uint32_t interval_max;
    uint8_t channel_map;
    uint8_t own_address_type;
    uint8_t peer_address_type;
    uint8_t peer_address[GAP_BD_ADDR_LEN];
    uint8_t filter_policy;
    uint8_t tx_power;
    uint8_t primary_phy;
    uint8_t secondary_max_skip;
    uint8_t secondary_phy;
    uint8_t sid;
    uint8_t scan_req_notification;
};

uint16_t apply_params(const ParamReq &p, int8_t &selected)
{
    if (p.handle >= MAX_ADV_SETS)
        return hci_err(HCI_ERR_MEMORY_CAPACITY_EXCEEDED);
    AdvSet &s = ex().sets[p.handle];
    if (s.exists && s.enabled)
        return hci_err(HCI_ERR_COMMAND_DISALLOWED);
    const bool legacy = (p.prop & PROP_LEGACY) != 0;
    bool ok = p.interval_min >= MIN_PRIMARY_INTERVAL && p.interval_min <= p.interval_max &&
              p.interval_max <= 0xFFFFFF && (p.channel_map & 0x07) != 0 && p.channel_map <= 0x07 &&
              p.own_address_type <= 3 && p.peer_address_type <= 1 && p.filter_policy <= 3 &&
              (p.primary_phy == 1 || p.primary_phy == 3) && p.secondary_phy >= 1 &&
              p.secondary_phy <= 3 && p.sid <= 0x0F && p.scan_req_notification <= 1;
    if (legacy)
        ok = ok && legacy_prop_valid(p.prop) && p.primary_phy == 1;
    else
        ok = ok && (p.prop & (PROP_CONNECTABLE | PROP_SCANNABLE)) != (PROP_CONNECTABLE | PROP_SCANNABLE) &&
             (p.prop & PROP_HDC) == 0 && (p.prop & ~0x7Fu) == 0 &&
             ((p.prop & PROP_OMIT_ADVA) == 0 || adv_mode_of(p.prop) == 0);
    if (!ok)
        return hci_err(HCI_ERR_INVALID_PARAMETERS);
    if (!s.exists) {
        s = AdvSet();
        s.exists = true;
        s.did = static_cast<uint16_t>(controller_random() & 0x0FFF);
    }
    s.prop = p.prop;
    s.interval_min = p.interval_min;
    s.interval_max = p.interval_max;
    s.channel_map = p.channel_map;
    s.own_address_type = p.own_address_type;
    s.peer_address_type = p.peer_address_type;
    std::memcpy(s.peer_address, p.peer_address, GAP_BD_ADDR_LEN);
    s.filter_policy = p.filter_policy;
    s.tx_power = p.tx_power;
    s.primary_phy = p.primary_phy;
    s.secondary_phy = p.secondary_phy;
    s.sid = p.sid;
    s.scan_req_notification = p.scan_req_notification;
    const int8_t want = p.tx_power == TX_POWER_NO_PREFERENCE ? 0 : static_cast<int8_t>(p.tx_power);
    s.selected_tx_power = std::max(TX_POWER_MIN, std::min(TX_POWER_MAX, want));
    selected = s.selected_tx_power;
    return 0;
}

/* Data that fits one auxiliary PDU of the set (connectable sets cannot chain). */
size_t single_pdu_room(const AdvSet &s)
{
    return MAX_PDU_PAYLOAD - 1 -
           header_len((s.prop & PROP_OMIT_ADVA) == 0, (s.prop & PROP_DIRECTED) != 0, true, false,
                      (s.prop & PROP_TX_POWER) != 0);
}

uint16_t apply_data(uint8_t data_type, uint8_t handle, uint8_t op, const std::vector<uint8_t> &data)
{
    if (handle >= MAX_ADV_SETS || !ex().sets[handle].exists)
        return hci_err(HCI_ERR_UNKNOWN_ADV_ID);
    AdvSet &s = ex().sets[handle];
    const int k = data_type == 1 ? 1 : 0;
    if (data_type > 1 || op > BTIF_LE_ADV_FRAG_OP_UNCHANGED_DATA || data.size() > MAX_DATA_PER_REQUEST)
        return hci_err(HCI_ERR_INVALID_PARAMETERS);
    const bool legacy = (s.prop & PROP_LEGACY) != 0;
    if (legacy && (op != BTIF_LE_ADV_FRAG_OP_CMPL_ADV_DATA || data.size() > LEGACY_MAX_DATA))
        return hci_err(HCI_ERR_INVALID_PARAMETERS);
    if (s.enabled && op != BTIF_LE_ADV_FRAG_OP_CMPL_ADV_DATA && op != BTIF_LE_ADV_FRAG_OP_UNCHANGED_DATA)
        return hci_err(HCI_ERR_COMMAND_DISALLOWED);
    if (!legacy && !data.empty()) {
        const bool scannable = (s.prop & PROP_SCANNABLE) != 0;
        if ((k == 0 && scannable) || (k == 1 && !scannable))
            return hci_err(HCI_ERR_INVALID_PARAMETERS);
    }
    switch (op) {
    case BTIF_LE_ADV_FRAG_OP_UNCHANGED_DATA:
        if (!s.enabled || legacy || !data.empty())
            return hci_err(HCI_ERR_INVALID_PARAMETERS);
        s.did = static_cast<uint16_t>((s.did + 1) & 0x0FFF);
        return 0;
    case BTIF_LE_ADV_FRAG_OP_FIRST_FRAG:
        s.partial[k] = data;
        s.in_progress[k] = true;
        return 0;
    case BTIF_LE_ADV_FRAG_OP_INTERMEDIATE_FRAG:
    case BTIF_LE_ADV_FRAG_OP_LAST_FRAG:
        if (!s.in_progress[k])
            return hci_err(HCI_ERR_INVALID_PARAMETERS);
        if (s.partial[k].size() + data.size() > MAX_ADV_DATA_LEN) {
            s.partial[k].clear();
            s.in_progress[k] = false;
            return hci_err(HCI_ERR_MEMORY_CAPACITY_EXCEEDED);
        }
        s.partial[k].insert(s.partial[k].end(), data.begin(), data.end());
        if (op == BTIF_LE_ADV_FRAG_OP_INTERMEDIATE_FRAG)
            return 0;
        break;
    default: /* complete data */
        s.partial[k] = data;
        s.in_progress[k] = false;
        break;
    }
    s.in_progress[k] = false;
    if (!legacy && (s.prop & PROP_CONNECTABLE) && k == 0 && s.partial[k].size() > single_pdu_room(s)) {
        s.partial[k].clear();
        return hci_err(HCI_ERR_INVALID_PARAMETERS);
    }
    s.data[k] = std::move(s.partial[k]);
    s.partial[k].clear();
    s.did = static_cast<uint16_t>(controller_random() & 0x0FFF);
    return 0;
}

uint16_t apply_enable(uint8_t mode, const std::vector<T_BTIF_LE_EXT_ADV_SET_PARAM> &recs)
{
    Ext &e = ex();
    if (mode > 1 || (mode == 1 && recs.empty()))
        return hci_err(HCI_ERR_INVALID_PARAMETERS);
    for (const auto &r : recs) {
        if (r.adv_handle >= MAX_ADV_SETS || !e.sets[r.adv_handle].exists)
            return hci_err(HCI_ERR_UNKNOWN_ADV_ID);
    }
    if (mode == 0) {
        if (recs.empty()) {
            for (AdvSet &s : e.sets) {
                s.enabled = false;
                s.generation++;
            }
        }
        for (const auto &r : recs) {
            e.sets[r.adv_handle].enabled = false;
            e.sets[r.adv_handle].generation++;
        }
        return 0;
    }
    for (const auto &r : recs) {
        const AdvSet &s = e.sets[r.adv_handle];
        if (s.in_progress[0] || s.in_progress[1])
            return hci_err(HCI_ERR_COMMAND_DISALLOWED);
        const bool random = s.own_address_type == GAP_LOCAL_ADDR_LE_RANDOM ||
                            s.own_address_type == GAP_LOCAL_ADDR_LE_RAP_OR_RAND;
        if (random && !s.random_set)
            return hci_err(HCI_ERR_INVALID_PARAMETERS);
    }
    for (const auto &r : recs) {
        const uint8_t handle = r.adv_handle;
        AdvSet &s = e.sets[handle];
        s.enabled = true;
        s.generation++;
        s.duration = r.duration;
        s.max_events = r.max_ext_adv_evt;
        s.events_this_enable = 0;
        const uint64_t generation = s.generation;
        e.later.after(controller_random() % (MAX_ADV_DELAY_NS + 1),
                      [handle, generation]() { run_event(handle, generation); });
        if (r.duration != 0) {
            e.later.after(r.duration * DURATION_UNIT_NS, [handle, generation]() {
                if (ex().sets[handle].generation == generation)
                    terminate(handle, hci_err(HCI_ERR_ADVERTISING_TIMEOUT));
            });
        }
    }
    return 0;
}

uint16_t apply_modify(uint8_t op, uint8_t handle)
{
    Ext &e = ex();
    if (op == BTIF_LE_ADV_SET_OP_REMOVE) {
        if (handle >= MAX_ADV_SETS || !e.sets[handle].exists)
            return hci_err(HCI_ERR_UNKNOWN_ADV_ID);
        if (e.sets[handle].enabled)
            return hci_err(HCI_ERR_COMMAND_DISALLOWED);
        const uint64_t generation = e.sets[handle].generation + 1;
        e.sets[handle] = AdvSet();
        e.sets[handle].generation = generation;
        return 0;
    }
    if (op == BTIF_LE_ADV_SET_OP_CLEAR) {
        for (const AdvSet &s : e.sets) {
            if (s.enabled)
                return hci_err(HCI_ERR_COMMAND_DISALLOWED);
        }
        for (AdvSet &s : e.sets) {
            const uint64_t generation = s.generation + 1;
            s = AdvSet();
            s.generation = generation;
        }
        return 0;
    }
    return hci_err(HCI_ERR_INVALID_PARAMETERS);
}

/* ---- scanning ---- */

void scan_receiver(bool on)
{
    Ext &e = ex();
    const T_BTIF_LE_EXT_SCAN_PARAM &r = e.scan_rec[0];
    radio_receiver(on, on ? r.scan_interval : 0, on ? r.scan_window : 0);
}

void scan_cycle(uint64_t generation, uint16_t duration, uint16_t period)
{
    /* Scanning for the duration at the start of every period. */
    Ext &e = ex();
    if (e.scan_generation != generation || !e.scan_on)
        return;
    scan_receiver(true);
    e.later.after(duration * DURATION_UNIT_NS, [generation]() {
        if (ex().scan_generation == generation && ex().scan_on)
            scan_receiver(false);
    });
    e.later.after(period * PERIOD_UNIT_NS,
                  [generation, duration, period]() { scan_cycle(generation, duration, period); });
}

uint16_t apply_scan_params(uint8_t own, uint8_t filter, uint8_t phys,
                           const std::vector<T_BTIF_LE_EXT_SCAN_PARAM> &recs)
{
    Ext &e = ex();
    if (e.scan_on)
        return hci_err(HCI_ERR_COMMAND_DISALLOWED);
    if (own > 3 || filter > 3 || phys == 0 || (phys & ~0x05) != 0)
        return hci_err(HCI_ERR_INVALID_PARAMETERS);
    for (const auto &r : recs) {
        if (r.scan_type > 1 || r.scan_interval < 4 || r.scan_window < 4 || r.scan_window > r.scan_interval)
            return hci_err(HCI_ERR_INVALID_PARAMETERS);
    }
    e.scan_phys = phys;
    for (size_t i = 0; i < recs.size() && i < 2; ++i)
        e.scan_rec[i] = recs[i];
    e.scan_params_set = true;
    return 0;
}

uint16_t apply_scan_enable(uint8_t enable, uint8_t dup, uint16_t duration, uint16_t period)
{
    Ext &e = ex();
    if (enable > 1 || dup > 2)
        return hci_err(HCI_ERR_INVALID_PARAMETERS);
    if (enable == 0) {
        if (e.scan_on)
            scan_receiver(false);
        e.scan_on = false;
        e.scan_generation++;
        e.chains.clear();
        return 0;
    }
    if (radio::receiving())
        return hci_err(HCI_ERR_COMMAND_DISALLOWED);
    if (period != 0 && duration != 0 && static_cast<uint32_t>(duration) >= period * 128u)
        return hci_err(HCI_ERR_INVALID_PARAMETERS);
    e.scan_on = true;
    e.scan_generation++;
    e.filter_dup = dup;
    e.seen.clear();
    e.chains.clear();
    const uint64_t generation = e.scan_generation;
    if (duration != 0 && period != 0) {
        scan_cycle(generation, duration, period);
        return 0;
    }
    scan_receiver(true);
    if (duration != 0) {
        e.later.after(duration * DURATION_UNIT_NS, [generation]() {
            Ext &ee = ex();
            if (ee.scan_generation != generation || !ee.scan_on)
                return;
            ee.scan_on = false;
            ee.scan_generation++;
            ee.chains.clear();
            scan_receiver(false);
            post_event(BTIF_MSG_LE_SCAN_TIMEOUT_INFO, {});
        });
    }
    return 0;
}

void deliver_report(T_BTIF_LE_EXT_ADV_REPORT_INFO info, const uint8_t *data, size_t len)
{
    info.data_len = static_cast<uint8_t>(len);
    info.p_data = nullptr;
    if (len > 0) {
        info.p_data = static_cast<uint8_t *>(buffer_alloc(len));
        std::memcpy(info.p_data, data, len);
    }
    ex().reports++;
    deliver_now(BTIF_MSG_LE_EXT_ADV_REPORT_INFO, &info, sizeof(info));
}

/* Reports the data of one PDU, REPORT_MAX_DATA octets at a time. */
void report_data(const T_BTIF_LE_EXT_ADV_REPORT_INFO &base, const std::vector<uint8_t> &data,
                 bool more_pdus)
{
    size_t off = 0;
    do {
        const size_t n = std::min<size_t>(REPORT_MAX_DATA, data.size() - off);
        T_BTIF_LE_EXT_ADV_REPORT_INFO info = base;
        const bool last = off + n >= data.size();
        info.data_status = last && !more_pdus ? DATA_COMPLETE : DATA_MORE;
        deliver_report(info, data.data() + off, n);
        off += n;
    } while (off < data.size());
}

T_BTIF_LE_EXT_ADV_REPORT_INFO report_base(const Follow &f, int8_t rssi)
{
    T_BTIF_LE_EXT_ADV_REPORT_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.event_type = static_cast<uint16_t>((f.adv_mode & 1 ? REPORT_CONNECTABLE : 0) |
                                            (f.adv_mode & 2 ? REPORT_SCANNABLE : 0) |
                                            (f.directed ? REPORT_DIRECTED : 0));
    info.addr_type = f.has_addr ? (f.addr_random ? GAP_REMOTE_ADDR_LE_RANDOM : GAP_REMOTE_ADDR_LE_PUBLIC)
                                : GAP_REMOTE_ADDR_LE_ANONYMOUS;
    if (f.has_addr)
        std::memcpy(info.bd_addr, f.addr, GAP_BD_ADDR_LEN);
    info.primary_phy = 1;
    info.secondary_phy = f.got_aux ? f.secondary_phy : 0;
    info.adv_sid = f.has_adi ? f.sid : 0xFF;
    info.tx_power = f.tx_power;
    info.rssi = rssi;
    info.direct_addr_type = f.target_random ? GAP_REMOTE_ADDR_LE_RANDOM : GAP_REMOTE_ADDR_LE_PUBLIC;
    if (f.directed)
        std::memcpy(info.direct_addr, f.target, GAP_BD_ADDR_LEN);
    return info;
}

/* True when the event was reported before and duplicates are filtered. */
bool duplicate(const Follow &f)
{
    Ext &e = ex();
    if (e.filter_dup == 0)
        return false;
    const auto key = std::make_tuple(addr_key(f.addr, f.addr_random), static_cast<uint16_t>(f.sid),
                                     f.did);
    return !e.seen.insert(key).second;
}

}  // namespace

void set_port(std::function<void(const Event &ev)> transmit)
{
    ex().port = std::move(transmit);
}

uint64_t air_time_ns(size_t payload_len, uint8_t phy)
{
    switch (phy) {
    case 2: /* preamble 2, access address 4, header 2, payload, CRC 3 at 2 Mbit/s */
        return (11 + payload_len) * 4000u;
    case 3: /* S=8: preamble 80 us, access address 256 us, CI and TERM1 40 us, then S=8 */
        return 376000u + (2 + payload_len + 3) * 64000u + 24000u;
    default:
        return (10 + payload_len) * 8000u;
    }
}

bool parse(const std::vector<uint8_t> &payload, Parsed &out)
{
    out = Parsed();
    if (payload.empty())
        return false;
    const size_t hdr = payload[0] & 0x3F;
    out.adv_mode = static_cast<uint8_t>(payload[0] >> 6);
    if (1 + hdr > payload.size())
        return false;
    size_t at = 1;
    const size_t end = 1 + hdr;
    if (hdr > 0) {
        out.flags = payload[at++];
        auto take = [&](size_t n) -> const uint8_t * {
            if (at + n > end)
                return nullptr;
            const uint8_t *p = payload.data() + at;
            at += n;
            return p;
        };
        if (out.flags & EXT_HDR_ADVA) {
            const uint8_t *p = take(6);
            if (!p)
                return false;
            out.has_adva = true;
            std::memcpy(out.adva, p, 6);
        }
        if (out.flags & EXT_HDR_TARGETA) {
            const uint8_t *p = take(6);
            if (!p)
                return false;
            out.has_targeta = true;
            std::memcpy(out.targeta, p, 6);
        }
        if ((out.flags & EXT_HDR_CTEINFO) && !take(1))
            return false;
        if (out.flags & EXT_HDR_ADI) {
            const uint8_t *p = take(2);
            if (!p)
                return false;
            out.has_adi = true;
            const uint16_t adi = static_cast<uint16_t>(p[0] | p[1] << 8);
            out.did = adi & 0x0FFF;
            out.sid = static_cast<uint8_t>(adi >> 12);
        }
        if (out.flags & EXT_HDR_AUXPTR) {
            const uint8_t *p = take(3);
            if (!p)
                return false;
            const uint32_t v = p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16;
            out.has_auxptr = true;
            out.aux_channel = v & 0x3F;
            out.aux_offset_units = (v >> 7) & 1;
            out.aux_offset = static_cast<uint16_t>((v >> 8) & 0x1FFF);
            out.aux_phy = static_cast<uint8_t>((v >> 21) & 0x07);
        }
        if ((out.flags & EXT_HDR_SYNCINFO) && !take(18))
            return false;
        if (out.flags & EXT_HDR_TXPOWER) {
            const uint8_t *p = take(1);
            if (!p)
                return false;
            out.has_txpower = true;
            out.txpower = static_cast<int8_t>(p[0]);
        }
        /* The rest of the extended header is additional controller data, skipped. */
    }
    out.data.assign(payload.begin() + static_cast<long>(end), payload.end());
    return true;
}

void receive(const Rx &rx)
{
    Ext &e = ex();
    if (!e.scan_on || (rx.header0 & 0x0F) != PDU_ADV_EXT)
        return;
    Parsed p;
    if (!parse(rx.payload, p))
        return;
    const bool primary = rx.channel >= 37;
    if (primary) {
        Follow f;
        f.adv_mode = p.adv_mode;
        f.has_adi = p.has_adi;
        f.sid = p.sid;
        f.did = p.did;
        if (p.has_adva) {
            f.has_addr = true;
            f.addr_random = (rx.header0 & 0x40) != 0;
            std::memcpy(f.addr, p.adva, GAP_BD_ADDR_LEN);
        }
        if (p.has_targeta) {
            f.directed = true;
            f.target_random = (rx.header0 & 0x80) != 0;
            std::memcpy(f.target, p.targeta, GAP_BD_ADDR_LEN);
        }
        if (p.has_txpower)
            f.tx_power = p.txpower;
        if (p.has_auxptr) {
            f.secondary_phy = static_cast<uint8_t>(p.aux_phy + 1);
            e.chains[rx.chain] = f;
            return;
        }
        if (duplicate(f))
            return;
        report_data(report_base(f, rx.rssi), p.data, false);
        return;
    }
    auto it = e.chains.find(rx.chain);
    if (it == e.chains.end())
        return;
    Follow &f = it->second;
    if (!f.got_aux) {
        f.got_aux = true;
        if (p.has_adva) {
            f.has_addr = true;
            f.addr_random = (rx.header0 & 0x40) != 0;
            std::memcpy(f.addr, p.adva, GAP_BD_ADDR_LEN);
        }
        if (p.has_targeta) {
            f.directed = true;
            f.target_random = (rx.header0 & 0x80) != 0;
            std::memcpy(f.target, p.targeta, GAP_BD_ADDR_LEN);
        }
        if (p.has_adi) {
            f.has_adi = true;
            f.sid = p.sid;
            f.did = p.did;
        }
        if (p.has_txpower)
            f.tx_power = p.txpower;
        f.ignore = duplicate(f);
    }
    if (!f.ignore && (!p.data.empty() || !p.has_auxptr))
        report_data(report_base(f, rx.rssi), p.data, p.has_auxptr);
    if (p.has_auxptr)
        f.secondary_phy = static_cast<uint8_t>(p.aux_phy + 1);
    else
        e.chains.erase(it);
}

void announce_mode()
{
    T_BTIF_LE_EXT_ADV_MODE_RSP rsp;
    std::memset(&rsp, 0, sizeof(rsp));
    rsp.cause = 0;
    rsp.le_max_ext_adv_len = MAX_ADV_DATA_LEN;
    rsp.le_max_num_of_adv_sets = MAX_ADV_SETS;
    post_event(BTIF_MSG_LE_EXT_ADV_MODE_RSP, bytes_of(rsp));
}

SetView set(uint8_t adv_handle)
{
    SetView v;
    if (adv_handle >= MAX_ADV_SETS)
        return v;
    const AdvSet &s = ex().sets[adv_handle];
    v.exists = s.exists;
    v.enabled = s.enabled;
    v.adv_event_prop = s.prop;
    v.interval_min = s.interval_min;
    v.channel_map = s.channel_map;
    v.own_address_type = s.own_address_type;
    v.secondary_phy = s.secondary_phy;
    v.sid = s.sid;
    v.selected_tx_power = s.selected_tx_power;
    v.adv_data = s.data[0];
    v.scan_rsp_data = s.data[1];
    v.random_address_set = s.random_set;
    std::memcpy(v.random_address, s.random_addr, GAP_BD_ADDR_LEN);
    v.events_sent = s.events_total;
    return v;
}

const std::vector<Event> &events()
{
    return ex().events;
}

bool scanning()
{
    return ex().scan_on;
}

uint64_t reports()
{
    return ex().reports;
}

void reset()
{
    Ext &e = ex();
    e.later.cancel_all();
    e = Ext();
}

}  // namespace ext

void ext_reset()
{
    ext::reset();
}

void ext_stop_advertising()
{
    for (ext::AdvSet &s : ext::ex().sets) {
        s.enabled = false;
        s.generation++;
    }
}

bool ext_receive_legacy(const radio::RxReport &report)
{
    using namespace ext;
    Ext &e = ex();
    if (!e.scan_on)
        return false;
    Follow f;
    f.has_addr = true;
    f.addr_random = report.tx_random;
    std::memcpy(f.addr, report.adv_addr, GAP_BD_ADDR_LEN);
    f.sid = 0xFF;
    f.did = static_cast<uint16_t>(0x1000 | report.pdu_type);
    T_BTIF_LE_EXT_ADV_REPORT_INFO info = report_base(f, report.rssi);
    info.adv_sid = 0xFF;
    info.secondary_phy = 0;
    switch (report.pdu_type) {
    case radio::PDU_ADV_IND:
        info.event_type = REPORT_LEGACY | REPORT_CONNECTABLE | REPORT_SCANNABLE;
        break;
    case radio::PDU_ADV_DIRECT_IND:
        info.event_type = REPORT_LEGACY | REPORT_CONNECTABLE | REPORT_DIRECTED;
        break;
    case radio::PDU_ADV_SCAN_IND:
        info.event_type = REPORT_LEGACY | REPORT_SCANNABLE;
        break;
    default:
        info.event_type = REPORT_LEGACY;
        break;
    }
    if (duplicate(f))
        return true;
    if (report.pdu_type == radio::PDU_ADV_DIRECT_IND) {
        info.direct_addr_type = GAP_REMOTE_ADDR_LE_PUBLIC;
        if (!report.payload.empty())
            std::memcpy(info.direct_addr, report.payload.data(),
                        std::min<size_t>(GAP_BD_ADDR_LEN, report.payload.size()));
        info.data_status = DATA_COMPLETE;
        deliver_report(info, nullptr, 0);
        return true;
    }
    info.data_status = DATA_COMPLETE;
    deliver_report(info, report.payload.data(), std::min<size_t>(report.payload.size(), LEGACY_MAX_DATA));
    return true;
}

}  // namespace host_bt

/* ---- Stack interface ---- */

using host_bt::bytes_of;
using host_bt::Request;

namespace {

std::vector<uint8_t> cause_payload(uint16_t cause)
{
    T_BTIF_LE_EXT_SCAN_RSP rsp{cause};
    return bytes_of(rsp);
}

}  // namespace

extern "C" {

bool btif_le_ext_adv_param_set_req(uint8_t adv_handle, uint16_t adv_event_prop,
                                   uint32_t primary_adv_interval_min,
                                   uint32_t primary_adv_interval_max,
                                   uint8_t primary_adv_channel_map, uint8_t own_address_type,
                                   uint8_t peer_address_type, uint8_t *p_peer_address,
                                   uint8_t filter_policy, uint8_t tx_power,
                                   uint8_t primary_adv_phy, uint8_t secondary_adv_max_skip,
                                   uint8_t secondary_adv_phy, uint8_t adv_sid,
                                   uint8_t scan_req_notification_enable)
{
    using host_bt::ext::ParamReq;
    ParamReq p{};
    p.handle = adv_handle;
    p.prop = adv_event_prop;
    p.interval_min = primary_adv_interval_min;
    p.interval_max = primary_adv_interval_max;
    p.channel_map = primary_adv_channel_map;
    p.own_address_type = own_address_type;
    p.peer_address_type = peer_address_type;
    if (p_peer_address != nullptr)
        std::memcpy(p.peer_address, p_peer_address, GAP_BD_ADDR_LEN);
    p.filter_policy = filter_policy;
    p.tx_power = tx_power;
    p.primary_phy = primary_adv_phy;
    p.secondary_max_skip = secondary_adv_max_skip;
    p.secondary_phy = secondary_adv_phy;
    p.sid = adv_sid;
    p.scan_req_notification = scan_req_notification_enable;
    Request req{BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP, 0, bytes_of(p)};
    return host_bt::submit(req, [p](const Request &, uint16_t cause) {
        int8_t selected = 0;
        if (cause == 0)
            cause = host_bt::ext::apply_params(p, selected);
        T_BTIF_LE_EXT_ADV_PARAM_SET_RSP rsp;
        std::memset(&rsp, 0, sizeof(rsp));
        rsp.cause = cause;
        rsp.selected_tx_power = selected;
        return bytes_of(rsp);
    });
}

bool btif_le_ext_adv_data_set_req(uint8_t data_type, uint8_t adv_handle, uint8_t op,
                                  uint8_t frag_preference, uint8_t data_len, uint8_t *p_data)
{
    if (data_len > 0 && p_data == nullptr)
        return false;
    std::vector<uint8_t> data(p_data, p_data + (p_data != nullptr ? data_len : 0));
    /* The record: type, handle, operation, preference, length, then the data. */
    std::vector<uint8_t> params = {data_type, adv_handle, op, frag_preference, data_len};
    params.insert(params.end(), data.begin(), data.end());
    Request req{BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP, 0, params};
    return host_bt::submit(req, [data_type, adv_handle, op, data](const Request &, uint16_t cause) {
        if (cause == 0)
            cause = host_bt::ext::apply_data(data_type, adv_handle, op, data);
        T_BTIF_LE_EXT_ADV_DATA_SET_RSP rsp;
        std::memset(&rsp, 0, sizeof(rsp));
        rsp.cause = cause;
        rsp.data_type = data_type;
        return bytes_of(rsp);
    });
}

bool btif_le_set_adv_set_rand_addr_req(uint8_t *random_addr, uint8_t adv_handle)
{
    if (random_addr == nullptr)
        return false;
    std::vector<uint8_t> addr(random_addr, random_addr + GAP_BD_ADDR_LEN);
    std::vector<uint8_t> params = addr;
    params.push_back(adv_handle);
    Request req{BTIF_MSG_LE_SET_ADV_SET_RAND_ADDR_RSP, 0, params};
    return host_bt::submit(req, [addr, adv_handle](const Request &, uint16_t cause) {
        using namespace host_bt::ext;
        if (cause == 0) {
            if (adv_handle >= MAX_ADV_SETS || !ex().sets[adv_handle].exists) {
                cause = hci_err(host_bt::HCI_ERR_UNKNOWN_ADV_ID);
            } else {
                AdvSet &s = ex().sets[adv_handle];
                if (s.enabled && (s.prop & (PROP_CONNECTABLE | PROP_SCANNABLE)) != 0) {
                    cause = hci_err(host_bt::HCI_ERR_COMMAND_DISALLOWED);
                } else {
                    std::copy(addr.begin(), addr.end(), s.random_addr);
                    s.random_set = true;
                }
            }
        }
        T_BTIF_LE_SET_ADV_SET_RAND_ADDR_RSP rsp;
        std::memset(&rsp, 0, sizeof(rsp));
        rsp.cause = cause;
        rsp.adv_handle = adv_handle;
        return bytes_of(rsp);
    });
}

bool btif_le_ext_adv_enable_req(uint8_t mode, uint8_t num_of_sets,
                                T_BTIF_LE_EXT_ADV_SET_PARAM *p_set_param)
{
    if (num_of_sets > 0 && p_set_param == nullptr)
        return false;
    std::vector<T_BTIF_LE_EXT_ADV_SET_PARAM> recs(p_set_param, p_set_param + num_of_sets);
    std::vector<uint8_t> params = {mode, num_of_sets};
    for (const auto &r : recs) {
        params.push_back(r.adv_handle);
        params.push_back(static_cast<uint8_t>(r.duration));
        params.push_back(static_cast<uint8_t>(r.duration >> 8));
        params.push_back(r.max_ext_adv_evt);
    }
    Request req{BTIF_MSG_LE_EXT_ADV_ENABLE_RSP, 0, params};
    return host_bt::submit(req, [mode, recs](const Request &, uint16_t cause) {
        if (cause == 0)
            cause = host_bt::ext::apply_enable(mode, recs);
        T_BTIF_LE_EXT_ADV_ENABLE_RSP rsp;
        std::memset(&rsp, 0, sizeof(rsp));
        rsp.cause = cause;
        rsp.mode = mode;
        return bytes_of(rsp);
    });
}

bool btif_le_modify_adv_set_req(uint8_t op, uint8_t adv_handle)
{
    Request req{BTIF_MSG_LE_MODIFY_ADV_SET_RSP, 0, {op, adv_handle}};
    return host_bt::submit(req, [op, adv_handle](const Request &, uint16_t cause) {
        if (cause == 0)
            cause = host_bt::ext::apply_modify(op, adv_handle);
        T_BTIF_LE_MODIFY_ADV_SET_RSP rsp;
        std::memset(&rsp, 0, sizeof(rsp));
        rsp.cause = cause;
        rsp.op = op;
        return bytes_of(rsp);
    });
}

bool btif_le_ext_scan_param_set_req(uint8_t local_addr_type, uint8_t filter_policy,
                                    uint8_t scan_phys, T_BTIF_LE_EXT_SCAN_PARAM *p_param)
{
    /* One record per scanned PHY the controller knows (1M, Coded). */
    const size_t count = ((scan_phys & 0x01) ? 1u : 0u) + ((scan_phys & 0x04) ? 1u : 0u);
    if (count > 0 && p_param == nullptr)
        return false;
    std::vector<T_BTIF_LE_EXT_SCAN_PARAM> recs(p_param, p_param + count);
    std::vector<uint8_t> params = {local_addr_type, filter_policy, scan_phys};
    for (const auto &r : recs) {
        params.push_back(r.scan_type);
        params.push_back(static_cast<uint8_t>(r.scan_interval));
        params.push_back(static_cast<uint8_t>(r.scan_interval >> 8));
        params.push_back(static_cast<uint8_t>(r.scan_window));
        params.push_back(static_cast<uint8_t>(r.scan_window >> 8));
    }
    Request req{BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP, 0, params};
    return host_bt::submit(req, [local_addr_type, filter_policy, scan_phys, recs](const Request &,
                                                                                 uint16_t cause) {
        if (cause == 0)
            cause = host_bt::ext::apply_scan_params(local_addr_type, filter_policy, scan_phys, recs);
        return cause_payload(cause);
    });
}

bool btif_le_ext_scan_req(uint8_t enable, uint8_t filter_duplicates, uint16_t duration,
                          uint16_t period)
{
    Request req{BTIF_MSG_LE_EXT_SCAN_RSP,
                0,
                {enable, filter_duplicates, static_cast<uint8_t>(duration),
                 static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(period),
                 static_cast<uint8_t>(period >> 8)}};
    return host_bt::submit(req, [enable, filter_duplicates, duration, period](const Request &,
                                                                             uint16_t cause) {
        if (cause == 0)
            cause = host_bt::ext::apply_scan_enable(enable, filter_duplicates, duration, period);
        return cause_payload(cause);
    });
}

}  // extern "C"
