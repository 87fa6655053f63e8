/*
 * Configuration Server (see cfg_server.h): parses each Configuration request, checks it
 * against the node's state, applies it through the node core (key store, elements and
 * models, node lifecycle) and the stack (heartbeat), stores what changed and answers
 * with the matching status message.
 */
#include <string.h>

#include "cfg_links.h"
#include "cfg_server.h"
#include "mesh_security.h"
#include "mesh_stack_links.h"
#include "platform_diagnose.h"
#include "platform_misc.h"

#define MM_ID MM_MODEL

/* Largest list one answer can carry (key indexes or addresses). */
#define CFG_LIST_MAX 190u

/* Heartbeat limits of the Configuration messages. */
#define CFG_HB_LOG_MAX      0x11u
#define CFG_HB_COUNT_ALWAYS 0xFFu

typedef struct
{
    cfg_server_cb_pf pf_cb;
    /* What Node Reset returns the node to. */
    bool defaults_taken;
    uint8_t relay;
    uint8_t proxy;
    uint8_t fn;
    uint8_t snb;
    uint8_t ttl;
    uint8_t net_trans_count;
    uint8_t net_trans_steps;
    uint8_t relay_retrans_count;
    uint8_t relay_retrans_steps;
    /* The request being answered. */
    uint16_t src;
    uint16_t net_key_index;
    uint8_t ttl_rx;
    uint32_t opcode;
    uint8_t buf[ACCESS_PAYLOAD_MAX_SIZE];
    uint16_t list[CFG_LIST_MAX];
} cfg_server_t;

static cfg_server_t cfg_srv;

/* ======================================================================== helpers */

static void cfg_evt(cfg_server_evt_t evt)
{
    if (cfg_srv.pf_cb != NULL)
    {
        cfg_srv.pf_cb(evt, cfg_srv.opcode);
    }
}

/* Sends opcode + the len parameter octets already written after it in cfg_srv.buf. */
static void cfg_reply(uint32_t opcode, uint8_t *params, uint16_t len)
{
    uint8_t op[3];
    uint8_t op_len = cfg_put_opcode(op, opcode);
    memmove(cfg_srv.buf + op_len, params, len);
    memcpy(cfg_srv.buf, op, op_len);
    /* A request that came with TTL 0 (from a direct neighbour) is answered with TTL 0. */
    uint8_t ttl = cfg_srv.ttl_rx == 0 ? 0 : ACCESS_TTL_DEFAULT;
    mesh_msg_send_cause_t cause =
        access_send_dev_key(cfg_server_info(), cfg_srv.src, cfg_srv.net_key_index, ttl, cfg_srv.buf,
                            (uint16_t)(op_len + len));
    if (cause != MESH_MSG_SEND_CAUSE_SUCCESS)
    {
        printw("cfg_server: status 0x%04x to 0x%04x not sent, cause %d", opcode, cfg_srv.src,
               cause);
    }
}

static void cfg_store_index(flash_params_type_t type, uint16_t index)
{
    uint16_t value = index;
    mesh_flash_store(type, &value);
}

static void cfg_store_model(flash_params_type_t type, const mesh_model_t *pmodel)
{
    cfg_store_index(type, mesh_model_get_index(pmodel));
}

static bool cfg_is_cfg_model(const mesh_model_t *pmodel)
{
    uint32_t id = pmodel->pmodel_info->model_id;
    return id == MESH_MODEL_CFG_SERVER || id == MESH_MODEL_CFG_CLIENT;
}

/* The model a request names: Invalid Address unless the element address is one of the
 * node's elements, Invalid Model unless that element has the model. */
static cfg_status_t cfg_model_lookup(uint16_t element_addr, uint32_t model_id,
                                     mesh_model_t **ppmodel)
{
    *ppmodel = NULL;
    if (mesh_addr_type_classify(element_addr) != MESH_ADDR_TYPE_UNICAST)
    {
        return CFG_STATUS_INVALID_ADDRESS;
    }
    mesh_element_t *pelement = mesh_element_get_by_addr(element_addr);
    if (pelement == NULL)
    {
        return CFG_STATUS_INVALID_ADDRESS;
    }
    *ppmodel = mesh_model_get_by_model_id(pelement, model_id);
    return *ppmodel == NULL ? CFG_STATUS_INVALID_MODEL : CFG_STATUS_SUCCESS;
}

/* Length of the model identifier of a request of len octets whose other fields take
 * fixed octets: 2 (SIG) or 4 (vendor), 0 for any other length. */
static uint8_t cfg_model_id_len(uint16_t len, uint16_t fixed)
{
    if (len == fixed + 2u)
    {
        return 2;
    }
    if (len == fixed + 4u)
    {
        return 4;
    }
    return 0;
}

/* Slot of the key that was current before a Key Refresh began (1 in the states whose
 * name ends in 2). */
static uint8_t cfg_old_loop(mesh_key_state_t state)
{
    return state >= MESH_KEY_STATE_NORMAL2 ? 1 : 0;
}

static bool cfg_net_key_equal(uint16_t local, uint8_t loop, const uint8_t key[16])
{
    const net_key_t *pkey = mesh_node.net_key_list[local].pnet_key[loop];
    return pkey != NULL && memcmp(pkey->net_key, key, MESH_KEY_SIZE) == 0;
}

static bool cfg_app_key_equal(uint16_t local, uint8_t loop, const uint8_t key[16])
{
    const app_key_t *pkey = mesh_node.app_key_list[local].papp_key[loop];
    return pkey != NULL && memcmp(pkey->app_key, key, MESH_KEY_SIZE) == 0;
}

static uint8_t cfg_net_key_phase(uint16_t local)
{
    return key_state_to_key_refresh_phase(mesh_node.net_key_list[local].key_state);
}

/* Stores every application key bound to a network key entry. */
static void cfg_store_app_keys_of(uint16_t net_local)
{
    for (uint16_t i = 0; i < mesh_node.app_key_num; i++)
    {
        if (mesh_node.app_key_list[i].key_state != MESH_KEY_STATE_INVALID &&
            mesh_node.app_key_list[i].net_key_binding == net_local)
        {
            cfg_store_index(MESH_FLASH_PARAMS_APP_KEY, i);
        }
    }
}

/* Virtual-address entry of a virtual address value, or vir_addr_num. */
static uint16_t cfg_vir_addr_find(uint16_t vir_addr)
{
    for (uint16_t i = 0; i < mesh_node.vir_addr_num; i++)
    {
        if (mesh_node.vir_addr_list[i].vir_addr == vir_addr)
        {
            return i;
        }
    }
    return mesh_node.vir_addr_num;
}

/* The address a publication or subscription entry stands for (virtual entries are
 * kept as 0x8000 | their virtual-address entry). */
static uint16_t cfg_addr_value(uint16_t stored)
{
    if (stored != MESH_UNASSIGNED_ADDR && MESH_SUB_ADDR_IS_VIRTUAL(stored))
    {
        return vir_addr_get(MESH_SUB_ADDR_VIR_INDEX(stored));
    }
    return stored;
}

/* Switches a model's publication off and releases its virtual address. */
static void cfg_pub_disable(mesh_model_t *pmodel)
{
    uint16_t old = pmodel->pub_params.pub_addr;
    mesh_model_pub_params_t params;
    memset(&params, 0, sizeof(params));
    mesh_model_pub_params_set(pmodel, params);
    mesh_model_pub_start(pmodel);
    if (old != MESH_UNASSIGNED_ADDR && MESH_SUB_ADDR_IS_VIRTUAL(old))
    {
        vir_addr_delete(MESH_SUB_ADDR_VIR_INDEX(old));
    }
    cfg_store_model(MESH_FLASH_PARAMS_MODEL_PUB_PARAMS, pmodel);
}

