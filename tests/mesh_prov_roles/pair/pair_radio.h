// The PB-ADV traffic of a world as its radio saw it: every transaction of both sides
// with each segment's transmissions, the ones that never arrived, the ones the peer's
// receiver got and in which order, the acknowledgments, and the Link Close PDUs.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pair_world.h"

namespace pair_test {

constexpr uint8_t kGpcfStart = 0, kGpcfAck = 1, kGpcfContinue = 2, kGpcfControl = 3;
constexpr uint8_t kLinkOpenOp = 0, kLinkAckOp = 1, kLinkCloseOp = 2;

// One PB-ADV PDU.
struct PbAdv {
    uint32_t link = 0;
    uint8_t trans = 0;
    uint8_t gpcf = 0; // kGpcf...
    uint8_t info = 0; // SegN, segment index or opcode
    Bytes body;       // after the 6-octet header
};

// The first PB-ADV AD structure of an advertising payload; false when there is none.
bool pb_adv_of(const Bytes &ad, PbAdv &out);

// One transaction of one side.
struct Transaction {
    int from = -1;
    uint32_t link = 0;
    uint8_t trans = 0;
    int type = -1;  // the Provisioning PDU type, from a Transaction Start; -1 when none went out
    int seg_n = -1; // SegN of the Transaction Start
    uint64_t first_sent = 0;
    std::map<uint8_t, int> sent;    // segment index: times on air
    std::map<uint8_t, int> missing; // segment index: transmissions that did not arrive
    std::vector<uint8_t> heard;     // the segments the peer's receiver got, in order
    int acks = 0;                   // Transaction Acks the peer sent for it

    bool crossed() const;         // every segment reached the peer
    bool resent() const;          // a segment went on air more than once
    bool out_of_order() const;    // the peer got a Continuation before any Start
    int times_sent(uint8_t index) const;
};

struct LinkClose {
    int from = -1;
    uint64_t at = 0;
    uint8_t reason = 0;
};

struct Traffic {
    std::vector<Transaction> transactions; // in the order they first went on air
    std::vector<LinkClose> closes;
    size_t segments_missing = 0; // segment transmissions that did not arrive
    size_t acks_missing = 0;     // Transaction Acks that did not arrive

    // The transactions of one side that crossed, by Provisioning PDU type.
    std::vector<int> crossed_types(int from) const;
    const Transaction *first_of_type(int from, int type) const;
    size_t resent() const;
    size_t out_of_order() const;
};

Traffic analyse(const World &w);

// The radio log as text (time, sender, receiver, fate, data), to compare two runs.
std::string radio_text(const World &w);

} // namespace pair_test
