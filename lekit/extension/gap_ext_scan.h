/*
 * gap_ext_scan: extended scanning through the host stack.
 *
 * Holds the scan parameters and sends them to the controller only when they changed
 * since they were last sent, starts and stops scanning, keeps the scan state in the
 * stack's shared device state (gap_device_state.gap_scan_state, each change reported
 * with gap_send_dev_state) and hands every extended advertising report to the
 * application's gap_app_cb (GAP_MSG_LE_EXT_ADV_REPORT_INFO). The report's data lie in
 * a stack buffer that is given back after the callback: the application copies what
 * it keeps.
 */
#ifndef GAP_EXT_SCAN_H
#define GAP_EXT_SCAN_H

#include "bluetooth/gap/gap.h"
#include "bluetooth/gap/gap_le.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* PHYs scanned (GAP_PARAM_EXT_SCAN_PHYS). */
#define GAP_EXT_SCAN_PHYS_1M_BIT    0x01
#define GAP_EXT_SCAN_PHYS_CODED_BIT 0x04
#define GAP_EXT_SCAN_PHYS_ALL       0x05

typedef enum
{
    GAP_PARAM_EXT_SCAN_LOCAL_ADDR_TYPE = 0x340,   /* 832: u8, 0..3 */
    GAP_PARAM_EXT_SCAN_FILTER_POLICY = 0x341,     /* 833: u8 */
    GAP_PARAM_EXT_SCAN_PHYS = 0x342,              /* 834: u8, at most 5 */
    GAP_PARAM_EXT_SCAN_FILTER_DUPLICATES = 0x343, /* 835: u8 */
    GAP_PARAM_EXT_SCAN_DURATION = 0x344,          /* 836: u16, 10 ms units */
    GAP_PARAM_EXT_SCAN_PERIOD = 0x345             /* 837: u16, 1.28 s units */
} T_LE_EXT_SCAN_PARAM_TYPE;

/* Index of the per-PHY records. */
typedef enum
{
    LE_SCAN_PHY_LE_1M = 0,
    LE_SCAN_PHY_LE_CODED = 1,
    LE_SCAN_PHY_NUM = 2 /* number of records; not a PHY */
} T_LE_EXT_SCAN_PHY_TYPE;

#define GAP_EXT_SCAN_PHY_RECORDS LE_SCAN_PHY_NUM

typedef struct
{
    uint8_t scan_type;      /* T_GAP_SCAN_MODE */
    uint16_t scan_interval; /* 0.625 ms units */
    uint16_t scan_window;
} T_GAP_LE_EXT_SCAN_PARAM;

/* Scan parameters (initial values: public address, accept all, 1M, duplicates filtered,
 * no duration or period, both PHYs active 0x0040 / 0x0020). */
extern uint8_t gap_param_ext_scan_local_addr_type;
extern uint8_t gap_param_ext_scan_filter_policy;
extern uint8_t gap_param_ext_scan_phys;
extern uint8_t gap_param_ext_scan_filter_duplicates;
extern uint16_t gap_param_ext_scan_duration;
extern uint16_t gap_param_ext_scan_period;
extern T_GAP_LE_EXT_SCAN_PARAM gap_ext_scan_phy_param[GAP_EXT_SCAN_PHY_RECORDS];
/* The parameters changed since they were last sent. */
extern bool gap_set_ext_scan_param;

T_GAP_CAUSE le_ext_scan_set_param(T_LE_EXT_SCAN_PARAM_TYPE param, uint8_t len, void *p_value);
T_GAP_CAUSE le_ext_scan_get_param(T_LE_EXT_SCAN_PARAM_TYPE param, void *p_value);
/* Copies the record of one PHY; GAP_CAUSE_INVALID_PARAM for another type or NULL. */
T_GAP_CAUSE le_ext_scan_set_phy_param(T_LE_EXT_SCAN_PHY_TYPE type,
                                      T_GAP_LE_EXT_SCAN_PARAM *p_param);
T_GAP_CAUSE le_ext_scan_start(void);
T_GAP_CAUSE le_ext_scan_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* GAP_EXT_SCAN_H */
