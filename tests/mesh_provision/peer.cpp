#include "peer.h"

#include <cstring>
#include <memory>

#include "doubles.h"
#include "host_rtos.h"
#include "pbadv_packets.h"
#include "provision_adv.h"

namespace peer {
namespace {

/* The provisioner's PDUs in order, and how many device PDUs must be in before the next
 * one goes out. */
const char *const steps[] = {"invite", "start", "prov_public_key", "prov_confirmation", "prov_random",
                             "data"};
const size_t device_pdus_before_next[] = {1, 1, 2, 3, 4, 5};
constexpr int step_count = 6;

}  // namespace

Provisioner::Provisioner(const prov_samples::Sample &s, const Config &cfg) : s_(s), cfg_(cfg), rng_(cfg.seed)
{
    link_id_ = (uint32_t(s.link_id[0]) << 24) | (uint32_t(s.link_id[1]) << 16) |
               (uint32_t(s.link_id[2]) << 8) | s.link_id[3];
    doubles::on_pb_adv = [this](const Bytes &pdu) { on_device_packet(pdu); };
}

Provisioner::~Provisioner()
{
    *alive_ = false;
    doubles::on_pb_adv = nullptr;
    if (ticking_)
        host_rtos::cancel(tick_event_);
}

void Provisioner::start()
{
    ticking_ = true;
    tick();
}

/* Link Open every 200 ms until the Link Ack, the outstanding transaction every
 * retransmit_ms. */
void Provisioner::tick()
{
    if (!done_ && !silent()) {
        if (!opened_)
            send(pbadv::link_open(link_id_, s_.device_uuid));
        else if (outstanding_)
            send_transaction();
    }
    tick_event_ = host_rtos::schedule_after(host_rtos::ms(opened_ ? cfg_.retransmit_ms : 200), [this, alive = alive_] {
        if (*alive)
            tick();
    });
}

void Provisioner::send(const Bytes &pdu)
{
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < cfg_.loss_to_device) {
        ++lost_to_device_;
        return;
    }
    const uint64_t delay = cfg_.max_delay_ms ? rng_() % (cfg_.max_delay_ms + 1) : 0;
    host_rtos::schedule_after(host_rtos::ms(delay), [this, pdu, alive = alive_] {
        if (!*alive)
            return;
        pbadv::Parsed f = pbadv::parse(pdu);
        if (f.gpcf == 0)
            start_delivered_[f.trans] = true;
        else if (f.gpcf == 2 && !start_delivered_[f.trans])
            ++reordered_;
        std::unique_ptr<uint8_t[]> copy(new uint8_t[pdu.size()]);
        std::memcpy(copy.get(), pdu.data(), pdu.size());
        pb_adv_receive(copy.get(), static_cast<uint8_t>(pdu.size()));
    });
}

void Provisioner::send_transaction()
{
    std::vector<Bytes> segs = pbadv::segments(link_id_, tx_trans_, s_.pdu(steps[step_]));
    for (const auto &p : segs)
        send(p);
}

void Provisioner::on_device_packet(const Bytes &pdu)
{
    std::uniform_real_distribution<double> u(0, 1);
    if (!cfg_.drop_first.empty() && !first_drop_done_ && pdu == cfg_.drop_first) {
        first_drop_done_ = true;
        lost_from_device_.push_back(pdu);
        return;
    }
    if (u(rng_) < cfg_.loss_to_peer) {
        lost_from_device_.push_back(pdu);
        return;
    }
    const uint64_t delay = cfg_.max_delay_ms ? rng_() % (cfg_.max_delay_ms + 1) : 0;
    host_rtos::schedule_after(host_rtos::ms(delay), [this, pdu, alive = alive_] {
        if (*alive)
            process(pdu);
    });
}

void Provisioner::process(const Bytes &pdu)
{
    if (done_ || silent())
        return;
    pbadv::Parsed f = pbadv::parse(pdu);
    if (!f.ok || f.link_id != link_id_)
        return;
    if (f.gpcf != 1 && f.gpcf != 3 && f.trans == cfg_.silent_at_device_trans) {
        deaf_ = true;
        return;
    }
    if (f.gpcf == 3) {
        if (f.info == 1 && !opened_) {
            opened_ = true;
            outstanding_ = true;
            send_transaction();
        }
        return;
    }
    if (!opened_)
        return;
    if (f.gpcf == 1) {
        if (outstanding_ && f.trans == tx_trans_) {
            outstanding_ = false;
            ++tx_trans_;
            advance();
        }
        return;
    }
    if (f.trans == static_cast<uint8_t>(rx_expected_ - 1)) {
        send(pbadv::trans_ack(link_id_, f.trans));
        return;
    }
    if (f.trans != rx_expected_)
        return;
    if (outstanding_) {
        /* The device's next transaction acknowledges ours. */
        outstanding_ = false;
        ++tx_trans_;
    }
    if (f.gpcf == 0) {
        if (f.payload.size() < 3)
            return;
        rx_seg_n_ = f.info;
        rx_total_ = static_cast<uint16_t>((f.payload[0] << 8) | f.payload[1]);
        rx_fcs_ = f.payload[2];
        rx_segments_[0] = Bytes(f.payload.begin() + 3, f.payload.end());
    } else {
        rx_segments_[f.info] = f.payload;
    }
    if (rx_seg_n_ < 0 || rx_segments_.size() != static_cast<size_t>(rx_seg_n_ + 1))
        return;
    Bytes message;
    for (const auto &seg : rx_segments_)
        message.insert(message.end(), seg.second.begin(), seg.second.end());
    rx_segments_.clear();
    rx_seg_n_ = -1;
    if (message.size() != rx_total_ || pbadv::fcs(message) != rx_fcs_)
        return;
    send(pbadv::trans_ack(link_id_, rx_expected_));
    ++rx_expected_;
    received_.push_back(message);
    advance();
}

void Provisioner::advance()
{
    if (outstanding_ || received_.size() < device_pdus_before_next[step_])
        return;
    if (step_ + 1 == step_count) {
        for (int i = 0; i < 3; ++i)
            send(pbadv::link_close(link_id_, PB_ADV_LINK_CLOSE_SUCCESS));
        done_ = true;
        return;
    }
    ++step_;
    if (silent())
        return;
    outstanding_ = true;
    send_transaction();
}

}  // namespace peer
