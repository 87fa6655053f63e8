/* Configuration Client (see cfg_client.h): request encoding and status parsing. */
#include <string.h>

#include "cfg_client.h"
#include "platform_diagnose.h"

#define MM_ID MM_MODEL

/* Largest Configuration request: Model Publication Virtual Address Set of a vendor
 * model (2 + 2 + 16 + 5 + 4 octets after its 2-octet opcode). */
#define CFG_CLIENT_REQ_MAX  32u
/* Entries a received list can hand to the callback. */
#define CFG_CLIENT_LIST_MAX 190u

typedef struct
{
    mesh_model_info_t model;
    cfg_client_cb_pf pf_cb;
    uint16_t net_key_index;
    uint16_t list[CFG_CLIENT_LIST_MAX];
} cfg_client_t;

static cfg_client_t cfg_cli;

bool cfg_client_reg(uint8_t element_index)
{
    if (mesh_model_info_get_by_model_id(element_index, MESH_MODEL_CFG_CLIENT) == &cfg_cli.model)
    {
        return true;
    }
    memset(&cfg_cli.model, 0, sizeof(cfg_cli.model));
    cfg_cli.model.model_id = MESH_MODEL_CFG_CLIENT;
    cfg_cli.model.model_receive = cfg_client_receive;
    return mesh_model_reg(element_index, &cfg_cli.model);
}

mesh_model_info_t *cfg_client_info(void)
{
    return &cfg_cli.model;
}

void cfg_client_cb_set(cfg_client_cb_pf pf_cb)
{
    cfg_cli.pf_cb = pf_cb;
}

void cfg_client_net_key_set(uint16_t net_key_index)
{
    cfg_cli.net_key_index = net_key_index;
}

/* ======================================================================== parsing */

static bool cfg_parse_model_id(const uint8_t *p, uint16_t len, uint16_t fixed, uint32_t *pid)
{
    if (len == fixed + 2u)
    {
        *pid = cfg_get_model_id(p + fixed, 2);
        return true;
    }
    if (len == fixed + 4u)
    {
        *pid = cfg_get_model_id(p + fixed, 4);
        return true;
    }
    return false;
}

static bool cfg_parse_key_list(const uint8_t *p, uint16_t len, cfg_client_status_t *ps,
                               uint16_t *plist, uint16_t list_max)
{
    int num = cfg_get_key_list(p, len, plist, list_max);
    if (num < 0)
    {
        return false;
    }
    ps->plist = plist;
    ps->list_num = (uint16_t)num;
    return true;
}

