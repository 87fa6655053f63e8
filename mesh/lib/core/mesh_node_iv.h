/*
 * Sequence number and IV index of the mesh node, and the IV Update procedure of the
 * Bluetooth Mesh Profile.
 *
 * The IV state is ordered: ... normal N-1, in progress N, normal N, in progress N+1 ...
 * While an update is in progress iv_index already holds the new value and PDUs are
 * sent with the old one (iv_index_get_tx_value). Durations are counted by one reload
 * timer with a ten-minute tick (iv_timer_count); the timer callback only posts
 * MESH_IV_TIMEOUT, handled in the mesh task by iv_index_handle_timeout.
 */
#ifndef MESH_NODE_IV_H
#define MESH_NODE_IV_H

#include <stdbool.h>
#include <stdint.h>

#include "platform_os.h"

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef MESH_SEQ_NUM_MAX
#define MESH_SEQ_NUM_MAX 0xFFFFFFu
#endif
/* Sequence number at which the node starts an IV update on its own: room for 144 hours
 * of sending at five PDUs per second. */
#ifndef MESH_SEQ_START_IV_UPDATE
#define MESH_SEQ_START_IV_UPDATE (MESH_SEQ_NUM_MAX - 144u * 3600u / 5u)
#endif
/* Sequence numbers are stored in steps of this size. */
#ifndef MESH_SEQ_NUM_STEP
#define MESH_SEQ_NUM_STEP 100u
#endif
/* Tick of the IV-index timer, in seconds, and the durations in ticks. */
#define MESH_IV_INDEX_TIMER_PERIOD 600u
#define MESH_IV_INDEX_96H          (96u * 3600u / MESH_IV_INDEX_TIMER_PERIOD)
#define MESH_IV_INDEX_144H         (144u * 3600u / MESH_IV_INDEX_TIMER_PERIOD)
#define MESH_IV_INDEX_192H         (2u * MESH_IV_INDEX_96H)
#define MESH_IV_INDEX_48W          (42u * MESH_IV_INDEX_192H) /* tick count assumed after a start */
/* Largest distance adopted in one recovery. */
#define MESH_IV_INDEX_RECOVERY_MAX 42u
#ifndef MESH_IV_INDEX
#define MESH_IV_INDEX 0u
#endif

/* Codes of iv_index_update_try: 0 applied, otherwise the rule that refused. */
#define MESH_IV_UPDATE_TRY_OK                  0u
#define MESH_IV_UPDATE_TRY_INDEX_LOWER         1865u
#define MESH_IV_UPDATE_TRY_SAME_INDEX_FLAG_SET 1870u
#define MESH_IV_UPDATE_TRY_TOO_FAR             1876u
#define MESH_IV_UPDATE_TRY_NO_CHANGE           1883u
#define MESH_IV_UPDATE_TRY_TOO_EARLY           1888u
#define MESH_IV_UPDATE_TRY_PENDING             1906u
#define MESH_IV_UPDATE_TRY_SEG_BUSY            1900u

/* Sequence number to put into a PDU; advances it, storing ahead in steps of 100. */
uint32_t mesh_seq_use(void);
/* Overwrites the sequence number (24 bits); nothing stored. */
void mesh_seq_set(uint32_t seq);
/* Sequence number 0, stored. */
void mesh_seq_clear(void);

uint32_t iv_index_get(void);
void iv_index_set(uint32_t iv_index);
/* IV index to transmit with: one less while an update is in progress. */
uint32_t iv_index_get_tx_value(void);
/* Applies a change of IV state unconditionally. */
void iv_index_update(uint32_t iv_index, bool iv_update_flag);
/* Applies a received IV state if every rule allows it: 0, else the refusing rule's code. */
uint32_t iv_index_update_try(uint32_t iv_index, bool iv_update_flag);
/* Enters the in-progress state at iv_index + 1 now, without the duration check. */
void iv_index_transit_to_iv_update(void);
/* Returns an update in progress to normal now, or marks the return pending. */
void iv_index_transit_to_normal(void);
/* Test mode switches the duration rules off. */
void iv_index_test_mode_set(bool test);
void iv_index_timer_start(void);
void iv_index_timer_stop(void);
/* Timer callback (RTOS timer context): posts MESH_IV_TIMEOUT. */
void iv_index_timeout_cb(plt_timer_t ptimer);
/* Mesh task handler of MESH_IV_TIMEOUT: one ten-minute tick. */
void iv_index_handle_timeout(void);

#ifdef __cplusplus
}
#endif

#endif /* MESH_NODE_IV_H */
