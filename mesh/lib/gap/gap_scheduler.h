/*
 * GAP scheduler: shares the node's single BLE radio between mesh advertising and
 * scanning.
 *
 * Every mesh PDU sent over the advertising bearer is carried by a scheduler task: a
 * fixed record with a 31-octet advertising data buffer, taken from a pool allocated at
 * start. The scheduler runs one task at a time with the controller's one-shot
 * advertising, listens with a short "interwave" scan before the task and between its
 * repetitions, and otherwise keeps a background scan running so the node hears the
 * mesh. It follows the host stack's device-state and connection-state reports, hands
 * every advertising report to the bearer, and holds the GAP parameters (scan and
 * advertising parameters, device name, appearance and TX power in the scan response).
 *
 * Everything runs in the mesh task; the timer callback only posts
 * MESH_GAP_SCHEDULER_TIMEOUT to it.
 */
#ifndef GAP_SCHEDULER_H
#define GAP_SCHEDULER_H

#include <stdbool.h>
#include <stdint.h>

#include "bluetooth/gap/gap_le.h"
#include "mesh_inner_msg.h"
#include "mesh_transport.h"
#include "platform_list.h"
#include "platform_os.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Pool size, set by gap_sched_cfg. */
#define GAP_SCHED_TASK_NUM     10
/* Number of LE links whose role the scheduler keeps. */
#define GAP_SCHED_LE_LINK_NUM  1
#define GAP_SCHED_LINK_INVALID 0xFF

/* Background scan: interval and window in units of 0.625 ms (20 ms, continuous). */
#define GAP_SCHED_SCAN_INTERVAL           0x20
#define GAP_SCHED_SCAN_WINDOW             0x20
/* Scan while a task listens before or between its advertisements (3.125 ms, continuous). */
#define GAP_SCHED_INTERWAVE_SCAN_INTERVAL 0x05
#define GAP_SCHED_INTERWAVE_SCAN_WINDOW   0x05
/* Advertising interval loaded at configuration (20 ms). */
#define GAP_SCHED_ADV_INTERVAL_MIN        0x20
#define GAP_SCHED_ADV_INTERVAL_MAX        0x20

/* Octets of a task's advertising data buffer. */
#define GAP_SCHED_ADV_DATA_LEN 31

/* Scan response: Appearance, TX Power Level and Complete Local Name structures. */
#define SCAN_RSP_APPEARANCE_OFFSET 2
#define SCAN_RSP_POWER_OFFSET      6
#define SCAN_RSP_NAME_LEN_OFFSET   7
#define SCAN_RSP_NAME_OFFSET       9
#define SCAN_RSP_MAX_LEN           31

/* Task types; the numeric order is the priority order. */
typedef enum
{
    GAP_SCHED_TYPE_IDLE = 0,
    GAP_SCHED_TYPE_SCAN = 1,
    GAP_SCHED_TYPE_ADV = 2,
    GAP_SCHED_TYPE_LPN_ADV = 3,
    GAP_SCHED_TYPE_FN_ADV = 4
} gap_sched_type_t;

/* Cleared by gap_sched_task_get and otherwise left to the task's owner. */
typedef enum
{
    GAP_SCHED_TASK_STATE_FREE = 0,
    GAP_SCHED_TASK_STATE_OUT = 1,
    GAP_SCHED_TASK_STATE_ADV = 2,
    GAP_SCHED_TASK_STATE_SCAN = 3,
    GAP_SCHED_TASK_STATE_IDLE = 4
} gap_sched_task_state_t;

typedef enum
{
    GAP_SCHED_ADV_TYPE_IND = 0,
    GAP_SCHED_ADV_TYPE_DIRECT_IND_HIGH = 1,
    GAP_SCHED_ADV_TYPE_SCAN_IND = 2,
    GAP_SCHED_ADV_TYPE_NONCONN_IND = 3,
    GAP_SCHED_ADV_TYPE_DIRECT_IND_LOW = 4,
    /* Parameters already loaded: the next advertisement only triggers another event. */
    GAP_SCHED_ADV_TYPE_UNKNOWN_IND = 255
} gap_sched_adv_type_t;

typedef enum
{
    GAP_SCHED_ADV_END_TYPE_SUCCESS = 0,
    GAP_SCHED_ADV_END_TYPE_CONNECTED = 1,
    GAP_SCHED_ADV_END_TYPE_FAIL = 2
} gap_sched_adv_end_type_t;

