/* Host network message cache: the last few network PDUs seen, by source and sequence. */
#include <deque>
#include <utility>

#include "host_mesh.h"
#include "host_mesh_internal.h"
#include "mesh_network.h"
#include "mesh_node.h"

namespace host_mesh {
namespace {

struct NmcState {
    std::deque<std::pair<uint16_t, uint32_t>> ring;
    uint64_t clears = 0;
};

NmcState &nmc_state()
{
    static NmcState s;
    return s;
}

size_t nmc_capacity()
{
    return mesh_node.nmc_size != 0 ? mesh_node.nmc_size : MESH_NET_MSG_CACHE_SIZE;
}

}  // namespace

bool nmc_seen(uint16_t src, uint32_t seq)
{
    NmcState &s = nmc_state();
    for (const auto &e : s.ring) {
        if (e.first == src && e.second == seq)
            return true;
    }
    s.ring.emplace_back(src, seq);
    while (s.ring.size() > nmc_capacity())
        s.ring.pop_front();
    return false;
}

uint64_t nmc_clear_count()
{
    return nmc_state().clears;
}

size_t nmc_entries()
{
    return nmc_state().ring.size();
}

void nmc_reset_state()
{
    nmc_state().ring.clear();
    nmc_state().clears = 0;
}

}  // namespace host_mesh

extern "C" {

void nmc_init(void)
{
    host_mesh::nmc_state().ring.clear();
}

void nmc_clear(void)
{
    host_mesh::nmc_state().ring.clear();
    host_mesh::nmc_state().clears++;
}

}  // extern "C"
