/*
 * Mesh task: the queue behind mesh_inner_msg_send, the handler table of every message
 * type, and the start of the stack's work (mesh_run).
 */
#include <string.h>

#include "gap_scheduler.h"
#include "mesh_node.h"
#include "mesh_stack.h"
#include "mesh_stack_links.h"
#include "platform_diagnose.h"

#define MM_ID MM_COMMON

/* ---- the stack's handlers, one per message type ---- */

static void handle_bt_status(mesh_inner_msg_t *pmsg)
{
    gap_sched_handle_bt_status_msg(pmsg);
}

static void handle_gap_sched_timeout(mesh_inner_msg_t *pmsg)
{
    gap_sched_timer_timeout(pmsg->pbuf);
}

static void handle_iv_timeout(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
    iv_index_handle_timeout();
}

static void handle_beacon_timeout(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
    beacon_send();
}

static void handle_service_timeout(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
    mesh_service_adv_send();
}

static void handle_service_id_timeout(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
    mesh_service_identity_adv_rr();
}

static void handle_prov_timeout(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
    prov_handle_timeout();
}

static void handle_attn_timeout(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
    attn_timer_handle_timeout();
}

static void handle_pb_adv_timeout(mesh_inner_msg_t *pmsg)
{
    pb_adv_handle_timeout(pmsg->parm);
}

static void handle_trans_timeout(mesh_inner_msg_t *pmsg)
{
    trans_handle_timeout((uint8_t)pmsg->sub_type, pmsg->pbuf);
}

static void handle_hb_pub_timeout(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
    hb_handle_pub_timeout();
}

static void handle_fn_timeout(mesh_inner_msg_t *pmsg)
{
    fn_handle_timeout(pmsg->pbuf);
}

static void handle_lpn_timeout(mesh_inner_msg_t *pmsg)
{
    lpn_handle_timeout(pmsg->pbuf);
}

static void handle_hb_sub_timeout(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
    hb_handle_sub_timeout();
}

static void handle_prov_srv_tx_done(mesh_inner_msg_t *pmsg)
{
    (void)pmsg;
    prov_service_handle_tx_done();
}

static void handle_model_pub_timeout(mesh_inner_msg_t *pmsg)
{
    /* The parameter is the publication timer's identifier, which names the model; a
     * model torn down while its tick was queued is no longer found. */
    mesh_model_t *pmodel = mesh_model_get_by_pub_timer_id(pmsg->parm);
    if (pmodel != NULL)
    {
        mesh_model_handle_pub_timeout(pmodel);
    }
}

static void handle_proxy_sar_timeout(mesh_inner_msg_t *pmsg)
{
    proxy_ctx_handle_sar_timeout((uint8_t)pmsg->parm);
}

/*
 * The stack's table. Types that nothing in the stack posts have no handler: the
 * application message (the application's own), task availability (relays that find no
 * scheduler task are dropped rather than queued), delayed network
 * and relay sends (the scheduler's listening time before a task is the delay), the
 * deferred flash store and the data UART (posted by objects that install their own).
 */
static const mesh_inner_msg_handler_pf mesh_task_default_handlers[MESH_INNER_MSG_TYPE_NUM] = {
    NULL,                      /* MESH_APP_MSG */
    handle_bt_status,          /* MESH_BT_STATUS_UPDATE */
    handle_gap_sched_timeout,  /* MESH_GAP_SCHEDULER_TIMEOUT */
    handle_iv_timeout,         /* MESH_IV_TIMEOUT */
    handle_beacon_timeout,     /* MESH_BEACON_TIMEOUT */
    handle_service_timeout,    /* MESH_SERVICE_TIMEOUT */
    handle_service_id_timeout, /* MESH_SERVICE_ID_TIMEOUT */
    handle_prov_timeout,       /* MESH_PROVISIONING_TIMEOUT */
    handle_attn_timeout,       /* MESH_ATTN_TIMEOUT */
    handle_pb_adv_timeout,     /* MESH_PB_ADV_TIMEOUT */
    handle_trans_timeout,      /* MESH_TRANS_TRX_TIMEOUT */
    NULL,                      /* MESH_GAP_SCHEDULER_TASK_AVAILABLE */
    handle_hb_pub_timeout,     /* MESH_HB_PUB_TIMEOUT */
    handle_fn_timeout,         /* MESH_FN_TIMEOUT */
    handle_lpn_timeout,        /* MESH_LPN_TIMEOUT */
    handle_hb_sub_timeout,     /* MESH_HB_SUB_TIMEOUT */
    handle_prov_srv_tx_done,   /* MESH_PROV_SRV_PDU_TX_DONE */
    handle_proxy_sar_timeout,  /* MESH_PROXY_SAR_TIMEOUT */
    NULL,                      /* MESH_NET_TX_DELAY_TIMEOUT */
    handle_model_pub_timeout,  /* MESH_MODEL_PUB_TIMEOUT */
    NULL,                      /* MESH_RELAY_TIMEOUT */
    NULL,                      /* MESH_FLASH_STORE_TIMEOUT */
    NULL,                      /* MESH_DATA_UART_RX */
};

