/*
 * Access layer: opcodes, delivery of decrypted access messages to the models whose
 * element address, subscription or fixed group matches the destination and that are
 * bound to the key the message came with, and the send calls of models (their own
 * messages and publication), which build the message record for the lower transport.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_stack.h"
#include "mesh_stack_links.h"
#include "platform_diagnose.h"
#include "platform_misc.h"

#define MM_ID MM_ACCESS

/* SIG models that take the device key. */
#define ACCESS_MODEL_CFG_CLIENT MESH_MODEL_TRANSFORM(0x0001)

static access_stats_t access_stats;

uint8_t access_opcode_parse(const uint8_t *pdata, uint16_t len, uint32_t *popcode)
{
    if (pdata == NULL || len == 0)
    {
        return 0;
    }
    uint8_t first = pdata[0];
    uint8_t opcode_len;
    if ((first & 0x80u) == 0)
    {
        /* 0x7F is reserved for future use. */
        if (first == 0x7Fu)
        {
            return 0;
        }
        opcode_len = 1;
    }
    else if ((first & 0xC0u) == 0x80u)
    {
        opcode_len = 2;
    }
    else
    {
        opcode_len = 3;
    }
    if (len < opcode_len)
    {
        return 0;
    }
    uint32_t opcode = 0;
    for (uint8_t i = 0; i < opcode_len; i++)
    {
        opcode = (opcode << 8) | pdata[i];
    }
    if (popcode != NULL)
    {
        *popcode = opcode;
    }
    return opcode_len;
}

uint8_t access_opcode_len(uint32_t opcode)
{
    if (opcode <= 0x7Eu)
    {
        return 1;
    }
    if (opcode >= 0x8000u && opcode <= 0xBFFFu)
    {
        return 2;
    }
    if (opcode >= 0xC00000u && opcode <= 0xFFFFFFu)
    {
        return 3;
    }
    return 0;
}

/* Configuration models take the device key only, every other model application keys
 * bound to it (configuration models too when the node lets them use application
 * keys). */
static bool access_key_allowed(const mesh_model_t *pmodel, const mesh_msg_t *pmsg)
{
    uint32_t model_id = pmodel->pmodel_info->model_id;
    bool cfg_model = model_id == MESH_MODEL_CFG_SERVER || model_id == ACCESS_MODEL_CFG_CLIENT;
    if (!pmsg->akf)
    {
        return cfg_model;
    }
    if (cfg_model && !mesh_node.features.cfg_model_use_app_key)
    {
        return false;
    }
    return pmsg->app_key_index < mesh_node.app_key_num && pmodel->app_key_binding != NULL &&
           plt_bit_pool_get(pmodel->app_key_binding, pmsg->app_key_index);
}

/* Whether the destination names this model: its element's address, a fixed group it
 * answers to, or its subscription list (a virtual destination in index form compares
 * with the stored index form). */
static bool access_dst_match(mesh_element_t *pelement, mesh_model_t *pmodel, uint16_t dst)
{
    switch (mesh_addr_type_classify(dst))
    {
    case MESH_ADDR_TYPE_UNICAST:
        return (uint32_t)dst == (uint32_t)mesh_node.unicast_addr + pelement->element_index;
    case MESH_ADDR_TYPE_VIRTUAL:
        return mesh_model_sub_check_internal(pmodel, dst);
    case MESH_ADDR_TYPE_GROUP:
        if (dst >= MESH_GROUP_ADDR_ALL_PROXY)
        {
            return fixed_group_addr_check_by_model(dst, pmodel->pmodel_info);
        }
        return mesh_model_sub_check(pmodel, dst);
    default:
        return false;
    }
}

void access_dispatch(mesh_msg_p pmesh_msg)
{
    access_stats.dispatched++;
    uint32_t opcode = 0;
    const uint8_t *pdata = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    if (access_opcode_parse(pdata, pmesh_msg->msg_len, &opcode) == 0)
    {
        access_stats.bad_opcode++;
        printw("access_dispatch: fail, invalid opcode from 0x%04x, len %d", pmesh_msg->src,
               pmesh_msg->msg_len);
        return;
    }
    pmesh_msg->access_opcode = opcode;
    uint32_t eligible = 0;
    bool consumed = false;
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            if (!access_dst_match(pelement, pmodel, pmesh_msg->dst))
            {
                continue;
            }
            if (!access_key_allowed(pmodel, pmesh_msg))
            {
                access_stats.unbound++;
                continue;
            }
            eligible++;
            if (pmodel->pmodel_info->model_receive == NULL)
            {
                continue;
            }
            pmesh_msg->pmodel_info = pmodel->pmodel_info;
            access_stats.delivered++;
            if (pmodel->pmodel_info->model_receive(pmesh_msg))
            {
                access_stats.consumed++;
                consumed = true;
            }
        }
    }
    if (eligible == 0)
    {
        access_stats.no_model++;
    }
    printt("access_dispatch: opcode 0x%06x from 0x%04x to 0x%04x, %d models, consumed %d", opcode,
           pmesh_msg->src, pmesh_msg->dst, eligible, consumed);
}

/* ---- sending ---- */