/* Unbinds application key entry local from every model; a model that published with
 * it stops publishing. */
static void cfg_app_key_unbind_all(uint16_t local)
{
    uint16_t app_key_index_g = mesh_node.app_key_list[local].app_key_index_g;
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            if (pmodel->app_key_binding != NULL && plt_bit_pool_get(pmodel->app_key_binding, local))
            {
                plt_bit_pool_set(pmodel->app_key_binding, local, false);
                cfg_store_model(MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING, pmodel);
            }
            if (pmodel->pub_params.pub_addr != MESH_UNASSIGNED_ADDR &&
                pmodel->pub_params.pub_key_info.app_key_index == app_key_index_g)
            {
                cfg_pub_disable(pmodel);
            }
        }
    }
}

static void cfg_app_key_remove(uint16_t local)
{
    cfg_app_key_unbind_all(local);
    app_key_delete(local);
    cfg_store_index(MESH_FLASH_PARAMS_APP_KEY, local);
}

/* ======================================================================== node states */

static void cfg_compo_data_get(const uint8_t *p, uint16_t len)
{
    (void)p;
    if (len != 1)
    {
        return;
    }
    /* Page 0 is the only page: any other page is answered with page 0. */
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = 0;
    uint16_t size = mesh_node.compo_data[0] != NULL ? mesh_node.compo_data_size[0] : 0;
    uint16_t room = (uint16_t)(ACCESS_PAYLOAD_MAX_SIZE - 3u - 1u);
    if (size > room)
    {
        size = room;
    }
    if (size > 0)
    {
        memcpy(out + 1, mesh_node.compo_data[0], size);
    }
    cfg_reply(CFG_OP_COMPO_DATA_STATUS, out, (uint16_t)(1 + size));
}

static void cfg_one_octet_status(uint32_t opcode, uint8_t value)
{
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = value;
    cfg_reply(opcode, out, 1);
}

static void cfg_beacon(bool set, const uint8_t *p, uint16_t len)
{
    if (len != (set ? 1u : 0u) || (set && p[0] > 1))
    {
        return;
    }
    if (set && mesh_node.features.snb != p[0])
    {
        mesh_node.features.snb = p[0];
        if (mesh_node.node_state == PROV_NODE)
        {
            if (p[0] != 0)
            {
                beacon_start();
            }
            else
            {
                beacon_stop();
            }
        }
        mesh_flash_store(MESH_FLASH_PARAMS_FEATURES, NULL);
        cfg_evt(CFG_SERVER_EVT_FEATURES);
    }
    cfg_one_octet_status(CFG_OP_BEACON_STATUS, mesh_node.features.snb);
}

static void cfg_default_ttl(bool set, const uint8_t *p, uint16_t len)
{
    if (len != (set ? 1u : 0u) || (set && (p[0] == 1 || p[0] > 0x7F)))
    {
        return;
    }
    if (set && mesh_node.ttl != p[0])
    {
        mesh_node.ttl = p[0];
        mesh_flash_store(MESH_FLASH_PARAMS_TTL, NULL);
        cfg_evt(CFG_SERVER_EVT_FEATURES);
    }
    cfg_one_octet_status(CFG_OP_DEFAULT_TTL_STATUS, mesh_node.ttl);
}

static void cfg_proxy(bool set, const uint8_t *p, uint16_t len)
{
    if (len != (set ? 1u : 0u) || (set && p[0] > 1))
    {
        return;
    }
    /* A node without the proxy feature keeps answering "not supported". */
    if (set && mesh_node.features.proxy != MESH_FEATURE_UNSUPPORTED &&
        mesh_node.features.proxy != p[0])
    {
        if (p[0] == MESH_FEATURE_ENABLE)
        {
            mesh_node.features.proxy = MESH_FEATURE_ENABLE;
            if (mesh_node.node_state == PROV_NODE)
            {
                mesh_service_adv_start();
            }
        }
        else
        {
            mesh_service_adv_stop();
            mesh_node.features.proxy = MESH_FEATURE_DISABLE;
            /* Without the proxy, no subnet advertises node identity. */
            for (uint16_t i = 0; i < mesh_node.net_key_num; i++)
            {
                net_key_list_t *pentry = &mesh_node.net_key_list[i];
                if (pentry->key_state != MESH_KEY_STATE_INVALID &&
                    pentry->identity == CFG_NODE_IDENTITY_RUNNING)
                {
                    pentry->identity = CFG_NODE_IDENTITY_STOPPED;
                    cfg_store_index(MESH_FLASH_PARAMS_NET_KEY, i);
                }
            }
        }
        mesh_flash_store(MESH_FLASH_PARAMS_FEATURES, NULL);
        hb_msg_send(HB_TRIGGER_PROXY);
        cfg_evt(CFG_SERVER_EVT_FEATURES);
    }
    cfg_one_octet_status(CFG_OP_PROXY_STATUS, mesh_node.features.proxy);
}

static void cfg_friend(bool set, const uint8_t *p, uint16_t len)
{
    if (len != (set ? 1u : 0u) || (set && p[0] > 1))
    {
        return;
    }
    if (set && mesh_node.features.fn != MESH_FEATURE_UNSUPPORTED && mesh_node.features.fn != p[0])
    {
        mesh_node.features.fn = p[0];
        if (p[0] == MESH_FEATURE_DISABLE)
        {
            fn_clear();
        }
        mesh_flash_store(MESH_FLASH_PARAMS_FEATURES, NULL);
        hb_msg_send(HB_TRIGGER_FRND);
        cfg_evt(CFG_SERVER_EVT_FEATURES);
    }
    cfg_one_octet_status(CFG_OP_FRIEND_STATUS, mesh_node.features.fn);
}

static uint8_t cfg_transmit_octet(uint8_t count, uint8_t steps)
{
    return (uint8_t)((count & 0x07u) | ((steps & 0x1Fu) << 3));
}

static void cfg_relay(bool set, const uint8_t *p, uint16_t len)
{
    if (len != (set ? 2u : 0u) || (set && p[0] > 1))
    {
        return;
    }
    if (set && mesh_node.features.relay != MESH_FEATURE_UNSUPPORTED)
    {
        bool changed = mesh_node.features.relay != p[0];
        mesh_node.features.relay = p[0];
        mesh_node.relay_retrans_count = p[1] & 0x07u;
        mesh_node.relay_retrans_steps = (uint8_t)(p[1] >> 3);
        mesh_flash_store(MESH_FLASH_PARAMS_FEATURES, NULL);
        mesh_flash_store(MESH_FLASH_PARAMS_NWK_TX_PARAMS, NULL);
        if (changed)
        {
            hb_msg_send(HB_TRIGGER_RELAY);
        }
        cfg_evt(CFG_SERVER_EVT_FEATURES);
    }
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = mesh_node.features.relay;
    out[1] = cfg_transmit_octet(mesh_node.relay_retrans_count, mesh_node.relay_retrans_steps);
    cfg_reply(CFG_OP_RELAY_STATUS, out, 2);
}

static void cfg_net_transmit(bool set, const uint8_t *p, uint16_t len)
{
    if (len != (set ? 1u : 0u))
    {
        return;
    }
    if (set)
    {
        mesh_node.net_trans_count = p[0] & 0x07u;
        mesh_node.net_trans_steps = (uint8_t)(p[0] >> 3);
        mesh_flash_store(MESH_FLASH_PARAMS_NWK_TX_PARAMS, NULL);
        cfg_evt(CFG_SERVER_EVT_FEATURES);
    }
    cfg_one_octet_status(CFG_OP_NET_TRANSMIT_STATUS,
                         cfg_transmit_octet(mesh_node.net_trans_count, mesh_node.net_trans_steps));
}

