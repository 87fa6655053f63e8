/*
 * Sequence number and IV index of the mesh node: sequence numbers stored ahead in steps,
 * and the IV Update procedure (entering and leaving the in-progress state, adoption of
 * received IV indexes with recovery, test mode) on a ten-minute tick.
 */
#include <stddef.h>

#include "mesh_node.h"
#include "mesh_node_links.h"
#include "mesh_flash.h"
#include "mesh_inner_msg.h"
#include "mesh_network.h"
#include "mesh_rpl.h"
#include "platform_diagnose.h"
#include "platform_os.h"

#define MM_ID MM_COMMON

/* Period of the IV-index timer in milliseconds. */
#define MESH_IV_INDEX_TIMER_PERIOD_MS (MESH_IV_INDEX_TIMER_PERIOD * 1000u)
/* Ticks per hour, for the logs. */
#define MESH_IV_INDEX_TICKS_PER_HOUR  (3600u / MESH_IV_INDEX_TIMER_PERIOD)

/* ---- sequence number ---- */

uint32_t mesh_seq_use(void)
{
    uint32_t seq = mesh_node.seq;

    if (seq % MESH_SEQ_NUM_STEP == 0)
    {
        /* Store the point to resume from after a restart, one step ahead, so that no
         * number is handed out twice. Where a full step no longer fits, the last number
         * of the space is stored instead: resuming there is still ahead of every number
         * used before the restart. */
        uint32_t seq_stored = seq + MESH_SEQ_NUM_STEP;
        if (seq_stored > MESH_SEQ_NUM_MAX)
        {
            seq_stored = MESH_SEQ_NUM_MAX;
        }
        if (seq_stored != seq)
        {
            mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &seq_stored);
        }
    }

    if (mesh_node.seq >= mesh_node.seq_siv && !mesh_node.iv_update_flag)
    {
        /* Start an IV update on our own, ahead of running out of numbers. */
        iv_index_update(mesh_node.iv_index + 1, true);
    }

    if (mesh_node.seq < MESH_SEQ_NUM_MAX)
    {
        mesh_node.seq++;
    }
    else
    {
        /* The space is used up: return to normal, which clears the sequence number. */
        iv_index_update(mesh_node.iv_index, false);
    }
    return seq;
}

void mesh_seq_set(uint32_t seq)
{
    mesh_node.seq = seq & MESH_SEQ_NUM_MAX;
}

void mesh_seq_clear(void)
{
    mesh_node.seq = 0;
    mesh_flash_store(MESH_FLASH_PARAMS_SEQ, &mesh_node.seq);
}

/* ---- IV index ---- */

uint32_t iv_index_get(void)
{
    return mesh_node.iv_index;
}

void iv_index_set(uint32_t iv_index)
{
    mesh_node.iv_index = iv_index;
}

uint32_t iv_index_get_tx_value(void)
{
    return mesh_node.iv_index - mesh_node.iv_update_flag;
}

/* Number of single procedure steps from the current IV state to (iv_index, flag); a
 * state behind the current one wraps to a very large value. */
static uint32_t iv_index_distance(uint32_t iv_index, bool iv_update_flag)
{
    return 2u * (iv_index - mesh_node.iv_index) - (uint32_t)iv_update_flag +
           (uint32_t)mesh_node.iv_update_flag;
}

void iv_index_update(uint32_t iv_index, bool iv_update_flag)
{
    uint32_t old_iv_index = mesh_node.iv_index;
    uint32_t distance = iv_index_distance(iv_index, iv_update_flag);

    printi("iv_index_update: Change iv index %d->%d, flag %d->%d, pend %d, distance %d, timer "
           "count %dHours!",
           old_iv_index, iv_index, mesh_node.iv_update_flag, iv_update_flag, mesh_node.iv_pend_flag,
           distance, mesh_node.iv_timer_count / MESH_IV_INDEX_TICKS_PER_HOUR);

    if (iv_index > old_iv_index)
    {
        nmc_clear();
        rpl_clear();
        if (iv_index - old_iv_index >= 2)
        {
            /* Both generations of the replay list and the cache are out of date. */
            nmc_clear();
            rpl_clear();
        }
        mesh_node.iv_index = iv_index;
        mesh_flash_store(MESH_FLASH_PARAMS_IV_INDEX, NULL);
    }

    mesh_node.iv_timer_count = 0;
    mesh_node.iv_pend_flag = 0;
    /* Ticks count from the change itself: left running, the timer's next tick would
     * come up to ten minutes early and the 96 hours in the new state would be cut
     * short by as much. */
    if (mesh_node.iv_timer != NULL)
    {
        plt_timer_start(mesh_node.iv_timer, 0);
    }

    if (distance == 0)
    {
        return;
    }
    if (distance >= 2)
    {
        mesh_node.iv_update_flag = iv_update_flag;
        mesh_seq_clear();
    }
    else if (iv_update_flag)
    {
        /* Entering the in-progress state: the sequence number continues. */
        mesh_node.iv_update_flag = 1;
        mesh_flash_store(MESH_FLASH_PARAMS_IV_UPDATE_FLAG, NULL);
    }
    else
    {
        /* Returning to normal. */
        mesh_node.iv_update_flag = 0;
        mesh_seq_clear();
    }
    fn_handle_iv_index_update();
    beacon_snb_send_via_proxy();
}

