/*
 * The published beacon samples of the Mesh Profile's chapter 8.4, read at run time from
 * tests/data: the two of mesh-security-samples.json and those of
 * mesh-beacon-samples.json.
 */
#ifndef MESH_BEACON_SAMPLES_H
#define MESH_BEACON_SAMPLES_H

#include <cstdint>
#include <string>
#include <vector>

namespace beacon_samples {

using Bytes = std::vector<uint8_t>;

struct Udb {
    std::string label;  /* section and source */
    Bytes dev_uuid;
    uint16_t oob_info;
    Bytes uri_data;     /* empty: no URI */
    Bytes uri_hash;     /* the whole s1 result, 16 octets, when there is a URI */
    Bytes beacon;
};

struct Snb {
    std::string label;
    Bytes net_key;
    Bytes network_id;
    Bytes beacon_key;
    uint32_t iv_index;
    bool iv_update;
    bool key_refresh;
    Bytes beacon;
};

/* Every sample of both files; a file that cannot be read fails the calling test. */
std::vector<Udb> udb();
std::vector<Snb> snb();

}  // namespace beacon_samples

#endif
