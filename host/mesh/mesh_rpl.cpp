/*
 * Host replay protection list: two generations of (source, last sequence number)
 * entries, one for the node's current IV index and one for the IV index before it.
 */
#include <vector>

#include "host_mesh.h"
#include "mesh_node.h"
#include "mesh_rpl.h"

mesh_rpl_t mesh_rpl;

namespace host_mesh {
namespace {

struct RplState {
    std::vector<rpl_entry_t> lists[2];
    uint64_t clears = 0;
};

RplState &rpl_state()
{
    static RplState s;
    return s;
}

void rpl_empty(int generation)
{
    for (rpl_entry_t &e : rpl_state().lists[generation])
        e = rpl_entry_t{};
}

rpl_entry_t *rpl_find(int generation, uint16_t src)
{
    for (rpl_entry_t &e : rpl_state().lists[generation]) {
        if (e.used && e.src == src)
            return &e;
    }
    return nullptr;
}

}  // namespace

uint64_t rpl_clear_count()
{
    return rpl_state().clears;
}

size_t rpl_used(int generation)
{
    size_t n = 0;
    for (const rpl_entry_t &e : rpl_state().lists[generation & 1])
        n += e.used ? 1 : 0;
    return n;
}

void rpl_free()
{
    RplState &s = rpl_state();
    for (auto &l : s.lists)
        std::vector<rpl_entry_t>().swap(l);
    s.clears = 0;
    mesh_rpl = mesh_rpl_t{};
}

}  // namespace host_mesh

extern "C" {

bool rpl_init(uint16_t entry_num)
{
    host_mesh::RplState &s = host_mesh::rpl_state();
    for (int g = 0; g < 2; ++g) {
        s.lists[g].assign(entry_num, rpl_entry_t{});
        mesh_rpl.rpl[g] = s.lists[g].empty() ? nullptr : s.lists[g].data();
    }
    mesh_rpl.entry_num = entry_num;
    mesh_rpl.rpl_loop = 0;
    s.clears = 0;
    return true;
}

void rpl_reset(void)
{
    host_mesh::rpl_empty(0);
    host_mesh::rpl_empty(1);
    mesh_rpl.rpl_loop = 0;
}

void rpl_clear(void)
{
    /* The current generation becomes the previous IV index's; the oldest is emptied and
     * serves the new IV index. */
    mesh_rpl.rpl_loop ^= 1;
    host_mesh::rpl_empty(mesh_rpl.rpl_loop);
    host_mesh::rpl_state().clears++;
}

int32_t rpl_check(uint32_t iv_index, uint16_t src, uint32_t seq, bool update)
{
    int cur = mesh_rpl.rpl_loop;
    int generation;
    if (iv_index == mesh_node.iv_index) {
        generation = cur;
    } else if (iv_index + 1 == mesh_node.iv_index) {
        /* A source already heard with the newer IV index cannot go back to the older. */
        if (host_mesh::rpl_find(cur, src) != nullptr)
            return -1;
        generation = cur ^ 1;
    } else {
        return -1;
    }

    rpl_entry_t *e = host_mesh::rpl_find(generation, src);
    if (e != nullptr && seq <= e->seq)
        return -1;
    if (!update)
        return 0;
    if (e == nullptr) {
        for (rpl_entry_t &free_e : host_mesh::rpl_state().lists[generation]) {
            if (!free_e.used) {
                e = &free_e;
                break;
            }
        }
        if (e == nullptr)
            return -2; /* list full: a new source cannot be protected */
        e->used = 1;
        e->src = src;
    }
    e->seq = seq;
    return 0;
}

}  // extern "C"