/* ======================================================================== NetKeys */

static void cfg_net_key_status(cfg_status_t status, uint16_t net_key_index_g)
{
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, net_key_index_g);
    cfg_reply(CFG_OP_NET_KEY_STATUS, out, 3);
}

/* Config NetKey Add and Update: the same checks of the message, then each one's own
 * change. */
static void cfg_net_key_add_update(bool update, const uint8_t *p, uint16_t len)
{
    if (len != 18)
    {
        return;
    }
    uint16_t index_g = cfg_get_le16(p);
    const uint8_t *key = p + 2;
    if (index_g > CFG_KEY_INDEX_MAX)
    {
        return;
    }
    cfg_status_t status = CFG_STATUS_SUCCESS;
    uint16_t local = net_key_index_from_global(index_g);
    bool changed = false;
    if (!update)
    {
        if (local < mesh_node.net_key_num)
        {
            /* A repeated Add (its status was lost) succeeds; another key under the same
             * index does not replace it. */
            mesh_key_state_t state = mesh_node.net_key_list[local].key_state;
            if (!cfg_net_key_equal(local, cfg_old_loop(state), key))
            {
                status = CFG_STATUS_KEY_INDEX_ALREADY_STORED;
            }
        }
        else
        {
            local = net_key_add(index_g, key);
            if (local >= mesh_node.net_key_num ||
                mesh_node.net_key_list[local].key_state == MESH_KEY_STATE_INVALID)
            {
                status = CFG_STATUS_INSUFFICIENT_RESOURCES;
            }
            else
            {
                changed = true;
            }
        }
    }
    else if (local >= mesh_node.net_key_num)
    {
        status = CFG_STATUS_INVALID_NET_KEY_INDEX;
    }
    else
    {
        mesh_key_state_t state = mesh_node.net_key_list[local].key_state;
        switch (key_state_to_key_refresh_phase(state))
        {
        case 0:
            /* The same key again does not start a Key Refresh. */
            if (cfg_net_key_equal(local, cfg_old_loop(state), key))
            {
                status = CFG_STATUS_KEY_INDEX_ALREADY_STORED;
            }
            else if (!net_key_update(local, index_g, key))
            {
                status = CFG_STATUS_INSUFFICIENT_RESOURCES;
            }
            else
            {
                changed = true;
            }
            break;
        case 1:
            /* A repeated Update with the new key succeeds; a third key cannot. */
            if (!cfg_net_key_equal(local, key_state_to_new_loop(state), key))
            {
                status = CFG_STATUS_CANNOT_UPDATE;
            }
            break;
        default:
            status = CFG_STATUS_CANNOT_UPDATE;
            break;
        }
    }
    if (changed)
    {
        cfg_store_index(MESH_FLASH_PARAMS_NET_KEY, local);
        cfg_evt(CFG_SERVER_EVT_NET_KEY);
    }
    cfg_net_key_status(status, index_g);
}

static void cfg_net_key_delete(const uint8_t *p, uint16_t len)
{
    if (len != 2)
    {
        return;
    }
    uint16_t index_g = cfg_get_le16(p);
    if (index_g > CFG_KEY_INDEX_MAX)
    {
        return;
    }
    cfg_status_t status = CFG_STATUS_SUCCESS;
    uint16_t local = net_key_index_from_global(index_g);
    /* The subnet the request came on (friendship credentials stand for their master). */
    uint16_t rx_local = cfg_srv.net_key_index;
    if (rx_local < mesh_node.net_key_num && net_key_is_frnd_key(rx_local))
    {
        rx_local = (uint16_t)(mesh_node.net_key_list[rx_local].net_key_index_g & 0x7FFFu);
    }
    if (local >= mesh_node.net_key_num)
    {
        /* Already gone: a repeated Delete whose status was lost. */
    }
    else if (local == rx_local)
    {
        status = CFG_STATUS_CANNOT_REMOVE;
    }
    else
    {
        for (uint16_t i = 0; i < mesh_node.app_key_num; i++)
        {
            if (mesh_node.app_key_list[i].key_state != MESH_KEY_STATE_INVALID &&
                mesh_node.app_key_list[i].net_key_binding == local)
            {
                cfg_app_key_remove(i);
            }
        }
        hb_pub_t pub;
        hb_pub_get(&pub);
        if (pub.dst != MESH_UNASSIGNED_ADDR && pub.net_key_index == index_g)
        {
            memset(&pub, 0, sizeof(pub));
            hb_pub_set(&pub);
            mesh_flash_store(MESH_FLASH_PARAMS_HB_PARAMS, NULL);
        }
        net_key_delete(local);
        cfg_store_index(MESH_FLASH_PARAMS_NET_KEY, local);
        cfg_evt(CFG_SERVER_EVT_NET_KEY);
    }
    cfg_net_key_status(status, index_g);
}

static void cfg_net_key_get(const uint8_t *p, uint16_t len)
{
    (void)p;
    if (len != 0)
    {
        return;
    }
    uint16_t num = 0;
    for (uint16_t i = 0; i < mesh_node.net_key_num && num < CFG_LIST_MAX; i++)
    {
        const net_key_list_t *pentry = &mesh_node.net_key_list[i];
        if (pentry->key_state != MESH_KEY_STATE_INVALID && !net_key_is_frnd_key(i))
        {
            cfg_srv.list[num++] = pentry->net_key_index_g;
        }
    }
    uint8_t *out = cfg_srv.buf + 3;
    cfg_reply(CFG_OP_NET_KEY_LIST, out, cfg_put_key_list(out, cfg_srv.list, num));
}

/* ======================================================================== AppKeys */

static void cfg_app_key_status(cfg_status_t status, uint16_t net_g, uint16_t app_g)
{
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_key_pair(out + 1, net_g, app_g);
    cfg_reply(CFG_OP_APP_KEY_STATUS, out, 4);
}

typedef enum
{
    CFG_KEY_ADD,
    CFG_KEY_UPDATE,
    CFG_KEY_DELETE
} cfg_key_op_t;

/* Config AppKey Add, Update and Delete: the same checks of the NetKey Index, the
 * AppKey Index and its binding, then each one's own change. */
