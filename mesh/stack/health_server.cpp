/* Health Server (see health_server.h). */
#include <string.h>

#include "health_server.h"
#include "platform_diagnose.h"

#define MM_ID MM_MODEL

/* Health Current / Fault Status: TestID, CompanyID, then the faults. */
#define HEALTH_STATUS_MAX (3u + 3u + HEALTH_FAULT_MAX)

static bool health_array_has(const uint8_t *parray, uint8_t num, uint8_t fault)
{
    for (uint8_t i = 0; i < num; i++)
    {
        if (parray[i] == fault)
        {
            return true;
        }
    }
    return false;
}

bool health_server_reg(uint8_t element_index, health_server_t *pserver, uint16_t company_id,
                       health_server_test_pf pf_test)
{
    if (pserver == NULL)
    {
        return false;
    }
    memset(pserver, 0, sizeof(*pserver));
    pserver->model.model_id = MESH_MODEL_HEALTH_SERVER;
    pserver->model.model_receive = health_server_receive;
    pserver->model.model_pub_cb = health_server_pub;
    pserver->company_id = company_id;
    pserver->pf_test = pf_test;
    return mesh_model_reg(element_index, &pserver->model);
}

bool health_server_fault_raise(health_server_t *pserver, uint8_t fault)
{
    if (fault == HEALTH_FAULT_NONE)
    {
        return false;
    }
    bool cur = health_array_has(pserver->cur_faults, pserver->cur_num, fault);
    bool reg = health_array_has(pserver->reg_faults, pserver->reg_num, fault);
    if ((!cur && pserver->cur_num >= HEALTH_FAULT_MAX) ||
        (!reg && pserver->reg_num >= HEALTH_FAULT_MAX))
    {
        return false;
    }
    if (!cur)
    {
        pserver->cur_faults[pserver->cur_num++] = fault;
    }
    if (!reg)
    {
        pserver->reg_faults[pserver->reg_num++] = fault;
    }
    return true;
}

void health_server_fault_clear(health_server_t *pserver, uint8_t fault)
{
    for (uint8_t i = 0; i < pserver->cur_num; i++)
    {
        if (pserver->cur_faults[i] == fault)
        {
            memmove(&pserver->cur_faults[i], &pserver->cur_faults[i + 1],
                    (size_t)(pserver->cur_num - i - 1));
            pserver->cur_num--;
            return;
        }
    }
}

/* Builds a Health Current or Fault Status into buf; returns its length. */
static uint16_t health_status_build(const health_server_t *pserver, uint32_t opcode, bool current,
                                    uint8_t *buf)
{
    uint16_t n = cfg_put_opcode(buf, opcode);
    buf[n++] = pserver->test_id;
    cfg_put_le16(buf + n, pserver->company_id);
    n = (uint16_t)(n + 2);
    const uint8_t *faults = current ? pserver->cur_faults : pserver->reg_faults;
    uint8_t num = current ? pserver->cur_num : pserver->reg_num;
    memcpy(buf + n, faults, num);
    return (uint16_t)(n + num);
}

static void health_reply(const health_server_t *pserver, const mesh_msg_t *prx, const uint8_t *buf,
                         uint16_t len)
{
    /* Answered with the application key the request came with; TTL 0 for TTL 0. */
    uint8_t ttl = prx->ttl == 0 ? 0 : ACCESS_TTL_DEFAULT;
    mesh_msg_send_cause_t cause =
        access_send(&pserver->model, prx->src, prx->app_key_index, ttl, buf, len);
    if (cause != MESH_MSG_SEND_CAUSE_SUCCESS)
    {
        printw("health_server: answer to 0x%04x not sent, cause %d", prx->src, cause);
    }
}

static void health_fault_status(const health_server_t *pserver, const mesh_msg_t *prx)
{
    uint8_t buf[HEALTH_STATUS_MAX];
    health_reply(pserver, prx, buf,
                 health_status_build(pserver, HEALTH_OP_FAULT_STATUS, false, buf));
}

static void health_one_octet_status(const health_server_t *pserver, const mesh_msg_t *prx,
                                    uint32_t opcode, uint8_t value)
{
    uint8_t buf[3];
    uint8_t n = cfg_put_opcode(buf, opcode);
    buf[n] = value;
    health_reply(pserver, prx, buf, (uint16_t)(n + 1));
}

