/*
 * Radio medium of the simulator: carries every node's advertising PDUs to the nodes
 * that can hear them, on one virtual clock, reproducibly from one seed.
 *
 * Model:
 *  - An advertising event is one PDU on each channel of the sender's map, in channel
 *    order, each with its air time. Every PDU is written to the capture when it ends.
 *  - A receiver hears an event on its first channel (the first PDU), so a scanning
 *    receiver hears each event once; or, with channel rotation on, a scanner listens
 *    on 37, 38, 39 in turn, one scan interval each (starting on a channel drawn from
 *    the seed), and hears the PDU sent on the channel it listens on.
 *  - Receiver r hears PDU p from sender s when: the connectivity table has a link s->r;
 *    r's receiver was on for the whole of p (inside one scan window when the window is
 *    shorter than the interval); r was not transmitting during p; no other PDU on the
 *    same channel from another sender linked to r overlapped p (both collide), unless
 *    p is stronger at r than each of them by the capture margin (when one is set); and
 *    the link's loss, drawn from the seed, spared it. The report reaches r when p
 *    ends, with the link's RSSI.
 *  - Links are kept per sender as a sorted neighbour list, so memory and the work per
 *    PDU grow with the neighbours, not with the square of the node count.
 *  - Extended advertising: a receiver that hears an event's first ADV_EXT_IND under the
 *    rules above (collisions aside) follows its auxiliary chain and is handed every
 *    PDU of it, each when it ends. Extended PDUs do not collide with other PDUs.
 *  - LE connections: a node connects to the node with a given device address; the
 *    medium writes the CONNECT_IND, picks the access address, CRC initial value and hop
 *    increment (from the seed) and reports the connection to both ends at its first
 *    anchor. Connection events follow every interval on the data channel of channel
 *    selection algorithm #1 (all 37 channels used); in an event the master and the
 *    slave take turns, 150 us apart, while either has data and the next exchange fits
 *    before the next anchor (an empty PDU when a side has nothing). Every PDU arrives
 *    and is acknowledged (the sender hears so when the reply ends); events in which
 *    neither side has anything to send are not simulated. A disconnection goes out as
 *    LL_TERMINATE_IND in the next event and is reported to the peer when it ends. The
 *    link's connectivity entry is not consulted: a connection is reliable while both
 *    ends are up and in range of each other.
 *  - Supervision timeout: a connection whose end went down (node_down: powered off or
 *    restarted) or whose ends were moved out of range (set_conn_range) carries nothing
 *    from its last good event on. Its data waits; back in range before the timeout it
 *    goes on at the next anchor. Otherwise the supervision timeout after the last good
 *    event ends it: every end still up is told SIM_LL_DISCONNECTED with reason 0x08
 *    (connection timeout). A connection to a node that is switched off or out of range
 *    is not established: the initiator is told reason 0x3E at once.
 */
#ifndef SIM_MEDIUM_H
#define SIM_MEDIUM_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <vector>

#include "pcap_writer.h"
#include "sim_node_api.h"

namespace sim {

using Time = uint64_t; /* ns */

struct Link {
    bool connected = false;
    int8_t rssi = -50;
    double loss = 0.0; /* probability a PDU is lost on the link */
};

/* One report handed to a receiver. */
struct Delivery {
    Time at;             /* end of the PDU */
    uint32_t sender;
    uint32_t receiver;
    uint32_t event;      /* the sender's event serial */
    uint64_t pdu;        /* the medium's PDU serial */
    int8_t rssi;
};

/* One PDU that went on air. */
struct AirRecord {
    Time start;
    Time end;
    uint32_t sender;
    uint32_t event;
    uint8_t channel;
    uint8_t pdu_type;
    std::vector<uint8_t> payload; /* after AdvA */
};

struct MediumStats {
    uint64_t events = 0;
    uint64_t pdus = 0;
    uint64_t deliveries = 0;
    uint64_t collisions = 0;     /* receptions lost to overlapping PDUs */
    uint64_t lost = 0;           /* receptions lost to the link's loss */
    uint64_t not_listening = 0;  /* linked receivers whose receiver was off or busy */
    uint64_t other_channel = 0;  /* linked receivers listening on another channel */
    uint64_t captured = 0;       /* receptions that survived an overlap by capture */
};

/* Per node: what it put on air and what it lost to collisions. */
struct NodeAirStats {
    uint64_t pdus = 0;
    uint64_t airtime_ns = 0;
    uint64_t collisions = 0;     /* receptions this node lost to overlapping PDUs */
};

class Medium {
public:
    Medium(uint32_t nodes, uint64_t seed);