static mesh_msg_send_cause_t access_send_msg(const mesh_model_info_t *pmodel_info, uint16_t dst,
                                             bool akf, uint16_t key_index, uint8_t ttl,
                                             bool frnd_flag, const uint8_t *pdata, uint16_t len)
{
    uint32_t opcode = 0;
    if (pmodel_info == NULL || pmodel_info->pmodel == NULL || pmodel_info->pelement == NULL)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_MODEL;
    }
    if (mesh_node.node_state != PROV_NODE || mesh_node.unicast_addr == MESH_UNASSIGNED_ADDR)
    {
        return MESH_MSG_SEND_CAUSE_NODE_UNPROVISIONED;
    }
    if (len > ACCESS_PAYLOAD_MAX_SIZE)
    {
        return MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED;
    }
    if (access_opcode_parse(pdata, len, &opcode) == 0)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_OPCODE;
    }
    if (dst == MESH_UNASSIGNED_ADDR)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_DST;
    }
    if (MESH_SUB_ADDR_IS_VIRTUAL(dst) &&
        (MESH_SUB_ADDR_VIR_INDEX(dst) >= mesh_node.vir_addr_num ||
         mesh_node.vir_addr_list[MESH_SUB_ADDR_VIR_INDEX(dst)].vir_addr == 0))
    {
        return MESH_MSG_SEND_CAUSE_INVALID_VIR_ADDR;
    }
    if (ttl != ACCESS_TTL_DEFAULT && (ttl == 1 || ttl > 0x7Fu))
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    if (akf)
    {
        if (key_index >= mesh_node.app_key_num)
        {
            return MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_INDEX;
        }
        if (mesh_node.app_key_list[key_index].key_state == MESH_KEY_STATE_INVALID)
        {
            return MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_STATE;
        }
        if (!plt_bit_pool_get(pmodel_info->pmodel->app_key_binding, key_index))
        {
            return MESH_MSG_SEND_CAUSE_APP_KEY_NOT_BOUND_TO_MODEL;
        }
    }
    else if (key_index >= mesh_node.net_key_num ||
             mesh_node.net_key_list[key_index].key_state == MESH_KEY_STATE_INVALID)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_INDEX;
    }

    /* The transport encrypts in place: the payload goes to a buffer of the stack. */
    uint8_t *pbuffer = (uint8_t *)plt_malloc(len, RAM_TYPE_DATA_ON);
    if (pbuffer == NULL)
    {
        return MESH_MSG_SEND_CAUSE_NO_MEMORY;
    }
    memcpy(pbuffer, pdata, len);
    mesh_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    mesh_msg_cfg(&msg);
    msg.pmodel_info = (mesh_model_info_t *)pmodel_info;
    msg.pbuffer = pbuffer;
    msg.msg_offset = 0;
    msg.msg_len = len;
    msg.access_opcode = opcode;
    msg.src = (uint16_t)(mesh_node.unicast_addr + pmodel_info->element_index);
    msg.dst = dst;
    msg.seq = mesh_node.seq;
    msg.iv_index = iv_index_get_tx_value();
    msg.ttl = ttl == ACCESS_TTL_DEFAULT ? mesh_node.ttl : ttl;
    msg.ctl = 0;
    msg.akf = akf;
    msg.frnd_flag = frnd_flag;
    if (akf)
    {
        msg.app_key_index = key_index;
    }
    else
    {
        msg.net_key_index = key_index;
    }
    mesh_msg_send_cause_t cause = trans_send(&msg);
    plt_free(pbuffer, RAM_TYPE_DATA_ON);
    printt("access_send: opcode 0x%06x from 0x%04x to 0x%04x, cause %d", opcode,
           mesh_node.unicast_addr + pmodel_info->element_index, dst, cause);
    return cause;
}

mesh_msg_send_cause_t access_send(const mesh_model_info_t *pmodel_info, uint16_t dst,
                                  uint16_t app_key_index, uint8_t ttl, const uint8_t *pdata,
                                  uint16_t len)
{
    return access_send_msg(pmodel_info, dst, true, app_key_index, ttl, false, pdata, len);
}

mesh_msg_send_cause_t access_send_dev_key(const mesh_model_info_t *pmodel_info, uint16_t dst,
                                          uint16_t net_key_index, uint8_t ttl, const uint8_t *pdata,
                                          uint16_t len)
{
    return access_send_msg(pmodel_info, dst, false, net_key_index, ttl, false, pdata, len);
}

mesh_msg_send_cause_t access_publish(const mesh_model_info_t *pmodel_info, const uint8_t *pdata,
                                     uint16_t len)
{
    if (!mesh_model_pub_check(pmodel_info))
    {
        return MESH_MSG_SEND_CAUSE_INVALID_DST;
    }
    const mesh_model_pub_params_t *ppub = &pmodel_info->pmodel->pub_params;
    /* The publication state names its key by global AppKey Index. */
    uint16_t app_key_index = app_key_index_from_global(ppub->pub_key_info.app_key_index);
    return access_send_msg(pmodel_info, ppub->pub_addr, true, app_key_index, ppub->pub_ttl,
                           ppub->pub_key_info.frnd_flag, pdata, len);
}

void access_stats_get(access_stats_t *pstats)
{
    *pstats = access_stats;
}

void access_stats_clear(void)
{
    memset(&access_stats, 0, sizeof(access_stats));
}
