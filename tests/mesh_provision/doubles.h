// Test doubles of what lies outside the provisioning core and PB-ADV bearer:
//  - bearer_send: records every packet (the PB-ADV PDU without the AD header), fills the
//    AD header and hands the task to the GAP scheduler the way the advertising bearer
//    does, so scheduler tasks carry every packet;
//  - the provisioning service's proxy context and its link (a PB-GATT link can be made
//    to exist);
//  - plt_rand (wrapped at link time): scripted octets for requests of a given length,
//    the host's random source otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "host_rtos.h"

namespace doubles {

using Bytes = std::vector<uint8_t>;

struct Packet {
    host_rtos::Time at;
    uint8_t type;  // bearer_pkt_type_t
    Bytes pdu;     // octets after the AD header
    uint32_t idle_time; // the task's listening time before it is advertised (ms)
};

// Everything bearer_send was given since the last reset.
extern std::vector<Packet> sent;
// Called for every PB-ADV packet sent (after it is recorded).
extern std::function<void(const Bytes &)> on_pb_adv;

// Link of the provisioning service's proxy context (0xFF: none).
extern uint8_t gatt_link;

// The next plt_rand request of exactly bytes.size() octets gets these octets.
void script_rand(const Bytes &bytes);
// Scripted octets not taken yet.
size_t scripted_left();

void reset();
// PB-ADV packets sent, as octets.
std::vector<Bytes> pb_adv_packets();

}  // namespace doubles