/* Numbered like the host stack's advertising event types. */
typedef enum
{
    GAP_SCHED_ADV_REPORT_TYPE_UNDIRECTED = 0,
    GAP_SCHED_ADV_REPORT_TYPE_DIRECTED = 1,
    GAP_SCHED_ADV_REPORT_TYPE_SCANNABLE = 2,
    GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE = 3,
    GAP_SCHED_ADV_REPORT_TYPE_SCAN_RESPONSE = 4,
    GAP_SCHED_ADV_REPORT_TYPE_UNKNOWN_IND = 255
} gap_sched_adv_report_type_t;

/* Why the state machine runs. */
typedef enum
{
    GAP_SCHED_RUN_TYPE_UNKNOWN = 0,
    GAP_SCHED_RUN_TYPE_SWITCH = 1,      /* a new task became current */
    GAP_SCHED_RUN_TYPE_ADV_CHANGE = 2,  /* an advertisement ended */
    GAP_SCHED_RUN_TYPE_SCAN_CHANGE = 3, /* the scan state was confirmed */
    GAP_SCHED_RUN_TYPE_TIMEOUT = 4
} gap_sched_run_type_t;

typedef enum
{
    GAP_SCHED_PARAMS_DEVICE_NAME = 0,
    GAP_SCHED_PARAMS_APPEARANCE = 1,
    GAP_SCHED_PARAMS_TX_POWER = 2,
    GAP_SCHED_PARAMS_BG_SCAN = 3,
    GAP_SCHED_PARAMS_SCAN_INTERVAL = 4,
    GAP_SCHED_PARAMS_SCAN_WINDOW = 5,
    GAP_SCHED_PARAMS_INTERWAVE_SCAN_INTERVAL = 6,
    GAP_SCHED_PARAMS_INTERWAVE_SCAN_WINDOW = 7,
    GAP_SCHED_PARAMS_TASK_NUM = 8
} gap_sched_params_type_t;

/* Radio state of scanning and advertising (the scan and adv fields below). */
typedef enum
{
    GAP_SCHED_STATE_IDLE = 0,
    GAP_SCHED_STATE_START = 1, /* requested */
    GAP_SCHED_STATE_STOP = 2,  /* stop requested */
    GAP_SCHED_STATE_ACTIVE = 3 /* scanning confirmed by the host stack */
} gap_sched_noncon_state_t;

typedef enum
{
    GAP_SCHED_LINK_ROLE_IDLE = 0,
    GAP_SCHED_LINK_ROLE_SLAVE = 1,
    GAP_SCHED_LINK_ROLE_MASTER = 2,
    GAP_SCHED_LINK_ROLE_DISCONNECTING = 3
} gap_sched_link_role_t;

typedef uint8_t gap_sched_link_t;

typedef struct
{
    union
    {
        uint8_t device_state;
        struct
        {
            uint8_t scan : 2;      /* gap_sched_noncon_state_t */
            uint8_t adv : 2;       /* IDLE or START */
            uint8_t initiator : 2; /* kept by the modules that open connections */
            uint8_t rfu : 2;
        };
    };
    gap_sched_link_role_t link[GAP_SCHED_LE_LINK_NUM];
} gap_sched_state_t;

/* Completion of a task: (cb_params, result, cb_data). */
typedef void (*gap_sched_send_cb_pf)(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data);

typedef struct _gap_sched_task_t
{
    struct _gap_sched_task_t *pnext;
    /* ADV/FN_ADV: listening time before the first advertisement; LPN_ADV: radio idle
     * time after the advertisement (ms). */
    uint32_t idle_time;
    /* ADV/FN_ADV: internal; LPN_ADV: receive window after the idle time; SCAN: 1 while
     * the background scan runs, 0 once it has been stopped (ms). */
    uint32_t scan_time;
    gap_sched_type_t type;
    gap_sched_task_state_t state;
    gap_sched_send_cb_pf pf_cb;
    void *cb_params;
    uint32_t cb_data;
    uint8_t retrans_count;     /* repetitions after the first advertisement */
    uint16_t retrans_interval; /* listening time between repetitions (ms) */
    gap_sched_adv_type_t adv_type;
    uint8_t adv_len; /* 0 once the last advertisement has been started */
    uint8_t adv_data[GAP_SCHED_ADV_DATA_LEN];
} gap_sched_task_t, *gap_sched_task_p;