static void cfg_app_key(cfg_key_op_t op, const uint8_t *p, uint16_t len)
{
    if (len != (op == CFG_KEY_DELETE ? 3 : 19))
    {
        return;
    }
    uint16_t net_g;
    uint16_t app_g;
    cfg_get_key_pair(p, &net_g, &app_g);
    const uint8_t *key = p + 3;
    cfg_status_t status = CFG_STATUS_SUCCESS;
    uint16_t net_local = net_key_index_from_global(net_g);
    uint16_t local = app_key_index_from_global(app_g);
    bool changed = false;
    if (net_local >= mesh_node.net_key_num)
    {
        status = CFG_STATUS_INVALID_NET_KEY_INDEX;
    }
    else if (op == CFG_KEY_ADD)
    {
        if (local < mesh_node.app_key_num)
        {
            const app_key_list_t *pentry = &mesh_node.app_key_list[local];
            if (pentry->net_key_binding != net_local)
            {
                status = CFG_STATUS_INVALID_NET_KEY_INDEX;
            }
            else if (!cfg_app_key_equal(local, cfg_old_loop(pentry->key_state), key))
            {
                status = CFG_STATUS_KEY_INDEX_ALREADY_STORED;
            }
        }
        else
        {
            local = app_key_add(net_local, app_g, key);
            if (local >= mesh_node.app_key_num ||
                mesh_node.app_key_list[local].key_state == MESH_KEY_STATE_INVALID)
            {
                status = CFG_STATUS_INSUFFICIENT_RESOURCES;
            }
            else
            {
                changed = true;
            }
        }
    }
    else if (local >= mesh_node.app_key_num)
    {
        /* Delete: already gone, a repeated Delete whose status was lost. */
        if (op == CFG_KEY_UPDATE)
        {
            status = CFG_STATUS_INVALID_APP_KEY_INDEX;
        }
    }
    else if (mesh_node.app_key_list[local].net_key_binding != net_local)
    {
        status = CFG_STATUS_INVALID_BINDING;
    }
    else if (op == CFG_KEY_DELETE)
    {
        cfg_app_key_remove(local);
        cfg_evt(CFG_SERVER_EVT_APP_KEY);
    }
    else if (cfg_net_key_phase(net_local) != 1)
    {
        /* An AppKey is updated only while its subnet is in the first Key Refresh phase. */
        status = CFG_STATUS_CANNOT_UPDATE;
    }
    else
    {
        mesh_key_state_t state = mesh_node.app_key_list[local].key_state;
        if (key_state_to_key_refresh_phase(state) == 1)
        {
            if (!cfg_app_key_equal(local, key_state_to_new_loop(state), key))
            {
                status = CFG_STATUS_CANNOT_UPDATE;
            }
        }
        else if (!app_key_update(local, net_local, app_g, key))
        {
            status = CFG_STATUS_INSUFFICIENT_RESOURCES;
        }
        else
        {
            changed = true;
        }
    }
    if (changed)
    {
        cfg_store_index(MESH_FLASH_PARAMS_APP_KEY, local);
        cfg_evt(CFG_SERVER_EVT_APP_KEY);
    }
    cfg_app_key_status(status, net_g, app_g);
}

static void cfg_app_key_get(const uint8_t *p, uint16_t len)
{
    if (len != 2)
    {
        return;
    }
    uint16_t net_g = cfg_get_le16(p);
    if (net_g > CFG_KEY_INDEX_MAX)
    {
        return;
    }
    uint16_t net_local = net_key_index_from_global(net_g);
    uint8_t *out = cfg_srv.buf + 3;
    uint16_t num = 0;
    out[0] = CFG_STATUS_INVALID_NET_KEY_INDEX;
    if (net_local < mesh_node.net_key_num)
    {
        out[0] = CFG_STATUS_SUCCESS;
        for (uint16_t i = 0; i < mesh_node.app_key_num && num < CFG_LIST_MAX; i++)
        {
            const app_key_list_t *pentry = &mesh_node.app_key_list[i];
            if (pentry->key_state != MESH_KEY_STATE_INVALID && pentry->net_key_binding == net_local)
            {
                cfg_srv.list[num++] = pentry->app_key_index_g;
            }
        }
    }
    cfg_put_le16(out + 1, net_g);
    uint16_t list_len = cfg_put_key_list(out + 3, cfg_srv.list, num);
    cfg_reply(CFG_OP_APP_KEY_LIST, out, (uint16_t)(3 + list_len));
}

/* ======================================================================== publication */

static void cfg_pub_status(cfg_status_t status, uint16_t element_addr, const mesh_model_t *pmodel,
                           uint32_t model_id)
{
    uint8_t *out = cfg_srv.buf + 3;
    memset(out, 0, 10);
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, element_addr);
    if (pmodel != NULL)
    {
        const mesh_model_pub_params_t *ppub = &pmodel->pub_params;
        cfg_put_le16(out + 3, cfg_addr_value(ppub->pub_addr));
        cfg_put_le16(out + 5, (uint16_t)(ppub->pub_key_info.app_key_index |
                                         (ppub->pub_key_info.frnd_flag << 12)));
        out[7] = ppub->pub_ttl;
        out[8] = (uint8_t)(ppub->pub_period.steps | (ppub->pub_period.resol << 6));
        out[9] = cfg_transmit_octet(ppub->pub_retrans_info.count, ppub->pub_retrans_info.steps);
    }
    uint8_t id_len = cfg_put_model_id(out + 10, model_id);
    cfg_reply(CFG_OP_MODEL_PUB_STATUS, out, (uint16_t)(10 + id_len));
}

static void cfg_model_pub_get(const uint8_t *p, uint16_t len)
{
    uint8_t id_len = cfg_model_id_len(len, 2);
    if (id_len == 0)
    {
        return;
    }
    uint16_t element_addr = cfg_get_le16(p);
    uint32_t model_id = cfg_get_model_id(p + 2, id_len);
    mesh_model_t *pmodel;
    cfg_status_t status = cfg_model_lookup(element_addr, model_id, &pmodel);
    if (status == CFG_STATUS_SUCCESS && cfg_is_cfg_model(pmodel))
    {
        status = CFG_STATUS_INVALID_PUBLISH_PARAMETERS;
    }
    cfg_pub_status(status, element_addr, status == CFG_STATUS_SUCCESS ? pmodel : NULL, model_id);
}

