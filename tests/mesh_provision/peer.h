// A scripted provisioner on the other side of the air: its own PB-ADV (link open
// repeated until acknowledged, segmentation with the FCS, reassembly in any order,
// acknowledgments, retransmission until acknowledged) written from the Mesh Profile,
// independent of the bearer under test. It sends the sample's provisioner PDUs (Invite,
// Start, Public Key, Confirmation, Random, Data), each after the device's answer, then
// closes the link.
//
// The medium between it and the device loses packets and delays each by a random time
// (so packets sent together arrive reordered), both ways, from one seed. The peer can be
// told to fall silent at a step: from then on it neither sends nor answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "samples.h"

namespace peer {

using Bytes = std::vector<uint8_t>;

struct Config {
    uint64_t seed = 1;
    double loss_to_device = 0;    // probability that a packet to the device is lost
    double loss_to_peer = 0;      // probability that a device packet is lost
    uint32_t max_delay_ms = 0;    // each packet is delayed 0..max_delay_ms
    uint32_t retransmit_ms = 250; // the peer's transaction repetition
    int silent_from_step = -1;    // the peer falls silent before sending this step
    // The peer falls silent when the device's transaction of this number reaches it
    // (-1: never); it is then never acknowledged.
    int silent_at_device_trans = -1;
    // The first transmission of this device packet is lost (empty: none).
    Bytes drop_first;
};

class Provisioner {
public:
    Provisioner(const prov_samples::Sample &s, const Config &cfg);
    ~Provisioner();
    void start();

    bool done() const { return done_; }
    // Device Provisioning PDUs received complete, in order.
    const std::vector<Bytes> &received() const { return received_; }
    // Device packets lost on the way, and all device packets seen by the medium.
    const std::vector<Bytes> &lost_from_device() const { return lost_from_device_; }
    size_t lost_to_device() const { return lost_to_device_; }
    int step() const { return step_; }
    // Continuations that reached the device before any Transaction Start of their
    // transaction.
    size_t reordered() const { return reordered_; }

private:
    void on_device_packet(const Bytes &pdu);
    void process(const Bytes &pdu);
    void send(const Bytes &pdu);
    void send_transaction();
    void tick();
    void advance();
    bool silent() const { return deaf_ || (cfg_.silent_from_step >= 0 && step_ >= cfg_.silent_from_step); }

    const prov_samples::Sample &s_;
    Config cfg_;
    std::mt19937_64 rng_;
    uint32_t link_id_ = 0;
    bool opened_ = false;
    bool done_ = false;
    int step_ = 0;  // index of the PDU being sent
    uint8_t tx_trans_ = 0x00;
    bool outstanding_ = false;
    uint8_t rx_expected_ = 0x80;
    std::map<uint8_t, Bytes> rx_segments_;
    int rx_seg_n_ = -1;
    uint16_t rx_total_ = 0;
    uint8_t rx_fcs_ = 0;
    std::vector<Bytes> received_;
    std::vector<Bytes> lost_from_device_;
    size_t lost_to_device_ = 0;
    bool first_drop_done_ = false;
    uint64_t tick_event_ = 0;
    bool ticking_ = false;
    bool deaf_ = false;
    std::map<uint8_t, bool> start_delivered_;
    // Cleared when the peer goes: events already scheduled for it then do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    size_t reordered_ = 0;
};

}  // namespace peer