bool cfg_client_parse(uint16_t src, const uint8_t *pdata, uint16_t len,
                      cfg_client_status_t *pstatus, uint16_t *plist, uint16_t list_max)
{
    uint32_t opcode = 0;
    uint8_t op_len = access_opcode_parse(pdata, len, &opcode);
    if (op_len == 0)
    {
        return false;
    }
    const uint8_t *p = pdata + op_len;
    uint16_t n = (uint16_t)(len - op_len);
    cfg_client_status_t s;
    memset(&s, 0, sizeof(s));
    s.src = src;
    s.opcode = opcode;
    bool ok = false;
    switch (opcode)
    {
    case CFG_OP_COMPO_DATA_STATUS:
        ok = n >= 1;
        if (ok)
        {
            s.value = p[0];
            s.pdata = p + 1;
            s.data_len = (uint16_t)(n - 1);
        }
        break;
    case CFG_OP_BEACON_STATUS:
    case CFG_OP_DEFAULT_TTL_STATUS:
    case CFG_OP_PROXY_STATUS:
    case CFG_OP_FRIEND_STATUS:
        ok = n == 1;
        if (ok)
        {
            s.value = p[0];
        }
        break;
    case CFG_OP_NET_TRANSMIT_STATUS:
        ok = n == 1;
        if (ok)
        {
            s.transmit = p[0];
        }
        break;
    case CFG_OP_RELAY_STATUS:
        ok = n == 2;
        if (ok)
        {
            s.value = p[0];
            s.transmit = p[1];
        }
        break;
    case CFG_OP_NET_KEY_STATUS:
        ok = n == 3;
        if (ok)
        {
            s.status = p[0];
            s.net_key_index = cfg_get_le16(p + 1);
        }
        break;
    case CFG_OP_NET_KEY_LIST:
        ok = cfg_parse_key_list(p, n, &s, plist, list_max);
        break;
    case CFG_OP_APP_KEY_STATUS:
        ok = n == 4;
        if (ok)
        {
            s.status = p[0];
            cfg_get_key_pair(p + 1, &s.net_key_index, &s.app_key_index);
        }
        break;
    case CFG_OP_APP_KEY_LIST:
        ok = n >= 3 && cfg_parse_key_list(p + 3, (uint16_t)(n - 3), &s, plist, list_max);
        if (ok)
        {
            s.status = p[0];
            s.net_key_index = cfg_get_le16(p + 1);
        }
        break;
    case CFG_OP_MODEL_PUB_STATUS:
        ok = cfg_parse_model_id(p, n, 10, &s.model_id);
        if (ok)
        {
            uint16_t key_field = cfg_get_le16(p + 5);
            s.status = p[0];
            s.element_addr = cfg_get_le16(p + 1);
            s.addr = cfg_get_le16(p + 3);
            s.pub.app_key_index = key_field & CFG_KEY_INDEX_MAX;
            s.pub.frnd_flag = (uint8_t)((key_field >> 12) & 1u);
            s.pub.ttl = p[7];
            s.pub.period = p[8];
            s.pub.retransmit = p[9];
        }
        break;
    case CFG_OP_MODEL_SUB_STATUS:
        ok = cfg_parse_model_id(p, n, 5, &s.model_id);
        if (ok)
        {
            s.status = p[0];
            s.element_addr = cfg_get_le16(p + 1);
            s.addr = cfg_get_le16(p + 3);
        }
        break;
    case CFG_OP_SIG_MODEL_SUB_LIST:
    case CFG_OP_VENDOR_MODEL_SUB_LIST:
    {
        uint16_t fixed = opcode == CFG_OP_SIG_MODEL_SUB_LIST ? 5 : 7;
        ok = n >= fixed && (n - fixed) % 2 == 0;
        if (ok)
        {
            s.status = p[0];
            s.element_addr = cfg_get_le16(p + 1);
            s.model_id = cfg_get_model_id(p + 3, (uint8_t)(fixed - 3));
            uint16_t num = (uint16_t)((n - fixed) / 2);
            s.list_num = num < list_max ? num : list_max;
            for (uint16_t i = 0; i < s.list_num; i++)
            {
                plist[i] = cfg_get_le16(p + fixed + 2 * i);
            }
            s.plist = plist;
        }
        break;
    }
    case CFG_OP_MODEL_APP_STATUS:
        ok = cfg_parse_model_id(p, n, 5, &s.model_id);
        if (ok)
        {
            s.status = p[0];
            s.element_addr = cfg_get_le16(p + 1);
            s.app_key_index = cfg_get_le16(p + 3);
        }
        break;
    case CFG_OP_SIG_MODEL_APP_LIST:
    case CFG_OP_VENDOR_MODEL_APP_LIST:
    {
        uint16_t fixed = opcode == CFG_OP_SIG_MODEL_APP_LIST ? 5 : 7;
        ok =
            n >= fixed && cfg_parse_key_list(p + fixed, (uint16_t)(n - fixed), &s, plist, list_max);
        if (ok)
        {
            s.status = p[0];
            s.element_addr = cfg_get_le16(p + 1);
            s.model_id = cfg_get_model_id(p + 3, (uint8_t)(fixed - 3));
        }
        break;
    }
    case CFG_OP_NODE_IDENTITY_STATUS:
    case CFG_OP_KEY_REFRESH_PHASE_STATUS:
        ok = n == 4;
        if (ok)
        {
            s.status = p[0];
            s.net_key_index = cfg_get_le16(p + 1);
            s.value = p[3];
        }
        break;
    case CFG_OP_HB_PUB_STATUS:
        ok = n == 10;
        if (ok)
        {
            s.status = p[0];
            s.hb_pub.dst = cfg_get_le16(p + 1);
            s.hb_pub.count_log = p[3];
            s.hb_pub.period_log = p[4];
            s.hb_pub.ttl = p[5];
            s.hb_pub.features = cfg_get_le16(p + 6);
            s.hb_pub.net_key_index = cfg_get_le16(p + 8);
        }
        break;
    case CFG_OP_HB_SUB_STATUS:
        ok = n == 9;
        if (ok)
        {
            s.status = p[0];
            s.hb_sub.src = cfg_get_le16(p + 1);
            s.hb_sub.dst = cfg_get_le16(p + 3);
            s.hb_sub.period_log = p[5];
            s.hb_sub.count_log = p[6];
            s.hb_sub.min_hops = p[7];
            s.hb_sub.max_hops = p[8];
        }
        break;
    case CFG_OP_LPN_POLL_TIMEOUT_STATUS:
        ok = n == 5;
        if (ok)
        {
            s.addr = cfg_get_le16(p);
            s.poll_timeout = cfg_get_le24(p + 2);
        }
        break;
    case CFG_OP_NODE_RESET_STATUS:
        ok = n == 0;
        break;
    default:
        break;
    }
    if (ok)
    {
        *pstatus = s;
    }
    return ok;
}