static void cfg_model_pub_set(const uint8_t *p, uint16_t len, bool virt)
{
    uint16_t addr_len = virt ? 16u : 2u;
    uint16_t fixed = (uint16_t)(2u + addr_len + 5u);
    uint8_t id_len = cfg_model_id_len(len, fixed);
    if (id_len == 0)
    {
        return;
    }
    uint16_t element_addr = cfg_get_le16(p);
    const uint8_t *paddr = p + 2;
    const uint8_t *q = p + 2 + addr_len;
    uint16_t key_field = cfg_get_le16(q);
    uint16_t app_g = key_field & CFG_KEY_INDEX_MAX;
    uint8_t frnd_flag = (uint8_t)((key_field >> 12) & 1u);
    uint8_t ttl = q[2];
    uint8_t period = q[3];
    uint8_t retrans = q[4];
    uint32_t model_id = cfg_get_model_id(q + 5, id_len);
    /* Publish TTL: 0x00-0x7F, or 0xFF for the default TTL. */
    if (ttl > 0x7F && ttl != 0xFF)
    {
        return;
    }
    uint16_t pub_addr = virt ? 0 : cfg_get_le16(paddr);

    mesh_model_t *pmodel;
    cfg_status_t status = cfg_model_lookup(element_addr, model_id, &pmodel);
    if (status == CFG_STATUS_SUCCESS && cfg_is_cfg_model(pmodel))
    {
        status = CFG_STATUS_INVALID_PUBLISH_PARAMETERS;
    }
    if (status != CFG_STATUS_SUCCESS)
    {
        cfg_pub_status(status, element_addr, pmodel, model_id);
        return;
    }
    if (!virt && pub_addr == MESH_UNASSIGNED_ADDR)
    {
        /* Publication off: the whole state is cleared. */
        cfg_pub_disable(pmodel);
        cfg_evt(CFG_SERVER_EVT_MODEL);
        cfg_pub_status(CFG_STATUS_SUCCESS, element_addr, pmodel, model_id);
        return;
    }
    /* A virtual address given by value is accepted only while its label is known. */
    const uint8_t *label = virt ? paddr : NULL;
    if (!virt && mesh_addr_type_classify(pub_addr) == MESH_ADDR_TYPE_VIRTUAL)
    {
        uint16_t entry = cfg_vir_addr_find(pub_addr);
        if (entry >= mesh_node.vir_addr_num)
        {
            status = CFG_STATUS_INVALID_ADDRESS;
        }
        else
        {
            label = mesh_node.vir_addr_list[entry].label_uuid;
        }
    }
    uint16_t app_local = app_key_index_from_global(app_g);
    if (status == CFG_STATUS_SUCCESS &&
        (app_local >= mesh_node.app_key_num || pmodel->app_key_binding == NULL ||
         !plt_bit_pool_get(pmodel->app_key_binding, app_local)))
    {
        /* The key must exist and be bound to the model, or nothing could be sent. */
        status = CFG_STATUS_INVALID_APP_KEY_INDEX;
    }
    if (status == CFG_STATUS_SUCCESS && (period & 0x3Fu) != 0 &&
        pmodel->pmodel_info->model_pub_cb == NULL)
    {
        /* Periodic publication needs the model's publication callback. */
        status = CFG_STATUS_INVALID_PUBLISH_PARAMETERS;
    }
    uint16_t vir_index = mesh_node.vir_addr_num;
    if (status == CFG_STATUS_SUCCESS && label != NULL)
    {
        vir_index = vir_addr_add(label);
        if (vir_index >= mesh_node.vir_addr_num)
        {
            status = CFG_STATUS_INSUFFICIENT_RESOURCES;
        }
        else
        {
            cfg_store_index(MESH_FLASH_PARAMS_VIR_ADDR, vir_index);
        }
    }
    if (status != CFG_STATUS_SUCCESS)
    {
        cfg_pub_status(status, element_addr, pmodel, model_id);
        return;
    }
    uint16_t old = pmodel->pub_params.pub_addr;
    if (old != MESH_UNASSIGNED_ADDR && MESH_SUB_ADDR_IS_VIRTUAL(old))
    {
        vir_addr_delete(MESH_SUB_ADDR_VIR_INDEX(old));
    }
    mesh_model_pub_params_t params;
    memset(&params, 0, sizeof(params));
    params.pub_addr = label != NULL ? (uint16_t)(0x8000u | vir_index) : pub_addr;
    params.pub_key_info.app_key_index = app_g;
    params.pub_key_info.frnd_flag = frnd_flag;
    params.pub_ttl = ttl;
    params.pub_period.steps = period & 0x3Fu;
    params.pub_period.resol = (uint8_t)(period >> 6);
    params.pub_retrans_info.count = retrans & 0x07u;
    params.pub_retrans_info.steps = (uint8_t)(retrans >> 3);
    mesh_model_pub_params_set(pmodel, params);
    cfg_store_model(MESH_FLASH_PARAMS_MODEL_PUB_PARAMS, pmodel);
    cfg_evt(CFG_SERVER_EVT_MODEL);
    /* The status goes out before the first publication. */
    cfg_pub_status(CFG_STATUS_SUCCESS, element_addr, pmodel, model_id);
    mesh_model_pub_start(pmodel);
}

/* ======================================================================== subscription */

static void cfg_sub_status(cfg_status_t status, uint16_t element_addr, uint16_t addr,
                           uint32_t model_id)
{
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, element_addr);
    cfg_put_le16(out + 3, addr);
    uint8_t id_len = cfg_put_model_id(out + 5, model_id);
    cfg_reply(CFG_OP_MODEL_SUB_STATUS, out, (uint16_t)(5 + id_len));
}

static cfg_status_t cfg_sub_va_add(mesh_model_t *pmodel, const uint8_t *label, bool overwrite)
{
    uint16_t index = vir_addr_get_index(label);
    if (!overwrite && index < mesh_node.vir_addr_num &&
        mesh_model_sub_check_internal(pmodel, (uint16_t)(0x8000u | index)))
    {
        return CFG_STATUS_SUCCESS;
    }
    /* Taken before the list is cleared, so that a label the list holds survives. */
    index = vir_addr_add(label);
    if (index >= mesh_node.vir_addr_num)
    {
        return CFG_STATUS_INSUFFICIENT_RESOURCES;
    }
    if (overwrite)
    {
        mesh_model_sub_clear(pmodel);
    }
    if (!mesh_model_sub(pmodel, (uint16_t)(0x8000u | index)))
    {
        vir_addr_delete(index);
        if (overwrite)
        {
            cfg_store_model(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, pmodel);
        }
        return CFG_STATUS_INSUFFICIENT_RESOURCES;
    }
    cfg_store_index(MESH_FLASH_PARAMS_VIR_ADDR, index);
    cfg_store_model(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, pmodel);
    return CFG_STATUS_SUCCESS;
}

static void cfg_model_sub(uint32_t opcode, const uint8_t *p, uint16_t len)
{
    bool virt = opcode == CFG_OP_MODEL_SUB_VA_ADD || opcode == CFG_OP_MODEL_SUB_VA_DELETE ||
                opcode == CFG_OP_MODEL_SUB_VA_OVERWRITE;
    bool all = opcode == CFG_OP_MODEL_SUB_DELETE_ALL;
    uint16_t addr_len = all ? 0u : (virt ? 16u : 2u);
    uint8_t id_len = cfg_model_id_len(len, (uint16_t)(2u + addr_len));
    if (id_len == 0)
    {
        return;
    }
    uint16_t element_addr = cfg_get_le16(p);
    const uint8_t *label = p + 2;
    uint16_t addr = MESH_UNASSIGNED_ADDR;
    if (virt)
    {
        addr = vir_addr_gen(label);
    }
    else if (!all)
    {
        addr = cfg_get_le16(p + 2);
    }
    uint32_t model_id = cfg_get_model_id(p + 2 + addr_len, id_len);

    mesh_model_t *pmodel;
    cfg_status_t status = cfg_model_lookup(element_addr, model_id, &pmodel);
    if (status == CFG_STATUS_SUCCESS && cfg_is_cfg_model(pmodel))
    {
        status = CFG_STATUS_NOT_A_SUBSCRIBE_MODEL;
    }
    /* A group address other than all-nodes (every node hears it anyway). */
    if (status == CFG_STATUS_SUCCESS && !virt && !all &&
        (mesh_addr_type_classify(addr) != MESH_ADDR_TYPE_GROUP || addr == MESH_GROUP_ADDR_ALL_NODE))
    {
        status = CFG_STATUS_INVALID_ADDRESS;
    }
    if (status == CFG_STATUS_SUCCESS)
    {
        switch (opcode)
        {
        case CFG_OP_MODEL_SUB_ADD:
            if (!mesh_model_sub_check(pmodel, addr))
            {
                if (mesh_model_sub(pmodel, addr))
                {
                    cfg_store_model(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, pmodel);
                }
                else
                {
                    status = CFG_STATUS_INSUFFICIENT_RESOURCES;
                }
            }
            break;
        case CFG_OP_MODEL_SUB_DELETE:
            if (mesh_model_unsub(pmodel, addr))
            {
                cfg_store_model(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, pmodel);
            }
            break;
        case CFG_OP_MODEL_SUB_OVERWRITE:
            mesh_model_sub_clear(pmodel);
            if (!mesh_model_sub(pmodel, addr))
            {
                status = CFG_STATUS_INSUFFICIENT_RESOURCES;
            }
            cfg_store_model(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, pmodel);
            break;
        case CFG_OP_MODEL_SUB_DELETE_ALL:
            mesh_model_sub_clear(pmodel);
            cfg_store_model(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, pmodel);
            break;
        case CFG_OP_MODEL_SUB_VA_ADD:
            status = cfg_sub_va_add(pmodel, label, false);
            break;
        case CFG_OP_MODEL_SUB_VA_OVERWRITE:
            status = cfg_sub_va_add(pmodel, label, true);
            break;
        case CFG_OP_MODEL_SUB_VA_DELETE:
        {
            uint16_t index = vir_addr_get_index(label);
            if (index < mesh_node.vir_addr_num &&
                mesh_model_unsub(pmodel, (uint16_t)(0x8000u | index)))
            {
                vir_addr_delete(index);
                cfg_store_model(MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR, pmodel);
            }
            break;
        }
        default:
            break;
        }
        cfg_evt(CFG_SERVER_EVT_MODEL);
    }
    cfg_sub_status(status, element_addr, addr, model_id);
}

