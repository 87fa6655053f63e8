/* Health Client (see health_client.h). */
#include <string.h>

#include "health_client.h"
#include "platform_diagnose.h"

#define MM_ID MM_MODEL

typedef struct
{
    mesh_model_info_t model;
    health_client_cb_pf pf_cb;
    uint16_t app_key_index;
} health_client_t;

static health_client_t health_cli;

bool health_client_reg(uint8_t element_index)
{
    if (mesh_model_info_get_by_model_id(element_index, MESH_MODEL_HEALTH_CLIENT) ==
        &health_cli.model)
    {
        return true;
    }
    memset(&health_cli.model, 0, sizeof(health_cli.model));
    health_cli.model.model_id = MESH_MODEL_HEALTH_CLIENT;
    health_cli.model.model_receive = health_client_receive;
    return mesh_model_reg(element_index, &health_cli.model);
}

mesh_model_info_t *health_client_info(void)
{
    return &health_cli.model;
}

void health_client_cb_set(health_client_cb_pf pf_cb)
{
    health_cli.pf_cb = pf_cb;
}

void health_client_app_key_set(uint16_t app_key_index)
{
    health_cli.app_key_index = app_key_index;
}

bool health_client_parse(uint16_t src, const uint8_t *pdata, uint16_t len,
                         health_client_status_t *pstatus)
{
    uint32_t opcode = 0;
    uint8_t op_len = access_opcode_parse(pdata, len, &opcode);
    if (op_len == 0)
    {
        return false;
    }
    const uint8_t *p = pdata + op_len;
    uint16_t n = (uint16_t)(len - op_len);
    health_client_status_t s;
    memset(&s, 0, sizeof(s));
    s.src = src;
    s.opcode = opcode;
    switch (opcode)
    {
    case HEALTH_OP_CURRENT_STATUS:
    case HEALTH_OP_FAULT_STATUS:
        if (n < 3 || n - 3 > 0xFF)
        {
            return false;
        }
        s.test_id = p[0];
        s.company_id = cfg_get_le16(p + 1);
        s.pfaults = p + 3;
        s.fault_num = (uint8_t)(n - 3);
        break;
    case HEALTH_OP_PERIOD_STATUS:
    case HEALTH_OP_ATTN_STATUS:
        if (n != 1)
        {
            return false;
        }
        s.value = p[0];
        break;
    default:
        return false;
    }
    *pstatus = s;
    return true;
}

bool health_client_receive(mesh_msg_p pmesh_msg)
{
    health_client_status_t status;
    if (!health_client_parse(pmesh_msg->src, pmesh_msg->pbuffer + pmesh_msg->msg_offset,
                             pmesh_msg->msg_len, &status))
    {
        return false;
    }
    if (health_cli.pf_cb != NULL)
    {
        health_cli.pf_cb(&status);
    }
    return true;
}

static mesh_msg_send_cause_t health_send(uint16_t dst, uint32_t opcode, const uint8_t *params,
                                         uint8_t len)
{
    uint8_t buf[8];
    uint8_t n = cfg_put_opcode(buf, opcode);
    if (len > 0)
    {
        memcpy(buf + n, params, len);
    }
    return access_send(&health_cli.model, dst, health_cli.app_key_index, ACCESS_TTL_DEFAULT, buf,
                       (uint16_t)(n + len));
}

mesh_msg_send_cause_t health_fault_get(uint16_t dst, uint16_t company_id)
{
    uint8_t v[2];
    cfg_put_le16(v, company_id);
    return health_send(dst, HEALTH_OP_FAULT_GET, v, 2);
}

mesh_msg_send_cause_t health_fault_clear(uint16_t dst, uint16_t company_id, bool ack)
{
    uint8_t v[2];
    cfg_put_le16(v, company_id);
    return health_send(dst, ack ? HEALTH_OP_FAULT_CLEAR : HEALTH_OP_FAULT_CLEAR_UNACK, v, 2);
}

mesh_msg_send_cause_t health_fault_test(uint16_t dst, uint8_t test_id, uint16_t company_id,
                                        bool ack)
{
    uint8_t v[3] = {test_id, 0, 0};
    cfg_put_le16(v + 1, company_id);
    return health_send(dst, ack ? HEALTH_OP_FAULT_TEST : HEALTH_OP_FAULT_TEST_UNACK, v, 3);
}

mesh_msg_send_cause_t health_period_get(uint16_t dst)
{
    return health_send(dst, HEALTH_OP_PERIOD_GET, NULL, 0);
}

mesh_msg_send_cause_t health_period_set(uint16_t dst, uint8_t fast_period_divisor, bool ack)
{
    if (fast_period_divisor > 15)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    return health_send(dst, ack ? HEALTH_OP_PERIOD_SET : HEALTH_OP_PERIOD_SET_UNACK,
                       &fast_period_divisor, 1);
}

mesh_msg_send_cause_t health_attn_get(uint16_t dst)
{
    return health_send(dst, HEALTH_OP_ATTN_GET, NULL, 0);
}

mesh_msg_send_cause_t health_attn_set(uint16_t dst, uint8_t attention, bool ack)
{
    return health_send(dst, ack ? HEALTH_OP_ATTN_SET : HEALTH_OP_ATTN_SET_UNACK, &attention, 1);
}