bool cfg_client_receive(mesh_msg_p pmesh_msg)
{
    cfg_client_status_t status;
    if (!cfg_client_parse(pmesh_msg->src, pmesh_msg->pbuffer + pmesh_msg->msg_offset,
                          pmesh_msg->msg_len, &status, cfg_cli.list, CFG_CLIENT_LIST_MAX))
    {
        return false;
    }
    printi("cfg_client: status 0x%04x from 0x%04x, code %d", status.opcode, status.src,
           status.status);
    if (cfg_cli.pf_cb != NULL)
    {
        cfg_cli.pf_cb(&status);
    }
    return true;
}

/* ======================================================================== requests */

static mesh_msg_send_cause_t cfg_send(uint16_t dst, const uint8_t *pdata, uint16_t len)
{
    return access_send_dev_key(&cfg_cli.model, dst, cfg_cli.net_key_index, ACCESS_TTL_DEFAULT,
                               pdata, len);
}

/* Opcode and up to three octet parameters. */
static mesh_msg_send_cause_t cfg_send_simple(uint16_t dst, uint32_t opcode, const uint8_t *params,
                                             uint8_t params_len)
{
    uint8_t buf[8];
    uint8_t n = cfg_put_opcode(buf, opcode);
    if (params_len > 0)
    {
        memcpy(buf + n, params, params_len);
    }
    return cfg_send(dst, buf, (uint16_t)(n + params_len));
}

static mesh_msg_send_cause_t cfg_send_u16(uint16_t dst, uint32_t opcode, uint16_t value)
{
    uint8_t v[2];
    cfg_put_le16(v, value);
    return cfg_send_simple(dst, opcode, v, 2);
}

mesh_msg_send_cause_t cfg_compo_data_get(uint16_t dst, uint8_t page)
{
    return cfg_send_simple(dst, CFG_OP_COMPO_DATA_GET, &page, 1);
}

mesh_msg_send_cause_t cfg_beacon_get(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_BEACON_GET, NULL, 0);
}

mesh_msg_send_cause_t cfg_beacon_set(uint16_t dst, uint8_t state)
{
    return cfg_send_simple(dst, CFG_OP_BEACON_SET, &state, 1);
}

mesh_msg_send_cause_t cfg_default_ttl_get(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_DEFAULT_TTL_GET, NULL, 0);
}