static void cfg_model_sub_get(const uint8_t *p, uint16_t len, bool vendor)
{
    uint8_t id_len = vendor ? 4 : 2;
    if (len != 2u + id_len)
    {
        return;
    }
    uint16_t element_addr = cfg_get_le16(p);
    uint32_t model_id = cfg_get_model_id(p + 2, id_len);
    mesh_model_t *pmodel;
    cfg_status_t status = cfg_model_lookup(element_addr, model_id, &pmodel);
    if (status == CFG_STATUS_SUCCESS && cfg_is_cfg_model(pmodel))
    {
        status = CFG_STATUS_NOT_A_SUBSCRIBE_MODEL;
    }
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, element_addr);
    uint16_t n = (uint16_t)(3 + cfg_put_model_id(out + 3, model_id));
    if (status == CFG_STATUS_SUCCESS)
    {
        /* As many addresses as the answer can carry. */
        uint16_t room = (uint16_t)((ACCESS_PAYLOAD_MAX_SIZE - 3u - n) / 2u);
        uint8_t num =
            mesh_model_sub_dump(pmodel, cfg_srv.list, (uint8_t)(room < 0xFFu ? room : 0xFFu));
        for (uint8_t i = 0; i < num; i++)
        {
            cfg_put_le16(out + n, cfg_srv.list[i]);
            n = (uint16_t)(n + 2);
        }
    }
    cfg_reply(vendor ? CFG_OP_VENDOR_MODEL_SUB_LIST : CFG_OP_SIG_MODEL_SUB_LIST, out, n);
}

/* ======================================================================== bindings */

static void cfg_model_app_bind(const uint8_t *p, uint16_t len, bool bind)
{
    uint8_t id_len = cfg_model_id_len(len, 4);
    if (id_len == 0)
    {
        return;
    }
    uint16_t element_addr = cfg_get_le16(p);
    uint16_t app_g = cfg_get_le16(p + 2);
    uint32_t model_id = cfg_get_model_id(p + 4, id_len);
    if (app_g > CFG_KEY_INDEX_MAX)
    {
        return;
    }
    mesh_model_t *pmodel;
    cfg_status_t status = cfg_model_lookup(element_addr, model_id, &pmodel);
    uint16_t app_local = app_key_index_from_global(app_g);
    if (status == CFG_STATUS_SUCCESS && bind && cfg_is_cfg_model(pmodel))
    {
        /* The configuration models take the device key only. */
        status = CFG_STATUS_CANNOT_BIND;
    }
    else if (status == CFG_STATUS_SUCCESS && app_local >= mesh_node.app_key_num)
    {
        status = CFG_STATUS_INVALID_APP_KEY_INDEX;
    }
    if (status == CFG_STATUS_SUCCESS && pmodel->app_key_binding != NULL)
    {
        bool bound = plt_bit_pool_get(pmodel->app_key_binding, app_local);
        if (bound != bind)
        {
            plt_bit_pool_set(pmodel->app_key_binding, app_local, bind);
            cfg_store_model(MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING, pmodel);
            cfg_evt(CFG_SERVER_EVT_MODEL);
        }
        /* A model unbound from its publication key stops publishing. */
        if (!bind && pmodel->pub_params.pub_addr != MESH_UNASSIGNED_ADDR &&
            pmodel->pub_params.pub_key_info.app_key_index == app_g)
        {
            cfg_pub_disable(pmodel);
        }
    }
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, element_addr);
    cfg_put_le16(out + 3, app_g);
    uint8_t n = cfg_put_model_id(out + 5, model_id);
    cfg_reply(CFG_OP_MODEL_APP_STATUS, out, (uint16_t)(5 + n));
}

static void cfg_model_app_get(const uint8_t *p, uint16_t len, bool vendor)
{
    uint8_t id_len = vendor ? 4 : 2;
    if (len != 2u + id_len)
    {
        return;
    }
    uint16_t element_addr = cfg_get_le16(p);
    uint32_t model_id = cfg_get_model_id(p + 2, id_len);
    mesh_model_t *pmodel;
    cfg_status_t status = cfg_model_lookup(element_addr, model_id, &pmodel);
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, element_addr);
    uint16_t n = (uint16_t)(3 + cfg_put_model_id(out + 3, model_id));
    if (status == CFG_STATUS_SUCCESS)
    {
        uint16_t num = mesh_model_bind_dump(pmodel->pmodel_info, cfg_srv.list, CFG_LIST_MAX);
        n = (uint16_t)(n + cfg_put_key_list(out + n, cfg_srv.list, num));
    }
    cfg_reply(vendor ? CFG_OP_VENDOR_MODEL_APP_LIST : CFG_OP_SIG_MODEL_APP_LIST, out, n);
}

/* ======================================================================== subnets */

static void cfg_node_identity(bool set, const uint8_t *p, uint16_t len)
{
    if (len != (set ? 3u : 2u))
    {
        return;
    }
    uint16_t net_g = cfg_get_le16(p);
    if (net_g > CFG_KEY_INDEX_MAX || (set && p[2] > CFG_NODE_IDENTITY_RUNNING))
    {
        return;
    }
    uint16_t local = net_key_index_from_global(net_g);
    cfg_status_t status = CFG_STATUS_SUCCESS;
    uint8_t identity = CFG_NODE_IDENTITY_STOPPED;
    if (local >= mesh_node.net_key_num)
    {
        status = CFG_STATUS_INVALID_NET_KEY_INDEX;
    }
    else if (mesh_node.features.proxy == MESH_FEATURE_UNSUPPORTED)
    {
        identity = CFG_NODE_IDENTITY_UNSUPPORTED;
    }
    else
    {
        net_key_list_t *pentry = &mesh_node.net_key_list[local];
        if (set && pentry->identity != p[2])
        {
            pentry->identity = p[2];
            if (p[2] == CFG_NODE_IDENTITY_RUNNING)
            {
                mesh_service_identity_adv_start();
            }
            cfg_store_index(MESH_FLASH_PARAMS_NET_KEY, local);
            cfg_evt(CFG_SERVER_EVT_FEATURES);
        }
        identity = pentry->identity;
    }
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, net_g);
    out[3] = identity;
    cfg_reply(CFG_OP_NODE_IDENTITY_STATUS, out, 4);
}

static void cfg_key_refresh_phase(bool set, const uint8_t *p, uint16_t len)
{
    if (len != (set ? 3u : 2u))
    {
        return;
    }
    uint16_t net_g = cfg_get_le16(p);
    uint8_t transition = set ? p[2] : 0;
    if (net_g > CFG_KEY_INDEX_MAX || (set && transition != CFG_KEY_REFRESH_TRANSITION_2 &&
                                      transition != CFG_KEY_REFRESH_TRANSITION_3))
    {
        return;
    }
    uint16_t local = net_key_index_from_global(net_g);
    cfg_status_t status = CFG_STATUS_SUCCESS;
    uint8_t phase = 0;
    if (local >= mesh_node.net_key_num)
    {
        status = CFG_STATUS_INVALID_NET_KEY_INDEX;
    }
    else
    {
        phase = cfg_net_key_phase(local);
        uint8_t steps = 0;
        if (set)
        {
            /* Phase 1 -> 2 (transition 2) or -> normal (3); phase 2 -> normal (3);
             * transition 3 in normal operation changes nothing; a normal subnet cannot
             * go to phase 2. */
            if (phase == 1)
            {
                steps = transition == CFG_KEY_REFRESH_TRANSITION_2 ? 1 : 2;
            }
            else if (phase == 2)
            {
                steps = transition == CFG_KEY_REFRESH_TRANSITION_3 ? 1 : 0;
            }
            else if (transition == CFG_KEY_REFRESH_TRANSITION_2)
            {
                status = CFG_STATUS_CANNOT_UPDATE;
            }
        }
        if (steps != 0)
        {
            mesh_key_refresh(steps, local);
            cfg_store_index(MESH_FLASH_PARAMS_NET_KEY, local);
            cfg_store_app_keys_of(local);
            cfg_evt(CFG_SERVER_EVT_NET_KEY);
            phase = cfg_net_key_phase(local);
        }
    }
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, net_g);
    out[3] = phase;
    cfg_reply(CFG_OP_KEY_REFRESH_PHASE_STATUS, out, 4);
}