typedef void (*gap_sched_link_disc_cb_t)(gap_sched_link_t link);

typedef struct _gap_sched_link_disc_cb_e_t
{
    struct _gap_sched_link_disc_cb_e_t *pnext;
    gap_sched_link_disc_cb_t disc_cb;
} gap_sched_link_disc_cb_e_t;

typedef struct
{
    gap_sched_task_p ptask_cur; /* always a record (idle or scan when nothing is sent) */
    gap_sched_task_p task;      /* the pool */
    uint8_t task_num;
    plt_list_t task_queue_free;
    plt_list_t task_queue_adv;  /* waiting ADV tasks, oldest first */
    plt_list_t task_queue_adv1; /* waiting LPN_ADV and FN_ADV tasks, served first */
    plt_timer_t timer;
    bool timer_flag; /* an expiry is wanted: the callback posts only then */
    bool bg_scan;
    bool scan_modify; /* background parameters must be loaded again */
    uint16_t scan_interval;
    uint16_t scan_window;
    bool interwave_scan_modify; /* interwave parameters must be loaded again */
    uint16_t interwave_scan_interval;
    uint16_t interwave_scan_window;
    uint8_t adv_times; /* one-shot events per advertisement (0: one) */
    uint8_t adv_count; /* events done for the current advertisement */
    bool quit;
    gap_sched_state_t state;
    plt_list_t link_disc_cb_q; /* gap_sched_link_disc_cb_e_t */
} gap_sched_t;

extern gap_sched_t gap_scheduler;

/* ---- tasks ---- */

/* A zeroed task of type ADV (non-connectable) from the pool: the address of its
 * adv_data, or NULL when the pool is empty. */
void *gap_sched_task_get(void);
/* Gives a task back by its adv_data address. */
void gap_sched_task_free(void *pbuffer);
/* Submits a filled task (found from its buffer by the bearer). It starts at once when the
 * radio is free and nothing waits; otherwise it waits in its queue (FN_ADV and LPN_ADV
 * before ADV, each oldest first), also when submitted from a completion callback. */
void gap_sched_try(gap_sched_task_p ptask);
/* Ends the current listening early (the argument is not used). */
void gap_sched_quit(gap_sched_task_t *ptask);
/* Switches background scanning. */
void gap_sched_scan(bool on_off);
/* The state machine; called on every event. */
void gap_sched_run(gap_sched_run_type_t run_type);
/* Handler of MESH_GAP_SCHEDULER_TIMEOUT. */
void gap_sched_timer_timeout(void *ptimer);
/* Posts MESH_GAP_SCHEDULER_TASK_AVAILABLE to the mesh task. */
void gap_sched_task_available(void);

/* ---- host stack ---- */

/* Handler of MESH_BT_STATUS_UPDATE (device-state and connection-state changes). */
void gap_sched_handle_bt_status_msg(mesh_inner_msg_t *pmsg);
/* Every advertising report. */
void gap_sched_handle_adv_report(T_LE_SCAN_INFO *ple_scan_info);
/* The advertising parameters were accepted. */
void gap_sched_adv_params_set_done(void);
/* A one-shot advertising event ended. */
void gap_sched_adv_done(gap_sched_adv_end_type_t type);

/* ---- links ---- */

/* True while a connection exists or is being set up. */
bool gap_sched_link_check(void);
/* Registers a callback called with the link when the LE link is disconnected. */
bool gap_sched_disc_cb_reg(gap_sched_link_disc_cb_t pf);
void gap_sched_disc_cb_free(void);

/* ---- configuration ---- */

bool gap_sched_params_set(gap_sched_params_type_t param_type, void *pvalue, uint16_t len);
bool gap_sched_params_get(gap_sched_params_type_t param_type, void *pvalue, uint16_t len);
/* Pool size and GAP parameters; called by node configuration. */
void gap_sched_cfg(void);
/* Start: pool, timer, first run. A second start before gap_sched_deinit is refused
 * with an error log; a start without memory for the pool leaves nothing allocated. */
void gap_sched_init(void);
void gap_sched_deinit(void);

#ifdef __cplusplus
}
#endif

#endif /* GAP_SCHEDULER_H */