mesh_msg_send_cause_t cfg_default_ttl_set(uint16_t dst, uint8_t ttl)
{
    return cfg_send_simple(dst, CFG_OP_DEFAULT_TTL_SET, &ttl, 1);
}

mesh_msg_send_cause_t cfg_proxy_get(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_PROXY_GET, NULL, 0);
}

mesh_msg_send_cause_t cfg_proxy_set(uint16_t dst, uint8_t state)
{
    return cfg_send_simple(dst, CFG_OP_PROXY_SET, &state, 1);
}

mesh_msg_send_cause_t cfg_friend_get(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_FRIEND_GET, NULL, 0);
}

mesh_msg_send_cause_t cfg_friend_set(uint16_t dst, uint8_t state)
{
    return cfg_send_simple(dst, CFG_OP_FRIEND_SET, &state, 1);
}

mesh_msg_send_cause_t cfg_relay_get(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_RELAY_GET, NULL, 0);
}

mesh_msg_send_cause_t cfg_relay_set(uint16_t dst, uint8_t state, uint8_t retrans_count,
                                    uint8_t retrans_steps)
{
    if (retrans_count > 7 || retrans_steps > 31)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    uint8_t v[2] = {state, (uint8_t)(retrans_count | (retrans_steps << 3))};
    return cfg_send_simple(dst, CFG_OP_RELAY_SET, v, 2);
}

mesh_msg_send_cause_t cfg_net_transmit_get(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_NET_TRANSMIT_GET, NULL, 0);
}

mesh_msg_send_cause_t cfg_net_transmit_set(uint16_t dst, uint8_t count, uint8_t steps)
{
    if (count > 7 || steps > 31)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    uint8_t v = (uint8_t)(count | (steps << 3));
    return cfg_send_simple(dst, CFG_OP_NET_TRANSMIT_SET, &v, 1);
}

/* ---- keys ---- */

static mesh_msg_send_cause_t cfg_net_key_msg(uint16_t dst, uint32_t opcode, uint16_t net_key_index,
                                             const uint8_t *key)
{
    if (net_key_index > CFG_KEY_INDEX_MAX)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    uint8_t buf[CFG_CLIENT_REQ_MAX];
    uint8_t n = cfg_put_opcode(buf, opcode);
    cfg_put_le16(buf + n, net_key_index);
    n = (uint8_t)(n + 2);
    if (key != NULL)
    {
        memcpy(buf + n, key, MESH_KEY_SIZE);
        n = (uint8_t)(n + MESH_KEY_SIZE);
    }
    return cfg_send(dst, buf, n);
}

mesh_msg_send_cause_t cfg_net_key_add(uint16_t dst, uint16_t net_key_index, const uint8_t key[16])
{
    return cfg_net_key_msg(dst, CFG_OP_NET_KEY_ADD, net_key_index, key);
}

mesh_msg_send_cause_t cfg_net_key_update(uint16_t dst, uint16_t net_key_index,
                                         const uint8_t key[16])
{
    return cfg_net_key_msg(dst, CFG_OP_NET_KEY_UPDATE, net_key_index, key);
}

mesh_msg_send_cause_t cfg_net_key_delete(uint16_t dst, uint16_t net_key_index)
{
    return cfg_net_key_msg(dst, CFG_OP_NET_KEY_DELETE, net_key_index, NULL);
}

mesh_msg_send_cause_t cfg_net_key_get(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_NET_KEY_GET, NULL, 0);
}

