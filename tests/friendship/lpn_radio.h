/*
 * A low power node as the simulator runs one (the real GAP scheduler, mesh stack and
 * simulated controller of the simulator's node application), with a scripted friend on
 * the radio; or a friend node the same way, with a scripted low power node.
 *
 * The scripted peer opens and secures network PDUs with the keys of the node's own key
 * table (the friendship credentials are the same on both sides; the sample tests check
 * them). The friend (0x2345) hears every advertising event of the node: it answers a
 * Friend Request with a Friend Offer 100 ms after it, and a Friend Poll with a Friend
 * Update (or a queued message, then the update) ReceiveDelay plus 2 ms after the poll's
 * event ends, the way a friend's answers are timed; what it sends reaches the node only
 * while the node's receiver is on.
 *
 * Radio use comes from the controller's own records: transmit time is the span of every
 * advertising event, receive time the time the receiver is switched on.
 */
#ifndef FRIENDSHIP_LPN_RADIO_H
#define FRIENDSHIP_LPN_RADIO_H

#include <cstdint>
#include <string>
#include <vector>

#include "host_rtos.h"

namespace lpn_radio {

struct Options {
    bool lpn = true;              /* false: a node that only scans in the background */
    uint32_t poll_interval = 100; /* units of 100 ms */
    uint8_t rx_delay = 10;        /* ReceiveDelay asked for (ms) */
    uint8_t rx_window = 20;       /* ReceiveWindow the friend offers (ms) */
    bool friend_answers = true;   /* false: the friend falls silent once established */
};

struct Usage {
    host_rtos::Time tx_ns = 0;    /* advertising events */
    host_rtos::Time rx_ns = 0;    /* receiver on */
    host_rtos::Time span_ns = 0;  /* the time measured */
    uint64_t events = 0;
    uint64_t polls = 0;

    double share() const
    {
        return span_ns == 0 ? 0.0 : double(tx_ns + rx_ns) / double(span_ns);
    }
};

/* One transmission of the node as the friend heard it. */
struct Heard {
    host_rtos::Time start_ns;
    host_rtos::Time end_ns;
    uint8_t opcode; /* control opcode, 0xFF for an access message */
    std::vector<uint8_t> params;
};

/* Boots the node (0x1201) and, for an LPN, starts the friend search; true when the
 * friendship is established (or, for a scanning node, when it is up). */
bool start(const Options &options);
/* Tears everything down; the heap leak report (empty when nothing leaked). */
std::string stop();

/* Radio use in [from, to). */
Usage usage(host_rtos::Time from, host_rtos::Time to);

/* The friend role instead: node 0x2345 scanning in the background, friend of a scripted
 * LPN 0x1201 (it offers ReceiveWindow rx_window). true when it is up. */
bool start_friend(uint8_t rx_window);
/* The scripted LPN's Friend Request (2 entries, ReceiveWindowFactor 1.5, RSSIFactor 1)
 * and Friend Poll, on air now; the friend's receiver hears them at -55 dBm. */
void lpn_sends_request(uint8_t rx_delay, uint32_t poll_timeout);
void lpn_sends_poll(uint8_t fsn);

/* What the friend heard from the node (or, for start_friend, what the friend node
 * sent), oldest first. */
const std::vector<Heard> &heard();
/* Answers the friend sent and whether the node's receiver took them. */
uint64_t answers_sent();
uint64_t answers_received();
/* The friend queues one access message for the node (delivered at the next poll). */
void queue_message();
/* Access messages the node's model received. */
uint64_t messages_received();
/* Notifications of the low power role: (type, friend address). */
const std::vector<std::pair<int, uint16_t>> &notices();

}  // namespace lpn_radio

#endif
