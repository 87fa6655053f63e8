/*
 * BLE host stack interface: messages the stack posts to the application's queue.
 *
 * Each message is one 8-octet T_IO_MSG; state changes carry their details packed
 * into the 32-bit parameter (T_GAP_DEV_STATE_CHANGE, T_GAP_CONN_STATE_CHANGE).
 */
#ifndef BT_GAP_MSG_H
#define BT_GAP_MSG_H

#include "bluetooth/gap/gap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* T_IO_MSG.type; the stack only posts IO_MSG_TYPE_BT_STATUS, other values belong to
 * the application's own message sources. */
typedef enum {
    IO_MSG_TYPE_BT_STATUS = 0 /* subtype: GAP_MSG_LE_... below */
} T_IO_MSG_TYPE;

/* Subtypes of IO_MSG_TYPE_BT_STATUS. */
#define GAP_MSG_LE_DEV_STATE_CHANGE 0x01
#define GAP_MSG_LE_CONN_STATE_CHANGE 0x02
#define GAP_MSG_LE_EXT_ADV_STATE_CHANGE 0x0B

/* One application message: 8 octets. */
typedef struct {
    uint16_t type;    /* T_IO_MSG_TYPE */
    uint16_t subtype;
    union {
        uint32_t param;
        void *buf;
    } u;
} T_IO_MSG;

/* Parameter of GAP_MSG_LE_DEV_STATE_CHANGE: octet 0 the new state, octets 2-3 the
 * cause (little-endian in the 32-bit parameter: new_state | cause << 16). */
typedef struct {
    T_GAP_DEV_STATE new_state;
    uint8_t reserved;
    uint16_t cause;
} T_GAP_DEV_STATE_CHANGE;

/* Parameter of GAP_MSG_LE_CONN_STATE_CHANGE:
 * conn_id | new_state << 8 | disc_cause << 16. */
typedef struct {
    uint8_t conn_id;
    uint8_t new_state; /* T_GAP_CONN_STATE */
    uint16_t disc_cause;
} T_GAP_CONN_STATE_CHANGE;

GAP_STATIC_ASSERT(sizeof(T_IO_MSG) == 4 + (sizeof(void *) > 4 ? 12 : 4), "8 octets on the chip");
GAP_STATIC_ASSERT(sizeof(T_GAP_DEV_STATE_CHANGE) == 4, "fits the 32-bit parameter");
GAP_STATIC_ASSERT(sizeof(T_GAP_CONN_STATE_CHANGE) == 4, "fits the 32-bit parameter");

/* Copies one message into the application's queue; false when the queue is full or
 * none is registered. */
bool gap_send_msg_to_app(T_IO_MSG *p_msg);

/* Posts GAP_MSG_LE_DEV_STATE_CHANGE with the current gap_device_state and cause. */
void gap_send_dev_state(uint16_t cause);

/* Posts GAP_MSG_LE_CONN_STATE_CHANGE for one link. */
void gap_send_conn_state_msg(uint8_t conn_id, uint8_t new_state, uint16_t disc_cause);

#ifdef __cplusplus
}
#endif

#endif /* BT_GAP_MSG_H */