typedef struct
{
    plt_os_queue_handle_t queue;
    mesh_task_notify_pf pf_notify;
    mesh_inner_msg_handler_pf handlers[MESH_INNER_MSG_TYPE_NUM];
    bool handlers_set;
    bool running;
    mesh_task_stats_t stats;
} mesh_task_t;

static mesh_task_t mesh_task;

static void mesh_task_handlers_default(void)
{
    memcpy(mesh_task.handlers, mesh_task_default_handlers, sizeof(mesh_task.handlers));
    mesh_task.handlers_set = true;
}

bool mesh_task_init(void)
{
    if (!mesh_task.handlers_set)
    {
        mesh_task_handlers_default();
    }
    if (mesh_task.queue == NULL)
    {
        mesh_task.queue = plt_os_queue_create(MESH_INNER_MSG_NUM, sizeof(mesh_inner_msg_t));
        if (mesh_task.queue == NULL)
        {
            printe("mesh_task_init: fail to create the queue!");
            return false;
        }
    }
    return true;
}

void mesh_task_deinit(void)
{
    if (mesh_task.queue != NULL)
    {
        os_msg_queue_delete(mesh_task.queue);
    }
    memset(&mesh_task, 0, sizeof(mesh_task));
}

void mesh_task_forget_queue(void)
{
    mesh_task.queue = NULL;
}

plt_os_queue_handle_t mesh_task_queue_get(void)
{
    return mesh_task.queue;
}

void mesh_task_notify_set(mesh_task_notify_pf pf_notify)
{
    mesh_task.pf_notify = pf_notify;
}

bool mesh_inner_msg_send(mesh_inner_msg_t *pmsg)
{
    if (pmsg == NULL || mesh_task.queue == NULL || !plt_os_queue_send(mesh_task.queue, pmsg, 0))
    {
        mesh_task.stats.refused++;
        return false;
    }
    if (mesh_task.pf_notify != NULL)
    {
        mesh_task.pf_notify();
    }
    return true;
}

void mesh_inner_msg_dispatch(mesh_inner_msg_t *pmsg)
{
    if (!mesh_task.handlers_set)
    {
        mesh_task_handlers_default();
    }
    if (pmsg->type >= MESH_INNER_MSG_TYPE_NUM || mesh_task.handlers[pmsg->type] == NULL)
    {
        mesh_task.stats.unhandled++;
        printw("mesh_inner_msg_dispatch: no handler for message type %d", pmsg->type);
        return;
    }
    mesh_task.stats.handled[pmsg->type]++;
    mesh_task.handlers[pmsg->type](pmsg);
}

bool mesh_inner_msg_handle(void)
{
    mesh_inner_msg_t msg;
    if (mesh_task.queue == NULL || !plt_os_queue_receive(mesh_task.queue, &msg, 0))
    {
        return false;
    }
    mesh_inner_msg_dispatch(&msg);
    return true;
}

mesh_inner_msg_handler_pf mesh_inner_msg_handler_set(uint16_t type,
                                                     mesh_inner_msg_handler_pf pf_handler)
{
    if (type >= MESH_INNER_MSG_TYPE_NUM)
    {
        return NULL;
    }
    if (!mesh_task.handlers_set)
    {
        mesh_task_handlers_default();
    }
    mesh_inner_msg_handler_pf previous = mesh_task.handlers[type];
    mesh_task.handlers[type] = pf_handler != NULL ? pf_handler : mesh_task_default_handlers[type];
    return previous;
}

void mesh_task_stats_get(mesh_task_stats_t *pstats)
{
    *pstats = mesh_task.stats;
}

/* Called once by the GAP scheduler on the host stack's first device-state report. */
void mesh_run(void)
{
    mesh_task.stats.run++;
    if (mesh_task.running)
    {
        return;
    }
    mesh_task.running = true;
    trans_init();
    mesh_node_init();
    printi("mesh_run: mesh stack started, node state %d, unicast address 0x%04x",
           mesh_node.node_state, mesh_node.unicast_addr);
}

bool mesh_is_running(void)
{
    return mesh_task.running;
}

void mesh_stack_deinit(void)
{
    /* The transport may have been started outside mesh_run (tests, a firmware's own
     * start-up); releasing what is not held does nothing. */
    trans_deinit();
    mesh_task.running = false;
    hb_deinit();
    nmc_deinit();
}
