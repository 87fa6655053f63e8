/*
 * The lower-transport message samples of the Mesh Profile (tests/data/
 * mesh-transport-samples.json), read once at run time.
 */
#ifndef MESH_TRANSPORT_SAMPLES_H
#define MESH_TRANSPORT_SAMPLES_H

#include <cstdint>
#include <string>
#include <vector>

#include "fakes.h"

namespace samples {

struct Pdu {
    uint32_t seq = 0;
    fakes::Bytes pdu;
};

struct Message {
    std::string name;
    uint32_t iv_index = 0;
    bool friendship = false; /* sent on the friendship credentials */
    bool ctl = false;
    uint16_t src = 0;
    uint16_t dst = 0;
    uint8_t ttl = 0;
    /* access message */
    bool access = false;
    fakes::Bytes message;
    bool dev_key = false;
    bool akf = false;
    uint8_t aid = 0;
    bool szmic = false;
    fakes::Bytes upper_transport_pdu;
    fakes::Bytes label_uuid; /* empty unless the destination is virtual */
    /* control message */
    bool control = false;
    uint8_t opcode = 0;
    fakes::Bytes parameters;
    /* Segment Acknowledgment */
    bool ack = false;
    bool obo = false;
    uint16_t seq_zero = 0;
    uint32_t block_ack = 0;
    /* a segment of another message */
    std::string segment_of;
    std::vector<Pdu> pdus;
};

/* Every message of the file; fails the calling test when the file cannot be read. */
const std::vector<Message> &all();
/* The message of that name ("Message #6"). */
const Message &get(const std::string &name);

}  // namespace samples

#endif
