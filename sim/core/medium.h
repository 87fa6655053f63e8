/*
 * Radio medium of the simulator: carries every node's advertising PDUs to the nodes
 * that can hear them, on one virtual clock, reproducibly from one seed.
 *
 * Model:
 *  - An advertising event is one PDU on each channel of the sender's map, in channel
 *    order, each with its air time. Every PDU is written to the capture when it ends.
 *  - A receiver hears an event on its first channel (the first PDU); channel hopping of
 *    scanners is not modelled, so a scanning receiver hears each event once.
 *  - Receiver r hears PDU p from sender s when: the connectivity table has a link s->r;
 *    r's receiver was on for the whole of p (inside one scan window when the window is
 *    shorter than the interval); r was not transmitting during p; no other PDU on the
 *    same channel from another sender linked to r overlapped p (both collide); and the
 *    link's loss, drawn from the seed, spared it. The report reaches r when p ends,
 *    with the link's RSSI.
 */
#ifndef SIM_MEDIUM_H
#define SIM_MEDIUM_H

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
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
};

class Medium {
public:
    Medium(uint32_t nodes, uint64_t seed);

    uint32_t nodes() const { return static_cast<uint32_t>(scan_.size()); }

    /* ---- connectivity ---- */
    /* The link from a to b (one direction). */
    void set_link(uint32_t from, uint32_t to, const Link &link);
    /* Both directions. */
    void connect(uint32_t a, uint32_t b, int8_t rssi = -50, double loss = 0.0);
    void disconnect(uint32_t a, uint32_t b);
    void connect_all(int8_t rssi = -50, double loss = 0.0);
    const Link &link(uint32_t from, uint32_t to) const;

    /* ---- outputs ---- */
    /* Called for every report, at the PDU's end: the receiver's node must schedule it. */
    void set_receiver(std::function<void(uint32_t node, Time at, const sim_rx_t &rx)> fn);
    /* Writes every PDU; the writer must outlive the medium or be detached. */
    void set_capture(PcapWriter *writer) { capture_ = writer; }
    /* Keeps every delivery in deliveries() (off by default). */
    void record_deliveries(bool on) { record_ = on; }
    const std::vector<Delivery> &deliveries() const { return deliveries_; }
    /* Keeps every finished PDU in air() (off by default). */
    void record_air(bool on) { record_air_ = on; }
    const std::vector<AirRecord> &air() const { return air_; }
    const MediumStats &stats() const { return stats_; }

    /* ---- from the nodes ---- */
    void transmit(uint32_t node, const sim_adv_event_t &ev);
    void scan(uint32_t node, Time at, bool on, uint16_t interval, uint16_t window);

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
    bool transmitting(uint32_t node, const Pdu &p) const;
    bool collided(uint32_t receiver, const Pdu &p) const;
    double draw(uint64_t pdu, uint32_t receiver) const;
    void finish(const Pdu &p);

    uint64_t seed_;
    std::vector<Link> links_;   /* from * n + to */
    std::vector<Scan> scan_;
    std::vector<Pdu> active_;   /* PDUs that may still overlap later ones */
    std::priority_queue<EndKey, std::vector<EndKey>, std::greater<EndKey>> ends_;
    uint64_t next_serial_ = 1;
    Time now_ = 0;
    std::function<void(uint32_t, Time, const sim_rx_t &)> receiver_;
    PcapWriter *capture_ = nullptr;
    bool record_ = false;
    std::vector<Delivery> deliveries_;
    bool record_air_ = false;
    std::vector<AirRecord> air_;
    MediumStats stats_;
};

}  // namespace sim

#endif