static mesh_msg_send_cause_t cfg_app_key_msg(uint16_t dst, uint32_t opcode, uint16_t net_key_index,
                                             uint16_t app_key_index, const uint8_t *key)
{
    if (net_key_index > CFG_KEY_INDEX_MAX || app_key_index > CFG_KEY_INDEX_MAX)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    uint8_t buf[CFG_CLIENT_REQ_MAX];
    uint8_t n = cfg_put_opcode(buf, opcode);
    cfg_put_key_pair(buf + n, net_key_index, app_key_index);
    n = (uint8_t)(n + 3);
    if (key != NULL)
    {
        memcpy(buf + n, key, MESH_KEY_SIZE);
        n = (uint8_t)(n + MESH_KEY_SIZE);
    }
    return cfg_send(dst, buf, n);
}

mesh_msg_send_cause_t cfg_app_key_add(uint16_t dst, uint16_t net_key_index, uint16_t app_key_index,
                                      const uint8_t key[16])
{
    return cfg_app_key_msg(dst, CFG_OP_APP_KEY_ADD, net_key_index, app_key_index, key);
}

mesh_msg_send_cause_t cfg_app_key_update(uint16_t dst, uint16_t net_key_index,
                                         uint16_t app_key_index, const uint8_t key[16])
{
    return cfg_app_key_msg(dst, CFG_OP_APP_KEY_UPDATE, net_key_index, app_key_index, key);
}

mesh_msg_send_cause_t cfg_app_key_delete(uint16_t dst, uint16_t net_key_index,
                                         uint16_t app_key_index)
{
    return cfg_app_key_msg(dst, CFG_OP_APP_KEY_DELETE, net_key_index, app_key_index, NULL);
}

mesh_msg_send_cause_t cfg_app_key_get(uint16_t dst, uint16_t net_key_index)
{
    if (net_key_index > CFG_KEY_INDEX_MAX)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    return cfg_send_u16(dst, CFG_OP_APP_KEY_GET, net_key_index);
}

/* ---- models ---- */

/* opcode, element address, then the middle octets, then the model identifier. */
static mesh_msg_send_cause_t cfg_model_msg(uint16_t dst, uint32_t opcode, uint16_t element_addr,
                                           const uint8_t *pmid, uint8_t mid_len, uint32_t model_id)
{
    uint8_t buf[CFG_CLIENT_REQ_MAX];
    uint8_t n = cfg_put_opcode(buf, opcode);
    cfg_put_le16(buf + n, element_addr);
    n = (uint8_t)(n + 2);
    if (mid_len > 0)
    {
        memcpy(buf + n, pmid, mid_len);
        n = (uint8_t)(n + mid_len);
    }
    n = (uint8_t)(n + cfg_put_model_id(buf + n, model_id));
    return cfg_send(dst, buf, n);
}

static mesh_msg_send_cause_t cfg_model_app_msg(uint16_t dst, uint32_t opcode, uint16_t element_addr,
                                               uint16_t app_key_index, uint32_t model_id)
{
    if (app_key_index > CFG_KEY_INDEX_MAX)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    uint8_t v[2];
    cfg_put_le16(v, app_key_index);
    return cfg_model_msg(dst, opcode, element_addr, v, 2, model_id);
}

mesh_msg_send_cause_t cfg_model_app_bind(uint16_t dst, uint16_t element_addr,
                                         uint16_t app_key_index, uint32_t model_id)
{
    return cfg_model_app_msg(dst, CFG_OP_MODEL_APP_BIND, element_addr, app_key_index, model_id);
}

mesh_msg_send_cause_t cfg_model_app_unbind(uint16_t dst, uint16_t element_addr,
                                           uint16_t app_key_index, uint32_t model_id)
{
    return cfg_model_app_msg(dst, CFG_OP_MODEL_APP_UNBIND, element_addr, app_key_index, model_id);
}

mesh_msg_send_cause_t cfg_model_app_get(uint16_t dst, uint16_t element_addr, uint32_t model_id)
{
    uint32_t opcode =
        MESH_IS_SIG_MODEL(model_id) ? CFG_OP_SIG_MODEL_APP_GET : CFG_OP_VENDOR_MODEL_APP_GET;
    return cfg_model_msg(dst, opcode, element_addr, NULL, 0, model_id);
}

