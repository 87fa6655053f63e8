/*
 * BLE host stack interface: results, GAP parameter codes, the shared device state.
 *
 * The host stack lives in the chip's ROM; these declarations are what the device
 * libraries call in it and rely on. Records shared with the stack keep its layout:
 * enumerations are stored in fixed-width fields, never as C enum members.
 */
#ifndef BT_GAP_H
#define BT_GAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compile-time layout checks usable from C11 and C++17. */
#ifdef __cplusplus
#define GAP_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define GAP_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define GAP_BD_ADDR_LEN 6

/* Result of every GAP request and parameter call. */
typedef enum {
    GAP_CAUSE_SUCCESS = 0x00,
    GAP_CAUSE_ALREADY_IN_REQ = 0x01,   /* an earlier request of the kind is outstanding */
    GAP_CAUSE_INVALID_STATE = 0x02,
    GAP_CAUSE_INVALID_PARAM = 0x03,
    GAP_CAUSE_NON_CONN = 0x04,         /* no such connected link */
    GAP_CAUSE_NOT_FIND_IRK = 0x05,
    GAP_CAUSE_ERROR_CREDITS = 0x06,
    GAP_CAUSE_SEND_REQ_FAILED = 0x07,  /* the stack refused to queue the request */
    GAP_CAUSE_NO_RESOURCE = 0x08,
    GAP_CAUSE_INVALID_PDU_SIZE = 0x09,
    GAP_CAUSE_NOT_FIND = 0x0A,
    GAP_CAUSE_CONN_LIMIT = 0x0B,
    GAP_CAUSE_NO_BOND = 0x0C,
    GAP_CAUSE_ERROR_UNKNOWN = 0xFF
} T_GAP_CAUSE;

/* Result an application callback gives back to the stack. */
typedef enum {
    APP_RESULT_SUCCESS = 0x00,
    APP_RESULT_PENDING = 0x01,
    APP_RESULT_ACCEPT = 0x03,
    APP_RESULT_REJECT = 0x04,
    APP_RESULT_NOT_RELEASE = 0x05
} T_APP_RESULT;

/* GAP parameter type codes (le_set_gap_param, le_get_gap_param, gap_get_param,
 * le_scan_set_param, le_adv_set_param). */
typedef enum {
    GAP_PARAM_BD_ADDR = 0x200,               /* 512: local public address, 6 octets */

    GAP_PARAM_DEV_STATE = 0x220,             /* 544: T_GAP_DEV_STATE, 1 octet */
    GAP_PARAM_APPEARANCE = 0x221,            /* 545: u16 */
    GAP_PARAM_DEVICE_NAME = 0x222,           /* 546: text */

    GAP_PARAM_SCAN_LOCAL_ADDR_TYPE = 0x240,  /* 576 */
    GAP_PARAM_SCAN_MODE = 0x241,             /* 577: T_GAP_SCAN_MODE */
    GAP_PARAM_SCAN_INTERVAL = 0x242,         /* 578: u16, 0.625 ms units */
    GAP_PARAM_SCAN_WINDOW = 0x243,           /* 579: u16, 0.625 ms units */
    GAP_PARAM_SCAN_FILTER_POLICY = 0x244,    /* 580 */
    GAP_PARAM_SCAN_FILTER_DUPLICATES = 0x245,/* 581 */

    GAP_PARAM_ADV_LOCAL_ADDR_TYPE = 0x260,   /* 608 */
    GAP_PARAM_ADV_DATA = 0x261,              /* 609: up to 31 octets */
    GAP_PARAM_SCAN_RSP_DATA = 0x262,         /* 610: up to 31 octets */
    GAP_PARAM_ADV_EVENT_TYPE = 0x263,        /* 611 */
    GAP_PARAM_ADV_DIRECT_ADDR_TYPE = 0x264,  /* 612 */
    GAP_PARAM_ADV_DIRECT_ADDR = 0x265,       /* 613 */
    GAP_PARAM_ADV_CHANNEL_MAP = 0x266,       /* 614 */
    GAP_PARAM_ADV_FILTER_POLICY = 0x267,     /* 615 */
    GAP_PARAM_ADV_INTERVAL_MIN = 0x268,      /* 616: u16, 0.625 ms units */
    GAP_PARAM_ADV_INTERVAL_MAX = 0x269       /* 617 */
} T_GAP_PARAM_TYPE;