uint32_t iv_index_update_try(uint32_t iv_index, bool iv_update_flag)
{
    uint32_t ret = MESH_IV_UPDATE_TRY_OK;
    bool logged = true;
    uint32_t distance = iv_index_distance(iv_index, iv_update_flag);
    bool back_to_normal = mesh_node.iv_update_flag && distance == 1;

    if (iv_index < mesh_node.iv_index)
    {
        ret = MESH_IV_UPDATE_TRY_INDEX_LOWER;
    }
    else if (iv_index == mesh_node.iv_index && iv_update_flag)
    {
        ret = MESH_IV_UPDATE_TRY_SAME_INDEX_FLAG_SET;
        logged = false;
    }
    else if (iv_index - mesh_node.iv_index > MESH_IV_INDEX_RECOVERY_MAX)
    {
        ret = MESH_IV_UPDATE_TRY_TOO_FAR;
    }
    else if (distance == 0)
    {
        ret = MESH_IV_UPDATE_TRY_NO_CHANGE;
        logged = false;
    }
    else if (!mesh_node.iv_test_flag && mesh_node.iv_timer_count < distance * MESH_IV_INDEX_96H)
    {
        /* Each step needs 96 hours in the state before it. */
        ret = MESH_IV_UPDATE_TRY_TOO_EARLY;
    }
    else if (back_to_normal && mesh_node.iv_pend_flag)
    {
        ret = MESH_IV_UPDATE_TRY_PENDING;
    }
    else if (back_to_normal && trans_send_check())
    {
        /* The transport returns to normal when its segmented transmission ends. */
        mesh_node.iv_pend_flag = 1;
        ret = MESH_IV_UPDATE_TRY_SEG_BUSY;
    }

    if (ret == MESH_IV_UPDATE_TRY_OK)
    {
        iv_index_update(iv_index, iv_update_flag);
    }
    else if (logged)
    {
        printi("iv_index_update_try: Change iv index %d->%d, flag %d->%d, pend %d, test %d, timer "
               "count %dHours, ret = %d!",
               mesh_node.iv_index, iv_index, mesh_node.iv_update_flag, iv_update_flag,
               mesh_node.iv_pend_flag, mesh_node.iv_test_flag,
               mesh_node.iv_timer_count / MESH_IV_INDEX_TICKS_PER_HOUR, ret);
    }
    return ret;
}

void iv_index_transit_to_iv_update(void)
{
    if (!mesh_node.iv_update_flag)
    {
        iv_index_update(mesh_node.iv_index + 1, true);
    }
}

void iv_index_transit_to_normal(void)
{
    mesh_node.iv_timer_count = MESH_IV_INDEX_96H;
    iv_index_handle_timeout();
}

void iv_index_test_mode_set(bool test)
{
    mesh_node.iv_test_flag = test;
}

/* ---- timer ---- */

void iv_index_timer_start(void)
{
    mesh_node.iv_timer_count = MESH_IV_INDEX_48W;
    mesh_node.iv_pend_flag = 0;
    if (mesh_node.iv_timer == NULL)
    {
        mesh_node.iv_timer = plt_timer_create("iv", MESH_IV_INDEX_TIMER_PERIOD_MS, true,
                                              MESH_IV_INDEX_TIMER_ID, iv_index_timeout_cb);
        if (mesh_node.iv_timer == NULL)
        {
            printe("iv_index_timer_start: fail to create timer!");
            return;
        }
    }
    plt_timer_start(mesh_node.iv_timer, 0);
}

void iv_index_timer_stop(void)
{
    if (mesh_node.iv_timer != NULL)
    {
        plt_timer_delete(mesh_node.iv_timer, 0);
        mesh_node.iv_timer = NULL;
    }
}

void iv_index_timeout_cb(plt_timer_t ptimer)
{
    (void)ptimer;
    mesh_inner_msg_t msg;
    msg.type = MESH_IV_TIMEOUT;
    msg.sub_type = 0;
    msg.pbuf = NULL;
    msg.parm = 0;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("iv_index_timeout_cb: fail, send message failed!");
    }
}

void iv_index_handle_timeout(void)
{
    mesh_node.iv_timer_count++;
    if (!mesh_node.iv_update_flag || mesh_node.iv_timer_count < MESH_IV_INDEX_96H)
    {
        return;
    }
    if (mesh_node.iv_timer_count < MESH_IV_INDEX_144H && trans_send_check())
    {
        printi("iv_index_handle_timeout: iv index 0x%08x, back to normal state pend",
               mesh_node.iv_index);
        mesh_node.iv_pend_flag = 1;
        return;
    }
    printi("iv_index_handle_timeout: iv index 0x%08x, back to normal state", mesh_node.iv_index);
    iv_index_update(mesh_node.iv_index, false);
}
