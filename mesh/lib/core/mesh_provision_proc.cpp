/*
 * Provisioning core: the procedure's resources (scratch and timer), the procedure
 * timeout and the loss of a PB-GATT provisioning link.
 */
#include <string.h>

#include "mesh_bearer.h"
#include "mesh_inner_msg.h"
#include "mesh_node.h"
#include "mesh_provision.h"
#include "platform_diagnose.h"
#include "platform_os.h"
#include "provision_adv.h"

#define MM_ID MM_PROV

bool prov_allocate(void)
{
    if (prov_ctx.pctx_tmp == NULL)
    {
        prov_ctx.pctx_tmp = (prov_ctx_tmp_t *)plt_zalloc(sizeof(prov_ctx_tmp_t), RAM_TYPE_DATA_ON);
    }
    if (prov_ctx.pctx_tmp == NULL)
    {
        printe("prov_allocate: failed to allocate memory!");
    }
    else
    {
        prov_ecc_key_gen();
    }

    if (prov_ctx.timer == NULL)
    {
        prov_ctx.timer = plt_timer_create("prov", MESH_PROV_TIMEOUT_PERIOD, false,
                                          MESH_PROV_TIMER_ID, prov_timeout_cb);
        if (prov_ctx.timer == NULL)
        {
            printe("prov_allocate: fail to create timer");
        }
    }
    return prov_ctx.pctx_tmp != NULL && prov_ctx.timer != NULL;
}

void prov_free(void)
{
    if (prov_ctx.pctx_tmp != NULL)
    {
        /* Keys and secrets do not outlive the procedure in the heap. */
        volatile uint8_t *p = (volatile uint8_t *)prov_ctx.pctx_tmp;
        for (uint32_t i = 0; i < sizeof(prov_ctx_tmp_t); i++)
        {
            p[i] = 0;
        }
        plt_free(prov_ctx.pctx_tmp, RAM_TYPE_DATA_ON);
        prov_ctx.pctx_tmp = NULL;
    }
    if (prov_ctx.timer != NULL)
    {
        plt_timer_delete(prov_ctx.timer, 0);
        prov_ctx.timer = NULL;
    }
    prov_ctx.fsm = 0;
}

void prov_timer_restart(void)
{
    if (prov_ctx.timer != NULL)
    {
        plt_timer_change_period(prov_ctx.timer, MESH_PROV_TIMEOUT_PERIOD, 0);
    }
}

void prov_timer_stop(void)
{
    if (prov_ctx.timer != NULL)
    {
        plt_timer_stop(prov_ctx.timer, 0);
    }
}

void prov_timeout_cb(plt_timer_t timer)
{
    (void)timer;
    mesh_inner_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = MESH_PROVISIONING_TIMEOUT;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("prov_timeout_cb: send message failed!");
    }
}

/* Ends the running procedure: a fresh key pair for the next one while unprovisioned,
 * back to idle, the failure reported. */
static void prov_fail(uint8_t fail_type, uint8_t detail)
{
    if (mesh_node.node_state == UNPROV_DEVICE)
    {
        prov_ecc_key_gen();
    }
    prov_ctx.fsm = 0;
    if (prov_ctx.pf_prov_cb != NULL)
    {
        prov_cb_data_t data;
        memset(&data, 0, sizeof(data));
        data.prov_fail.fail_type = fail_type;
        data.prov_fail.bearer_type = detail;
        prov_ctx.pf_prov_cb(PROV_CB_TYPE_FAIL, data);
    }
}

void prov_handle_timeout(void)
{
    /* A timer started again after it posted this message has made it stale. */
    if (prov_ctx.timer != NULL && plt_timer_is_active(prov_ctx.timer))
    {
        printw("prov_handle_timeout: timer restarted, timeout ignored");
        return;
    }
    if (prov_ctx.fsm != 0)
    {
        prov_fail(PROV_CB_FAIL_TYPE_PROCEDURE_TIMEOUT, 0);
    }
    prov_disconnect(PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
}

void prov_handle_disconnect(void)
{
    if (pb_adv_link_check())
    {
        return;
    }
    prov_timer_stop();
    if (prov_ctx.fsm != 0)
    {
        prov_fail(PROV_CB_FAIL_TYPE_BEARER_LOSS, BEARER_TYPE_GATT);
    }
}