/* ======================================================================== heartbeat */

static void cfg_hb_pub_status(cfg_status_t status)
{
    hb_pub_t pub;
    hb_pub_get(&pub);
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, pub.dst);
    out[3] = pub.count_log;
    out[4] = pub.period_log;
    out[5] = pub.ttl;
    cfg_put_le16(out + 6, pub.features);
    cfg_put_le16(out + 8, pub.net_key_index);
    cfg_reply(CFG_OP_HB_PUB_STATUS, out, 10);
}

static void cfg_hb_pub_set(const uint8_t *p, uint16_t len)
{
    if (len != 9)
    {
        return;
    }
    hb_pub_t pub;
    memset(&pub, 0, sizeof(pub));
    pub.dst = cfg_get_le16(p);
    pub.count_log = p[2];
    pub.period_log = p[3];
    pub.ttl = p[4];
    pub.features = cfg_get_le16(p + 5);
    pub.net_key_index = cfg_get_le16(p + 7);
    if (pub.ttl > 0x7F || pub.net_key_index > CFG_KEY_INDEX_MAX)
    {
        return;
    }
    cfg_status_t status = CFG_STATUS_SUCCESS;
    if (mesh_addr_type_classify(pub.dst) == MESH_ADDR_TYPE_VIRTUAL)
    {
        status = CFG_STATUS_INVALID_ADDRESS;
    }
    else if ((pub.count_log > CFG_HB_LOG_MAX && pub.count_log != CFG_HB_COUNT_ALWAYS) ||
             pub.period_log > CFG_HB_LOG_MAX)
    {
        status = CFG_STATUS_CANNOT_SET;
    }
    else if (pub.dst != MESH_UNASSIGNED_ADDR &&
             net_key_index_from_global(pub.net_key_index) >= mesh_node.net_key_num)
    {
        status = CFG_STATUS_INVALID_NET_KEY_INDEX;
    }
    else
    {
        if (pub.dst == MESH_UNASSIGNED_ADDR)
        {
            /* Publication off: the whole state is cleared. */
            memset(&pub, 0, sizeof(pub));
        }
        if (hb_pub_set(&pub))
        {
            mesh_flash_store(MESH_FLASH_PARAMS_HB_PARAMS, NULL);
            cfg_evt(CFG_SERVER_EVT_FEATURES);
        }
        else
        {
            status = CFG_STATUS_CANNOT_SET;
        }
    }
    cfg_hb_pub_status(status);
}

static void cfg_hb_sub_status(cfg_status_t status)
{
    hb_sub_t sub;
    hb_sub_get(&sub);
    uint8_t *out = cfg_srv.buf + 3;
    out[0] = (uint8_t)status;
    cfg_put_le16(out + 1, sub.src);
    cfg_put_le16(out + 3, sub.dst);
    out[5] = sub.period_log;
    out[6] = cfg_count_log(sub.count);
    out[7] = sub.min_hops;
    out[8] = sub.max_hops;
    cfg_reply(CFG_OP_HB_SUB_STATUS, out, 9);
}

static void cfg_hb_sub_set(const uint8_t *p, uint16_t len)
{
    if (len != 5)
    {
        return;
    }
    hb_sub_t sub;
    memset(&sub, 0, sizeof(sub));
    sub.src = cfg_get_le16(p);
    sub.dst = cfg_get_le16(p + 2);
    sub.period_log = p[4];
    if (sub.period_log > CFG_HB_LOG_MAX)
    {
        return;
    }
    cfg_status_t status = CFG_STATUS_SUCCESS;
    mesh_addr_type_t dst_type = mesh_addr_type_classify(sub.dst);
    if ((sub.src != MESH_UNASSIGNED_ADDR &&
         mesh_addr_type_classify(sub.src) != MESH_ADDR_TYPE_UNICAST) ||
        dst_type == MESH_ADDR_TYPE_VIRTUAL ||
        (dst_type == MESH_ADDR_TYPE_UNICAST && sub.dst != mesh_node.unicast_addr))
    {
        /* Heartbeats are counted for the primary element or a group only. */
        status = CFG_STATUS_INVALID_ADDRESS;
    }
    else if (!hb_sub_set(&sub))
    {
        status = CFG_STATUS_CANNOT_SET;
    }
    else
    {
        cfg_evt(CFG_SERVER_EVT_FEATURES);
    }
    cfg_hb_sub_status(status);
}

/* ======================================================================== low power node */

static void cfg_lpn_poll_timeout_get(const uint8_t *p, uint16_t len)
{
    if (len != 2)
    {
        return;
    }
    uint16_t lpn_addr = cfg_get_le16(p);
    if (mesh_addr_type_classify(lpn_addr) != MESH_ADDR_TYPE_UNICAST)
    {
        return;
    }
    uint32_t poll_to = 0;
    if (mesh_node.features.fn != MESH_FEATURE_UNSUPPORTED)
    {
        for (uint16_t i = 0; i < mesh_node.net_key_num && poll_to == 0; i++)
        {
            if (mesh_node.net_key_list[i].key_state != MESH_KEY_STATE_INVALID &&
                !net_key_is_frnd_key(i))
            {
                poll_to = fn_get_poll_to(lpn_addr, i);
            }
        }
    }
    uint8_t *out = cfg_srv.buf + 3;
    cfg_put_le16(out, lpn_addr);
    cfg_put_le24(out + 2, poll_to & 0xFFFFFFu);
    cfg_reply(CFG_OP_LPN_POLL_TIMEOUT_STATUS, out, 5);
}

/* ======================================================================== node reset */

static void cfg_node_reset(const uint8_t *p, uint16_t len)
{
    (void)p;
    if (len != 0)
    {
        return;
    }
    /* The status goes out (encrypted with the keys about to be removed) first. */
    cfg_reply(CFG_OP_NODE_RESET_STATUS, cfg_srv.buf + 3, 0);
    printi("cfg_server: node reset by 0x%04x", cfg_srv.src);
    hb_deinit();
    if (cfg_srv.defaults_taken)
    {
        mesh_node.features.relay = cfg_srv.relay;
        mesh_node.features.proxy = cfg_srv.proxy;
        mesh_node.features.fn = cfg_srv.fn;
        mesh_node.features.snb = cfg_srv.snb;
        mesh_node.net_trans_count = cfg_srv.net_trans_count;
        mesh_node.net_trans_steps = cfg_srv.net_trans_steps;
        mesh_node.relay_retrans_count = cfg_srv.relay_retrans_count;
        mesh_node.relay_retrans_steps = cfg_srv.relay_retrans_steps;
    }
    /* Cleaning the node stores what it releases (virtual addresses of subscriptions),
     * so storage is erased after it: the node is left with nothing stored. */
    mesh_node_clean();
    if (cfg_srv.defaults_taken)
    {
        mesh_node.ttl = cfg_srv.ttl;
    }
    mesh_flash_clear();
    cfg_evt(CFG_SERVER_EVT_NODE_RESET);
}

