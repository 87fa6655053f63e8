/*
 * Replay protection list of the mesh stack, outside the library.
 */
#ifndef MESH_RPL_H
#define MESH_RPL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

typedef struct
{
    uint8_t used : 1;
    uint8_t rfu : 7;
    uint16_t src;
    uint32_t seq;
} rpl_entry_t;

/* Two lists of entry_num entries; rpl_loop selects the current one. */
typedef struct
{
    uint8_t rpl_loop;
    uint16_t entry_num;
    rpl_entry_t *rpl[2];
} mesh_rpl_t;

extern mesh_rpl_t mesh_rpl;

/* Sizes the list once at node configuration. */
bool rpl_init(uint16_t entry_num);
/* Forgets every entry when the node is cleaned. */
void rpl_reset(void);
/* Called each time the IV index advances by one step. */
void rpl_clear(void);
/* Negative: the message is a replay. With update true the entry is recorded, with
 * false the list is only read. */
int32_t rpl_check(uint32_t iv_index, uint16_t src, uint32_t seq, bool update);

#ifdef __cplusplus
}
#endif

#endif /* MESH_RPL_H */
