/*
 * Composition Data page 0 of the mesh node and the attention timer of the Health
 * model.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_node_model.h"
#include "mesh_inner_msg.h"
#include "mesh_rpl.h"
#include "platform_diagnose.h"
#include "platform_os.h"

#define MM_ID MM_COMMON

/* ---- Composition Data page 0 ---- */

static uint8_t *put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

/* A two-bit feature that is disabled (0) or enabled (1) is supported. */
static uint16_t feature_supported(uint32_t feature)
{
    return feature < MESH_FEATURE_UNSUPPORTED ? 1u : 0u;
}

bool compo_data_page0_gen(const compo_data_page0_header_t *pcompo_data_page0_header)
{
    uint32_t len = MESH_COMPO_DATA_PAGE0_HEADER_SIZE;
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        len += 4;
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            len += MESH_IS_SIG_MODEL(pmodel->pmodel_info->model_id) ? 2u : 4u;
        }
    }

    /* A page built before is replaced. */
    if (mesh_node.compo_data[0] != NULL)
    {
        plt_free(mesh_node.compo_data[0], RAM_TYPE_DATA_ON);
        mesh_node.compo_data[0] = NULL;
    }
    mesh_node.compo_data_size[0] = (uint16_t)len;
    mesh_node.compo_data[0] = (uint8_t *)plt_malloc(len, RAM_TYPE_DATA_ON);
    if (mesh_node.compo_data[0] == NULL)
    {
        mesh_node.compo_data_size[0] = 0;
        printe("compo_data_page0_gen: failed to allocate memory for the composition data page 0!");
        return false;
    }

    uint8_t *p = mesh_node.compo_data[0];
    p = put_le16(p, pcompo_data_page0_header->company_id);
    p = put_le16(p, pcompo_data_page0_header->product_id);
    p = put_le16(p, pcompo_data_page0_header->version_id);
    p = put_le16(p, mesh_rpl.entry_num);
    uint16_t features = (uint16_t)(feature_supported(mesh_node.features.relay) |
                                   (feature_supported(mesh_node.features.proxy) << 1) |
                                   (feature_supported(mesh_node.features.fn) << 2) |
                                   (feature_supported(mesh_node.features.lpn) << 3));
    p = put_le16(p, features);

    if (mesh_model_get_by_model_id(mesh_element_get(0), MESH_MODEL_HEALTH_SERVER) == NULL)
    {
        printe("compo_data_page0_gen: health server model is mandatary for the primary element!");
        return false;
    }

    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        uint8_t num_s = 0;
        uint8_t num_v = 0;
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            if (MESH_IS_SIG_MODEL(pmodel->pmodel_info->model_id))
            {
                num_s++;
            }
            else
            {
                num_v++;
            }
        }
        p = put_le16(p, pelement->loc);
        *p++ = num_s;
        *p++ = num_v;
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            uint32_t model_id = pmodel->pmodel_info->model_id;
            if (MESH_IS_SIG_MODEL(model_id))
            {
                p = put_le16(p, (uint16_t)(model_id >> 16));
            }
        }
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            uint32_t model_id = pmodel->pmodel_info->model_id;
            if (!MESH_IS_SIG_MODEL(model_id))
            {
                p = put_le16(p, (uint16_t)model_id);         /* company id */
                p = put_le16(p, (uint16_t)(model_id >> 16)); /* vendor model id */
            }
        }
    }

    printt("compo_data_page0_gen: len = %d, value =", mesh_node.compo_data_size[0]);
    dprintt(mesh_node.compo_data[0], mesh_node.compo_data_size[0]);
    return true;
}

/* ---- attention ---- */

static uint32_t attn_interval_check(uint32_t interval_ms)
{
    return (interval_ms < MESH_ATTN_INTERVAL_MIN || interval_ms > MESH_ATTN_INTERVAL_MAX)
               ? MESH_ATTN_INTERVAL_MAX
               : interval_ms;
}

void attn_timer_set(uint32_t interval_ms, mesh_attn_cb_pf attn_cb)
{
    mesh_node.attn_interval = attn_interval_check(interval_ms);
    mesh_node.attn_cb = attn_cb;
}

void attn_timer_start(uint8_t element_index, uint8_t second)
{
    mesh_element_t *pelement = mesh_element_get(element_index);
    if (pelement == NULL || second == 0)
    {
        return;
    }
    pelement->attn_timer = (uint32_t)second * 1000u;
    if (mesh_node.attn_cb != NULL)
    {
        mesh_node.attn_cb(element_index, pelement->attn_timer);
    }
    if (mesh_node.attn_timer == NULL)
    {
        /* The tick that the timer runs with is also the one every tick subtracts, so
         * a tick never set (0) is corrected in the record too. */
        mesh_node.attn_interval = attn_interval_check(mesh_node.attn_interval);
        mesh_node.attn_timer = plt_timer_create("attn", mesh_node.attn_interval, true,
                                                MESH_ATTN_TIMER_ID, attn_timeout_cb);
        if (mesh_node.attn_timer != NULL)
        {
            plt_timer_start(mesh_node.attn_timer, 0);
        }
    }
}

uint8_t attn_timer_get(uint8_t element_index)
{
    mesh_element_t *pelement = mesh_element_get(element_index);
    if (pelement == NULL)
    {
        return 0;
    }
    return (uint8_t)((pelement->attn_timer + 999u) / 1000u);
}

void attn_timeout_cb(plt_timer_t ptimer)
{
    (void)ptimer;
    mesh_inner_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = MESH_ATTN_TIMEOUT;
    /* A tick that cannot be posted is dropped. */
    mesh_inner_msg_send(&msg);
}

void attn_timer_handle_timeout(void)
{
    bool running = false;
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        if (pelement->attn_timer == 0)
        {
            continue;
        }
        if (pelement->attn_timer > mesh_node.attn_interval)
        {
            pelement->attn_timer -= mesh_node.attn_interval;
            running = true;
        }
        else
        {
            pelement->attn_timer = 0;
        }
        if (mesh_node.attn_cb != NULL)
        {
            mesh_node.attn_cb(pelement->element_index, pelement->attn_timer);
        }
    }
    if (!running)
    {
        attn_timer_stop();
    }
}

void attn_timer_stop(void)
{
    if (mesh_node.attn_timer != NULL)
    {
        plt_timer_delete(mesh_node.attn_timer, 0);
        mesh_node.attn_timer = NULL;
    }
}