/* ======================================================================== entry */

void cfg_server_init(void)
{
    cfg_server_info()->model_receive = cfg_server_receive;
    cfg_srv.defaults_taken = true;
    cfg_srv.relay = mesh_node.features.relay;
    cfg_srv.proxy = mesh_node.features.proxy;
    cfg_srv.fn = mesh_node.features.fn;
    cfg_srv.snb = mesh_node.features.snb;
    cfg_srv.ttl = mesh_node.ttl;
    cfg_srv.net_trans_count = mesh_node.net_trans_count;
    cfg_srv.net_trans_steps = mesh_node.net_trans_steps;
    cfg_srv.relay_retrans_count = mesh_node.relay_retrans_count;
    cfg_srv.relay_retrans_steps = mesh_node.relay_retrans_steps;
}

void cfg_server_cb_set(cfg_server_cb_pf pf_cb)
{
    cfg_srv.pf_cb = pf_cb;
}

bool cfg_server_handle(uint16_t src, uint16_t net_key_index, uint8_t ttl, const uint8_t *pdata,
                       uint16_t len)
{
    uint32_t opcode = 0;
    uint8_t op_len = access_opcode_parse(pdata, len, &opcode);
    if (op_len == 0)
    {
        return false;
    }
    const uint8_t *p = pdata + op_len;
    uint16_t n = (uint16_t)(len - op_len);
    cfg_srv.src = src;
    cfg_srv.net_key_index = net_key_index;
    cfg_srv.ttl_rx = ttl;
    cfg_srv.opcode = opcode;
    switch (opcode)
    {
    case CFG_OP_COMPO_DATA_GET:
        cfg_compo_data_get(p, n);
        break;
    case CFG_OP_BEACON_GET:
    case CFG_OP_BEACON_SET:
        cfg_beacon(opcode == CFG_OP_BEACON_SET, p, n);
        break;
    case CFG_OP_DEFAULT_TTL_GET:
    case CFG_OP_DEFAULT_TTL_SET:
        cfg_default_ttl(opcode == CFG_OP_DEFAULT_TTL_SET, p, n);
        break;
    case CFG_OP_PROXY_GET:
    case CFG_OP_PROXY_SET:
        cfg_proxy(opcode == CFG_OP_PROXY_SET, p, n);
        break;
    case CFG_OP_FRIEND_GET:
    case CFG_OP_FRIEND_SET:
        cfg_friend(opcode == CFG_OP_FRIEND_SET, p, n);
        break;
    case CFG_OP_RELAY_GET:
    case CFG_OP_RELAY_SET:
        cfg_relay(opcode == CFG_OP_RELAY_SET, p, n);
        break;
    case CFG_OP_NET_TRANSMIT_GET:
    case CFG_OP_NET_TRANSMIT_SET:
        cfg_net_transmit(opcode == CFG_OP_NET_TRANSMIT_SET, p, n);
        break;
    case CFG_OP_NET_KEY_ADD:
        cfg_net_key_add_update(false, p, n);
        break;
    case CFG_OP_NET_KEY_UPDATE:
        cfg_net_key_add_update(true, p, n);
        break;
    case CFG_OP_NET_KEY_DELETE:
        cfg_net_key_delete(p, n);
        break;
    case CFG_OP_NET_KEY_GET:
        cfg_net_key_get(p, n);
        break;
    case CFG_OP_APP_KEY_ADD:
        cfg_app_key(CFG_KEY_ADD, p, n);
        break;
    case CFG_OP_APP_KEY_UPDATE:
        cfg_app_key(CFG_KEY_UPDATE, p, n);
        break;
    case CFG_OP_APP_KEY_DELETE:
        cfg_app_key(CFG_KEY_DELETE, p, n);
        break;
    case CFG_OP_APP_KEY_GET:
        cfg_app_key_get(p, n);
        break;
    case CFG_OP_MODEL_PUB_GET:
        cfg_model_pub_get(p, n);
        break;
    case CFG_OP_MODEL_PUB_SET:
    case CFG_OP_MODEL_PUB_VA_SET:
        cfg_model_pub_set(p, n, opcode == CFG_OP_MODEL_PUB_VA_SET);
        break;
    case CFG_OP_MODEL_SUB_ADD:
    case CFG_OP_MODEL_SUB_DELETE:
    case CFG_OP_MODEL_SUB_OVERWRITE:
    case CFG_OP_MODEL_SUB_DELETE_ALL:
    case CFG_OP_MODEL_SUB_VA_ADD:
    case CFG_OP_MODEL_SUB_VA_DELETE:
    case CFG_OP_MODEL_SUB_VA_OVERWRITE:
        cfg_model_sub(opcode, p, n);
        break;
    case CFG_OP_SIG_MODEL_SUB_GET:
    case CFG_OP_VENDOR_MODEL_SUB_GET:
        cfg_model_sub_get(p, n, opcode == CFG_OP_VENDOR_MODEL_SUB_GET);
        break;
    case CFG_OP_MODEL_APP_BIND:
    case CFG_OP_MODEL_APP_UNBIND:
        cfg_model_app_bind(p, n, opcode == CFG_OP_MODEL_APP_BIND);
        break;
    case CFG_OP_SIG_MODEL_APP_GET:
    case CFG_OP_VENDOR_MODEL_APP_GET:
        cfg_model_app_get(p, n, opcode == CFG_OP_VENDOR_MODEL_APP_GET);
        break;
    case CFG_OP_NODE_IDENTITY_GET:
    case CFG_OP_NODE_IDENTITY_SET:
        cfg_node_identity(opcode == CFG_OP_NODE_IDENTITY_SET, p, n);
        break;
    case CFG_OP_KEY_REFRESH_PHASE_GET:
    case CFG_OP_KEY_REFRESH_PHASE_SET:
        cfg_key_refresh_phase(opcode == CFG_OP_KEY_REFRESH_PHASE_SET, p, n);
        break;
    case CFG_OP_HB_PUB_GET:
        if (n == 0)
        {
            cfg_hb_pub_status(CFG_STATUS_SUCCESS);
        }
        break;
    case CFG_OP_HB_PUB_SET:
        cfg_hb_pub_set(p, n);
        break;
    case CFG_OP_HB_SUB_GET:
        if (n == 0)
        {
            cfg_hb_sub_status(CFG_STATUS_SUCCESS);
        }
        break;
    case CFG_OP_HB_SUB_SET:
        cfg_hb_sub_set(p, n);
        break;
    case CFG_OP_LPN_POLL_TIMEOUT_GET:
        cfg_lpn_poll_timeout_get(p, n);
        break;
    case CFG_OP_NODE_RESET:
        cfg_node_reset(p, n);
        break;
    default:
        return false;
    }
    return true;
}

bool cfg_server_receive(mesh_msg_p pmesh_msg)
{
    /* Configuration requests come from a unicast source to the primary element. */
    if (mesh_addr_type_classify(pmesh_msg->src) != MESH_ADDR_TYPE_UNICAST ||
        pmesh_msg->dst != mesh_node.unicast_addr || mesh_node.node_state != PROV_NODE)
    {
        return false;
    }
    return cfg_server_handle(pmesh_msg->src, pmesh_msg->net_key_index, pmesh_msg->ttl,
                             pmesh_msg->pbuffer + pmesh_msg->msg_offset, pmesh_msg->msg_len);
}