mesh_msg_send_cause_t cfg_model_pub_get(uint16_t dst, uint16_t element_addr, uint32_t model_id)
{
    return cfg_model_msg(dst, CFG_OP_MODEL_PUB_GET, element_addr, NULL, 0, model_id);
}

mesh_msg_send_cause_t cfg_model_pub_set(uint16_t dst, uint16_t element_addr, uint16_t pub_addr,
                                        const uint8_t *label, const cfg_pub_params_t *ppub,
                                        uint32_t model_id)
{
    if (ppub == NULL || ppub->app_key_index > CFG_KEY_INDEX_MAX || ppub->frnd_flag > 1)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    uint8_t mid[16 + 5];
    uint8_t n = 0;
    if (label != NULL)
    {
        memcpy(mid, label, 16);
        n = 16;
    }
    else
    {
        cfg_put_le16(mid, pub_addr);
        n = 2;
    }
    cfg_put_le16(mid + n, (uint16_t)(ppub->app_key_index | (ppub->frnd_flag << 12)));
    mid[n + 2] = ppub->ttl;
    mid[n + 3] = ppub->period;
    mid[n + 4] = ppub->retransmit;
    n = (uint8_t)(n + 5);
    return cfg_model_msg(dst, label != NULL ? CFG_OP_MODEL_PUB_VA_SET : CFG_OP_MODEL_PUB_SET,
                         element_addr, mid, n, model_id);
}

static mesh_msg_send_cause_t cfg_model_sub_msg(uint16_t dst, uint32_t opcode, uint16_t element_addr,
                                               uint16_t addr, uint32_t model_id)
{
    uint8_t v[2];
    cfg_put_le16(v, addr);
    return cfg_model_msg(dst, opcode, element_addr, v, 2, model_id);
}

mesh_msg_send_cause_t cfg_model_sub_add(uint16_t dst, uint16_t element_addr, uint16_t addr,
                                        uint32_t model_id)
{
    return cfg_model_sub_msg(dst, CFG_OP_MODEL_SUB_ADD, element_addr, addr, model_id);
}

mesh_msg_send_cause_t cfg_model_sub_delete(uint16_t dst, uint16_t element_addr, uint16_t addr,
                                           uint32_t model_id)
{
    return cfg_model_sub_msg(dst, CFG_OP_MODEL_SUB_DELETE, element_addr, addr, model_id);
}

mesh_msg_send_cause_t cfg_model_sub_overwrite(uint16_t dst, uint16_t element_addr, uint16_t addr,
                                              uint32_t model_id)
{
    return cfg_model_sub_msg(dst, CFG_OP_MODEL_SUB_OVERWRITE, element_addr, addr, model_id);
}

mesh_msg_send_cause_t cfg_model_sub_va_add(uint16_t dst, uint16_t element_addr,
                                           const uint8_t label[16], uint32_t model_id)
{
    return cfg_model_msg(dst, CFG_OP_MODEL_SUB_VA_ADD, element_addr, label, 16, model_id);
}

mesh_msg_send_cause_t cfg_model_sub_va_delete(uint16_t dst, uint16_t element_addr,
                                              const uint8_t label[16], uint32_t model_id)
{
    return cfg_model_msg(dst, CFG_OP_MODEL_SUB_VA_DELETE, element_addr, label, 16, model_id);
}

mesh_msg_send_cause_t cfg_model_sub_va_overwrite(uint16_t dst, uint16_t element_addr,
                                                 const uint8_t label[16], uint32_t model_id)
{
    return cfg_model_msg(dst, CFG_OP_MODEL_SUB_VA_OVERWRITE, element_addr, label, 16, model_id);
}

mesh_msg_send_cause_t cfg_model_sub_delete_all(uint16_t dst, uint16_t element_addr,
                                               uint32_t model_id)
{
    return cfg_model_msg(dst, CFG_OP_MODEL_SUB_DELETE_ALL, element_addr, NULL, 0, model_id);
}