    uint32_t nodes() const { return static_cast<uint32_t>(scan_.size()); }
    /* One more radio, without links; returns its index. */
    uint32_t add_node();

    /* ---- connectivity ---- */
    /* The link from a to b (one direction). */
    void set_link(uint32_t from, uint32_t to, const Link &link);
    /* Both directions. */
    void connect(uint32_t a, uint32_t b, int8_t rssi = -50, double loss = 0.0);
    void disconnect(uint32_t a, uint32_t b);
    void connect_all(int8_t rssi = -50, double loss = 0.0);
    const Link &link(uint32_t from, uint32_t to) const;
    /* Links from a node, by receiver. */
    size_t neighbours(uint32_t from) const { return from < nodes() ? out_[from].size() : 0; }

    /* ---- radio model ---- */
    /* Scanners rotate over the advertising channels, one scan interval each. */
    void set_channel_rotation(bool on) { rotate_ = on; }
    /* A PDU at least margin_db stronger than every PDU overlapping it at a receiver is
     * received there (0: no capture, every overlap loses both). */
    void set_capture_margin(int margin_db) { capture_db_ = margin_db; }

    /* ---- outputs ---- */
    /* Called for every report, at the PDU's end: the receiver's node must schedule it. */
    void set_receiver(std::function<void(uint32_t node, Time at, const sim_rx_t &rx)> fn);
    /* The same for extended advertising PDUs and for connection events. */
    void set_ext_receiver(std::function<void(uint32_t node, Time at, const sim_ext_rx_t &rx)> fn);
    void set_ll_receiver(std::function<void(uint32_t node, Time at, const sim_ll_msg_t &msg)> fn);
    /* The device address a node connects by (least significant octet first). */
    void set_address(uint32_t node, const uint8_t addr[SIM_ADV_ADDR_LEN]);
    /* Writes every PDU; the writer must outlive the medium or be detached. */
    void set_capture(PcapWriter *writer) { capture_ = writer; }
    /* Keeps every delivery in deliveries() (off by default). */
    void record_deliveries(bool on) { record_ = on; }
    const std::vector<Delivery> &deliveries() const { return deliveries_; }
    /* Keeps every finished PDU in air() (off by default). */
    void record_air(bool on) { record_air_ = on; }
    const std::vector<AirRecord> &air() const { return air_; }
    const MediumStats &stats() const { return stats_; }
    const NodeAirStats &node_stats(uint32_t node) const { return node_stats_[node]; }

    /* ---- from the nodes ---- */
    void transmit(uint32_t node, const sim_adv_event_t &ev);
    void scan(uint32_t node, Time at, bool on, uint16_t interval, uint16_t window);
    void transmit_ext(uint32_t node, const sim_ext_adv_event_t &ev);
    void ll(uint32_t node, Time at, const sim_ll_msg_t &msg);

    /* The node's radio went down for good (powered off, restarted): its connections stop
     * answering and end on the supervision timeout at the other end. */
    void node_down(uint32_t node, Time at);
    /* A node switched off (also down) or on again: a connection to a node that is off, or
     * out of range, is not established (the initiator is told reason 0x3E). */
    void set_powered(uint32_t node, bool on, Time at);
    /* Connections between a and b carry nothing while out of range (both directions);
     * every pair is in range until told otherwise. */
    void set_conn_range(uint32_t a, uint32_t b, bool in_range, Time at);

    /* Connections: data PDUs carried (both directions) and whether one is up. */
    uint64_t ll_pdus() const { return ll_pdus_; }
    bool connected(uint32_t a, uint32_t b) const;

    /* ---- the clock ---- */
    /* End of the next PDU, if any. */
    std::optional<Time> next_due() const;
    /* Finishes every PDU that ends at or before t, in time order. */
    void run_until(Time t);

private:
    struct Pdu {
        uint64_t serial;
        uint32_t sender;
        uint32_t event;
        bool first;            /* the PDU receivers listen to */
        Time start;
        Time end;
        uint8_t channel;
        uint8_t pdu_type;
        bool tx_random;
        bool rx_random;
        uint8_t adv_addr[SIM_ADV_ADDR_LEN];
        uint8_t payload_len;
        uint8_t payload[SIM_ADV_PAYLOAD_MAX];
    };
    struct Scan {
        bool on = false;
        Time since = 0;       /* current or last session start */
        Time off_at = 0;      /* end of the last session when off */
        Time interval = 0;    /* ns */
        Time window = 0;
        uint8_t first_channel = 0; /* 0..2: the channel of the session's first interval */
    };
    struct Neighbour {
        uint32_t to;
        Link link;
    };
    struct EndKey {
        Time end;
        uint64_t serial;
        bool operator>(const EndKey &o) const
        {
            return end != o.end ? end > o.end : serial > o.serial;
        }
    };

