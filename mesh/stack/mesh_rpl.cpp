/*
 * Replay protection list: two generations of (source, last sequence number) entries,
 * rpl[rpl_loop] for the node's current IV index and the other for the IV index before
 * it. rpl_clear, called when the IV index advances by one step, turns the current
 * generation into the previous one and empties the oldest for the new IV index.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_stack.h"
#include "platform_diagnose.h"

#define MM_ID MM_RPL

mesh_rpl_t mesh_rpl;
static uint32_t rpl_clears;

static void rpl_empty(uint8_t generation)
{
    if (mesh_rpl.rpl[generation] != NULL)
    {
        memset(mesh_rpl.rpl[generation], 0, sizeof(rpl_entry_t) * mesh_rpl.entry_num);
    }
}

static rpl_entry_t *rpl_find(uint8_t generation, uint16_t src)
{
    rpl_entry_t *list = mesh_rpl.rpl[generation];
    for (uint16_t i = 0; list != NULL && i < mesh_rpl.entry_num; i++)
    {
        if (list[i].used && list[i].src == src)
        {
            return &list[i];
        }
    }
    return NULL;
}

bool rpl_init(uint16_t entry_num)
{
    rpl_deinit();
    if (entry_num == 0)
    {
        return true;
    }
    for (uint8_t g = 0; g < 2; g++)
    {
        mesh_rpl.rpl[g] =
            (rpl_entry_t *)plt_zalloc(sizeof(rpl_entry_t) * entry_num, RAM_TYPE_DATA_ON);
        if (mesh_rpl.rpl[g] == NULL)
        {
            printe("rpl_init: fail to allocate %d entries!", entry_num);
            rpl_deinit();
            return false;
        }
    }
    mesh_rpl.entry_num = entry_num;
    return true;
}

void rpl_deinit(void)
{
    for (uint8_t g = 0; g < 2; g++)
    {
        if (mesh_rpl.rpl[g] != NULL)
        {
            plt_free(mesh_rpl.rpl[g], RAM_TYPE_DATA_ON);
        }
    }
    memset(&mesh_rpl, 0, sizeof(mesh_rpl));
    rpl_clears = 0;
}

void rpl_reset(void)
{
    rpl_empty(0);
    rpl_empty(1);
    mesh_rpl.rpl_loop = 0;
}

void rpl_clear(void)
{
    mesh_rpl.rpl_loop ^= 1;
    rpl_empty(mesh_rpl.rpl_loop);
    rpl_clears++;
}

uint32_t rpl_clear_count(void)
{
    return rpl_clears;
}

int32_t rpl_check(uint32_t iv_index, uint16_t src, uint32_t seq, bool update)
{
    uint8_t cur = mesh_rpl.rpl_loop & 1u;
    uint8_t generation;
    if (iv_index == mesh_node.iv_index)
    {
        generation = cur;
    }
    else if (iv_index + 1 == mesh_node.iv_index)
    {
        /* A source already heard with the newer IV index cannot go back to the older. */
        if (rpl_find(cur, src) != NULL)
        {
            return -1;
        }
        generation = cur ^ 1u;
    }
    else
    {
        return -1;
    }

    rpl_entry_t *entry = rpl_find(generation, src);
    if (entry != NULL && seq <= entry->seq)
    {
        return -1;
    }
    if (!update)
    {
        return 0;
    }
    if (entry == NULL)
    {
        rpl_entry_t *list = mesh_rpl.rpl[generation];
        for (uint16_t i = 0; list != NULL && i < mesh_rpl.entry_num; i++)
        {
            if (!list[i].used)
            {
                entry = &list[i];
                break;
            }
        }
        if (entry == NULL)
        {
            /* A new source cannot be protected: refused rather than let in unchecked. */
            printw("rpl_check: list full, src 0x%04x refused", src);
            return -2;
        }
        entry->used = 1;
        entry->src = src;
    }
    entry->seq = seq;
    return 0;
}

uint16_t rpl_used(uint8_t generation)
{
    uint8_t g = (uint8_t)((mesh_rpl.rpl_loop ^ generation) & 1u);
    uint16_t n = 0;
    for (uint16_t i = 0; mesh_rpl.rpl[g] != NULL && i < mesh_rpl.entry_num; i++)
    {
        n += mesh_rpl.rpl[g][i].used ? 1 : 0;
    }
    return n;
}