mesh_msg_send_cause_t cfg_model_sub_get(uint16_t dst, uint16_t element_addr, uint32_t model_id)
{
    uint32_t opcode =
        MESH_IS_SIG_MODEL(model_id) ? CFG_OP_SIG_MODEL_SUB_GET : CFG_OP_VENDOR_MODEL_SUB_GET;
    return cfg_model_msg(dst, opcode, element_addr, NULL, 0, model_id);
}

/* ---- subnets, heartbeat, low power node, reset ---- */

mesh_msg_send_cause_t cfg_node_identity_get(uint16_t dst, uint16_t net_key_index)
{
    return cfg_net_key_msg(dst, CFG_OP_NODE_IDENTITY_GET, net_key_index, NULL);
}

mesh_msg_send_cause_t cfg_node_identity_set(uint16_t dst, uint16_t net_key_index, uint8_t identity)
{
    if (net_key_index > CFG_KEY_INDEX_MAX)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    uint8_t v[3];
    cfg_put_le16(v, net_key_index);
    v[2] = identity;
    return cfg_send_simple(dst, CFG_OP_NODE_IDENTITY_SET, v, 3);
}

mesh_msg_send_cause_t cfg_key_refresh_phase_get(uint16_t dst, uint16_t net_key_index)
{
    return cfg_net_key_msg(dst, CFG_OP_KEY_REFRESH_PHASE_GET, net_key_index, NULL);
}

mesh_msg_send_cause_t cfg_key_refresh_phase_set(uint16_t dst, uint16_t net_key_index,
                                                uint8_t transition)
{
    if (net_key_index > CFG_KEY_INDEX_MAX)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    uint8_t v[3];
    cfg_put_le16(v, net_key_index);
    v[2] = transition;
    return cfg_send_simple(dst, CFG_OP_KEY_REFRESH_PHASE_SET, v, 3);
}

mesh_msg_send_cause_t cfg_hb_pub_get(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_HB_PUB_GET, NULL, 0);
}

mesh_msg_send_cause_t cfg_hb_pub_set(uint16_t dst, const hb_pub_t *ppub)
{
    if (ppub == NULL || ppub->net_key_index > CFG_KEY_INDEX_MAX)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    uint8_t buf[CFG_CLIENT_REQ_MAX];
    uint8_t n = cfg_put_opcode(buf, CFG_OP_HB_PUB_SET);
    cfg_put_le16(buf + n, ppub->dst);
    buf[n + 2] = ppub->count_log;
    buf[n + 3] = ppub->period_log;
    buf[n + 4] = ppub->ttl;
    cfg_put_le16(buf + n + 5, ppub->features);
    cfg_put_le16(buf + n + 7, ppub->net_key_index);
    return cfg_send(dst, buf, (uint16_t)(n + 9));
}

mesh_msg_send_cause_t cfg_hb_sub_get(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_HB_SUB_GET, NULL, 0);
}

mesh_msg_send_cause_t cfg_hb_sub_set(uint16_t dst, uint16_t src, uint16_t sub_dst,
                                     uint8_t period_log)
{
    uint8_t buf[CFG_CLIENT_REQ_MAX];
    uint8_t n = cfg_put_opcode(buf, CFG_OP_HB_SUB_SET);
    cfg_put_le16(buf + n, src);
    cfg_put_le16(buf + n + 2, sub_dst);
    buf[n + 4] = period_log;
    return cfg_send(dst, buf, (uint16_t)(n + 5));
}

mesh_msg_send_cause_t cfg_lpn_poll_timeout_get(uint16_t dst, uint16_t lpn_addr)
{
    return cfg_send_u16(dst, CFG_OP_LPN_POLL_TIMEOUT_GET, lpn_addr);
}

mesh_msg_send_cause_t cfg_node_reset(uint16_t dst)
{
    return cfg_send_simple(dst, CFG_OP_NODE_RESET, NULL, 0);
}