    bool listening(uint32_t node, Time start, Time end) const;
    bool on_channel(uint32_t node, const Pdu &p) const;
    bool transmitting(uint32_t node, const Pdu &p) const;
    bool collided(uint32_t receiver, const Pdu &p, int8_t rssi, bool &captured) const;
    double draw(uint64_t pdu, uint32_t receiver) const;
    void finish(const Pdu &p);

    uint64_t seed_;
    std::vector<std::vector<Neighbour>> out_; /* per sender, sorted by receiver */
    std::vector<Scan> scan_;
    std::vector<NodeAirStats> node_stats_;
    bool rotate_ = false;
    int capture_db_ = 0;
    std::vector<Pdu> active_;   /* PDUs that may still overlap later ones */
    std::priority_queue<EndKey, std::vector<EndKey>, std::greater<EndKey>> ends_;
    uint64_t next_serial_ = 1;
    Time now_ = 0;
    std::function<void(uint32_t, Time, const sim_rx_t &)> receiver_;

    /* ---- extended advertising ---- */
    struct ExtPdu {
        uint64_t serial;
        uint32_t sender;
        uint32_t event;
        size_t index;          /* in its event */
        bool last;
        Time start;
        Time end;
        uint8_t channel;
        uint8_t phy;
        uint8_t aux;
        uint8_t header0;
        std::vector<uint8_t> payload;
    };
    void finish_ext(const ExtPdu &p);
    std::map<std::pair<Time, uint64_t>, ExtPdu> ext_;  /* by end, then serial */
    std::map<std::pair<uint32_t, uint32_t>, std::set<uint32_t>> followers_;
    std::function<void(uint32_t, Time, const sim_ext_rx_t &)> ext_receiver_;

    /* ---- connections ---- */
    struct LlPdu {
        uint8_t llid;
        std::vector<uint8_t> payload;
    };
    struct Conn {
        uint16_t id = 0;
        uint32_t node[2] = {0, 0};      /* master, slave */
        uint32_t access_address = 0;
        uint32_t crc_init = 0;
        uint16_t interval = 6;
        uint8_t hop = 5;
        uint8_t unmapped = 0;
        Time anchor = 0;                /* next connection event */
        uint32_t counter = 0;           /* its event counter */
        bool slave_unacked = false;
        std::deque<LlPdu> queue[2];
        bool terminate[2] = {false, false};
        uint8_t reason[2] = {0, 0};
        uint8_t sn[2] = {0, 0};
        uint8_t nesn[2] = {0, 0};
        bool alive = true;
        uint16_t timeout = 0;           /* supervision timeout, 10 ms units */
        bool down[2] = {false, false};  /* that end went down */
        bool silent = false;            /* nothing gets through */
        Time deadline = 0;              /* while silent: the supervision timeout */
    };
    bool conn_reaches(const Conn &c) const;
    void update_reach(Time at);
    void conn_timeout(Conn &c);
    std::optional<Time> next_conn_event() const;
    void run_conn_event(Conn &c);
    void ll_notify(uint32_t node, Time at, const sim_ll_msg_t &msg);
    void capture_raw(Time start, uint8_t channel, uint32_t aa, uint32_t crc_init, uint8_t phdr_type,
                     const std::vector<uint8_t> &raw, uint8_t aux_type = 0);
    std::vector<std::array<uint8_t, SIM_ADV_ADDR_LEN>> addresses_;
    std::map<uint16_t, Conn> conns_;
    std::set<std::pair<uint32_t, uint32_t>> out_of_range_; /* (lower, higher) node */
    std::set<uint32_t> off_;                               /* nodes switched off */
    uint16_t next_conn_ = 1;
    uint64_t ll_pdus_ = 0;
    std::function<void(uint32_t, Time, const sim_ll_msg_t &)> ll_receiver_;

    PcapWriter *capture_ = nullptr;
    bool record_ = false;
    std::vector<Delivery> deliveries_;
    bool record_air_ = false;
    std::vector<AirRecord> air_;
    MediumStats stats_;
};

}  // namespace sim

#endif