/* Address types. */
typedef enum {
    GAP_LOCAL_ADDR_LE_PUBLIC = 0x00,
    GAP_LOCAL_ADDR_LE_RANDOM = 0x01,
    GAP_LOCAL_ADDR_LE_RAP_OR_PUBLIC = 0x02,
    GAP_LOCAL_ADDR_LE_RAP_OR_RAND = 0x03
} T_GAP_LOCAL_ADDR_TYPE;

typedef enum {
    GAP_REMOTE_ADDR_LE_PUBLIC = 0x00,
    GAP_REMOTE_ADDR_LE_RANDOM = 0x01,
    GAP_REMOTE_ADDR_LE_PUBLIC_IDENTITY = 0x02,
    GAP_REMOTE_ADDR_LE_RANDOM_IDENTITY = 0x03,
    GAP_REMOTE_ADDR_LE_ANONYMOUS = 0xFF
} T_GAP_REMOTE_ADDR_TYPE;

/* Shared device state: one octet read and written in place by the stack and the
 * libraries. Bit 0 init, bit 1 advertising sub-state, bits 2-3 advertising,
 * bits 4-5 scanning, bits 6-7 connection set-up. */
typedef struct {
    uint8_t gap_init_state : 1;    /* T_GAP_INIT_STATE */
    uint8_t gap_adv_sub_state : 1; /* T_GAP_ADV_SUB_STATE */
    uint8_t gap_adv_state : 2;     /* T_GAP_ADV_STATE */
    uint8_t gap_scan_state : 2;    /* T_GAP_SCAN_STATE */
    uint8_t gap_conn_state : 2;    /* T_GAP_CONN_DEV_STATE */
} T_GAP_DEV_STATE;

GAP_STATIC_ASSERT(sizeof(T_GAP_DEV_STATE) == 1, "device state is one octet");

typedef enum {
    GAP_INIT_STATE_INIT = 0,
    GAP_INIT_STATE_STACK_READY = 1
} T_GAP_INIT_STATE;

typedef enum {
    GAP_ADV_TO_IDLE_CAUSE_STOP = 0,
    GAP_ADV_TO_IDLE_CAUSE_CONN = 1
} T_GAP_ADV_SUB_STATE;

typedef enum {
    GAP_ADV_STATE_IDLE = 0,
    GAP_ADV_STATE_START = 1,
    GAP_ADV_STATE_ADVERTISING = 2,
    GAP_ADV_STATE_STOP = 3
} T_GAP_ADV_STATE;

typedef enum {
    GAP_SCAN_STATE_IDLE = 0,
    GAP_SCAN_STATE_START = 1,
    GAP_SCAN_STATE_SCANNING = 2,
    GAP_SCAN_STATE_STOP = 3
} T_GAP_SCAN_STATE;

typedef enum {
    GAP_CONN_DEV_STATE_IDLE = 0,
    GAP_CONN_DEV_STATE_INITIATING = 1
} T_GAP_CONN_DEV_STATE;

/* The stack's current device state. */
extern T_GAP_DEV_STATE gap_device_state;

/* Parameter calls; each returns GAP_CAUSE_SUCCESS or the reason for refusal. */
T_GAP_CAUSE le_set_gap_param(T_GAP_PARAM_TYPE param, uint8_t len, void *p_value);
T_GAP_CAUSE le_get_gap_param(T_GAP_PARAM_TYPE param, void *p_value);
T_GAP_CAUSE gap_get_param(T_GAP_PARAM_TYPE param, void *p_value);

#ifdef __cplusplus
}
#endif

#endif /* BT_GAP_H */