bool health_server_receive(mesh_msg_p pmesh_msg)
{
    health_server_t *pserver = (health_server_t *)pmesh_msg->pmodel_info;
    if (pserver == NULL || pserver->model.model_id != MESH_MODEL_HEALTH_SERVER || !pmesh_msg->akf)
    {
        return false;
    }
    const uint8_t *pdata = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    uint32_t opcode = 0;
    uint8_t op_len = access_opcode_parse(pdata, pmesh_msg->msg_len, &opcode);
    if (op_len == 0)
    {
        return false;
    }
    const uint8_t *p = pdata + op_len;
    uint16_t n = (uint16_t)(pmesh_msg->msg_len - op_len);
    switch (opcode)
    {
    case HEALTH_OP_FAULT_GET:
        /* Faults of another company are not this server's to report. */
        if (n == 2 && cfg_get_le16(p) == pserver->company_id)
        {
            health_fault_status(pserver, pmesh_msg);
        }
        break;
    case HEALTH_OP_FAULT_CLEAR:
    case HEALTH_OP_FAULT_CLEAR_UNACK:
        if (n == 2 && cfg_get_le16(p) == pserver->company_id)
        {
            pserver->reg_num = 0;
            memset(pserver->reg_faults, 0, sizeof(pserver->reg_faults));
            if (opcode == HEALTH_OP_FAULT_CLEAR)
            {
                health_fault_status(pserver, pmesh_msg);
            }
        }
        break;
    case HEALTH_OP_FAULT_TEST:
    case HEALTH_OP_FAULT_TEST_UNACK:
        if (n == 3 && cfg_get_le16(p + 1) == pserver->company_id && pserver->pf_test != NULL &&
            pserver->pf_test(pserver, p[0]))
        {
            pserver->test_id = p[0];
            if (opcode == HEALTH_OP_FAULT_TEST)
            {
                health_fault_status(pserver, pmesh_msg);
            }
        }
        break;
    case HEALTH_OP_PERIOD_GET:
        if (n == 0)
        {
            health_one_octet_status(pserver, pmesh_msg, HEALTH_OP_PERIOD_STATUS,
                                    pserver->fast_period_divisor);
        }
        break;
    case HEALTH_OP_PERIOD_SET:
    case HEALTH_OP_PERIOD_SET_UNACK:
        if (n == 1 && p[0] <= HEALTH_FAST_PERIOD_DIVISOR_MAX)
        {
            pserver->fast_period_divisor = p[0];
            if (opcode == HEALTH_OP_PERIOD_SET)
            {
                health_one_octet_status(pserver, pmesh_msg, HEALTH_OP_PERIOD_STATUS, p[0]);
            }
        }
        break;
    case HEALTH_OP_ATTN_GET:
        if (n == 0)
        {
            health_one_octet_status(pserver, pmesh_msg, HEALTH_OP_ATTN_STATUS,
                                    attn_timer_get(pserver->model.element_index));
        }
        break;
    case HEALTH_OP_ATTN_SET:
    case HEALTH_OP_ATTN_SET_UNACK:
        if (n == 1)
        {
            if (p[0] != 0)
            {
                attn_timer_start(pserver->model.element_index, p[0]);
            }
            else if (pserver->model.pelement != NULL)
            {
                /* Attention off at once; the attention tick stops its timer. */
                pserver->model.pelement->attn_timer = 0;
                if (mesh_node.attn_cb != NULL)
                {
                    mesh_node.attn_cb(pserver->model.element_index, 0);
                }
            }
            if (opcode == HEALTH_OP_ATTN_SET)
            {
                health_one_octet_status(pserver, pmesh_msg, HEALTH_OP_ATTN_STATUS,
                                        attn_timer_get(pserver->model.element_index));
            }
        }
        break;
    default:
        return false;
    }
    return true;
}

int32_t health_server_pub(mesh_model_info_t *pmodel_info, bool retrans)
{
    (void)retrans;
    health_server_t *pserver = (health_server_t *)pmodel_info;
    uint8_t buf[HEALTH_STATUS_MAX];
    uint16_t len = health_status_build(pserver, HEALTH_OP_CURRENT_STATUS, true, buf);
    access_publish(pmodel_info, buf, len);
    if (pserver->cur_num == 0 || pserver->fast_period_divisor == 0 || pmodel_info->pmodel == NULL)
    {
        return 0;
    }
    uint32_t period =
        mesh_model_pub_period_get(pmodel_info->pmodel) >> pserver->fast_period_divisor;
    /* The fast period cannot be shorter than one transmission interval. */
    return period < 100u ? 100 : (int32_t)period;
}
