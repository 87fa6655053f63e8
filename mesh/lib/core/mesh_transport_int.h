/*
 * Helpers shared by the transmit and receive halves of the lower transport (not part of
 * its interface).
 */
#ifndef MESH_TRANSPORT_INT_H
#define MESH_TRANSPORT_INT_H

#include <stddef.h>
#include <stdint.h>

#include "gap_scheduler.h"
#include "mesh_transport.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* A unicast address: not unassigned, bit 15 clear. */
static inline bool trans_addr_is_unicast(uint16_t addr)
{
    return addr != 0 && (addr & 0x8000u) == 0;
}

/* A virtual destination inside the stack (top bits 10). */
static inline bool trans_addr_is_virtual(uint16_t addr)
{
    return (addr & 0xC000u) == 0x8000u;
}

/* The scheduler task that owns an advertising-data buffer from gap_sched_task_get. */
static inline gap_sched_task_t *trans_sched_task(uint8_t *pbuffer)
{
    return (gap_sched_task_t *)(pbuffer - offsetof(gap_sched_task_t, adv_data));
}

/* The low n bits set (n from 0 to 32). */
static inline uint32_t trans_seg_mask(uint8_t n)
{
    return n >= 32u ? 0xFFFFFFFFu : ((1u << n) - 1u);
}

static inline void trans_put_be16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void trans_put_be24(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
}

static inline void trans_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline uint32_t trans_get_be16(const uint8_t *p)
{
    return ((uint32_t)p[0] << 8) | p[1];
}

static inline uint32_t trans_get_be24(const uint8_t *p)
{
    return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}

static inline uint32_t trans_get_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Number of reassembly contexts allocated by trans_init. */
extern uint8_t trans_rx_ctx_num;

#ifdef __cplusplus
}
#endif

#endif /* MESH_TRANSPORT_INT_H */
