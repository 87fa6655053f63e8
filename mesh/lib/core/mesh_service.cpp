/*
 * Service advertising of the mesh GATT services.
 *
 * Advertising data as built (31 octets at most):
 *   0-2    02 01 06              Flags: LE General Discoverable, BR/EDR not supported
 *   3-6    03 02 uuid            Incomplete List of 16-bit Service UUIDs
 *   7-10   len 16 uuid           Service Data, 16-bit UUID
 *   11-    provisioning: Device UUID (16), OOB Information (2, low octet first)
 *          proxy: 0x00, Network ID (8) [+ 0A FF company 00 device address (6)]
 *                 0x01, Hash (8), Random (8)
 *
 * The service timer sends one advertisement per tick, of the kind the node state asks
 * for; a node with several subnets advertises their Network IDs in turn. The identity
 * timer runs beside it for 60 seconds.
 */
#include "mesh_service.h"

#include <string.h>

#include "bluetooth/gap/gap.h"
#include "gap_scheduler.h"
#include "mesh_bearer.h"
#include "mesh_device_info.h"
#include "mesh_inner_msg.h"
#include "mesh_node.h"
#include "mesh_node_key.h"
#include "mesh_proxy_ctx.h"
#include "mesh_security.h"
#include "platform_diagnose.h"
#include "platform_misc.h"
#include "provision_adv.h"
#include "provision_service.h"
#include "proxy_service.h"

#define MM_ID MM_SERVICE

#define SERVICE_AD_TYPE_SERVICE_DATA 0x16u
#define SERVICE_DATA_OFFSET          11u

const uint8_t mesh_service_adv_data_header[11] = {0x02, 0x01, 0x06, 0x03, 0x02, 0x00,
                                                  0x00, 0x15, 0x16, 0x00, 0x00};

plt_timer_t mesh_service_adv_timer = NULL;
plt_timer_t mesh_service_id_adv_timer = NULL;
uint16_t mesh_service_id_adv_count = 0;
mesh_service_adv_param_t mesh_service_adv_param;
bool mesh_service_proxy_adv_with_bt_addr = false;

/* Last subnets advertised with Network ID and with Node Identity. */
static uint16_t mesh_service_net_id_index = 0;
static uint16_t mesh_service_identity_index = 0;

void mesh_service_init(void)
{
    prov_proxy_ctx_id = proxy_ctx_allocate(prov_client_data_in_write, prov_service_receive);
    proxy_ctx_id = proxy_ctx_allocate(proxy_client_data_in_write, proxy_service_receive);
    proxy_ctx_set_filter_type(proxy_ctx_id, PROXY_CFG_FILTER_TYPE_BLACK_LIST);
}

/* Copies the header with the service's UUID and the service-data length. */
static void mesh_service_header(uint8_t *pdata, uint16_t uuid, uint8_t service_data_len)
{
    memcpy(pdata, mesh_service_adv_data_header, sizeof(mesh_service_adv_data_header));
    pdata[5] = (uint8_t)uuid;
    pdata[6] = (uint8_t)(uuid >> 8);
    pdata[7] = service_data_len;
    pdata[9] = (uint8_t)uuid;
    pdata[10] = (uint8_t)(uuid >> 8);
}

static void mesh_service_task_params(uint8_t *pdata, const mesh_service_adv_retrans_t *pparam)
{
    gap_sched_task_p ptask = (gap_sched_task_p)(pdata - offsetof(gap_sched_task_t, adv_data));
    ptask->adv_type = GAP_SCHED_ADV_TYPE_IND;
    if (pparam->retrans_count != 0)
    {
        ptask->retrans_count = pparam->retrans_count;
        ptask->retrans_interval = pparam->retrans_interval;
    }
}

/* true for an entry that holds a subnet's key with a slot to send with. */
static bool mesh_service_subnet_valid(uint16_t index)
{
    const net_key_list_t *pentry = &mesh_node.net_key_list[index];
    return (pentry->net_key_index_g & MESH_FRND_KEY_FLAG) == 0 &&
           key_state_to_tx_loop(pentry->key_state) != 2;
}

void mesh_service_timeout_cb(plt_timer_t timer)
{
    mesh_inner_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = timer == mesh_service_adv_timer ? MESH_SERVICE_TIMEOUT : MESH_SERVICE_ID_TIMEOUT;
    msg.pbuf = timer;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("mesh_service_timeout_cb: fail to send message!");
    }
}

void mesh_service_adv_start(void)
{
    uint32_t period;
    if (mesh_node.node_state == PROV_NODE)
    {
        if (mesh_node.features.proxy == MESH_FEATURE_UNSUPPORTED)
        {
            return;
        }
        mesh_node.features.proxy = MESH_FEATURE_ENABLE;
        period =
            mesh_node.proxy_interval != 0 ? mesh_node.proxy_interval * 100u : MESH_PROXY_ADV_PERIOD;
    }
    else
    {
        if (mesh_node.features.prov == MESH_FEATURE_UNSUPPORTED)
        {
            return;
        }
        mesh_node.features.prov = MESH_FEATURE_ENABLE;
        period =
            mesh_node.prov_interval != 0 ? mesh_node.prov_interval * 100u : MESH_PROV_ADV_PERIOD;
    }
    if (mesh_service_adv_timer != NULL)
    {
        plt_timer_change_period(mesh_service_adv_timer, period, 0);
    }
    else
    {
        mesh_service_adv_timer = plt_timer_create("service", period, true, MESH_SERVICE_TIMER_ID,
                                                  mesh_service_timeout_cb);
        if (mesh_service_adv_timer == NULL)
        {
            printe("mesh_service_adv_start: fail, service timer is not created");
        }
        else
        {
            plt_timer_start(mesh_service_adv_timer, 0);
        }
    }
    mesh_service_adv_send();
}

void mesh_service_adv_stop(void)
{
    if (mesh_node.node_state == PROV_NODE)
    {
        mesh_node.features.proxy = MESH_FEATURE_DISABLE;
    }
    else
    {
        mesh_node.features.prov = MESH_FEATURE_DISABLE;
    }
    if (mesh_service_adv_timer != NULL)
    {
        plt_timer_delete(mesh_service_adv_timer, 0);
        mesh_service_adv_timer = NULL;
    }
}

void mesh_service_adv_send(void)
{
    if (gap_sched_link_check())
    {
        return;
    }
    uint8_t *pdata = (uint8_t *)gap_sched_task_get();
    if (pdata == NULL)
    {
        return;
    }
    uint8_t len;
    if (mesh_node.node_state != PROV_NODE)
    {
        if (pb_adv_link_check())
        {
            gap_sched_task_free(pdata);
            return;
        }
        mesh_service_task_params(pdata, &mesh_service_adv_param.prov);
        mesh_service_header(pdata, MESH_SERVICE_UUID_PROVISIONING, 0x15);
        memcpy(pdata + SERVICE_DATA_OFFSET, mesh_node.dev_uuid, 16);
        pdata[27] = (uint8_t)mesh_node.oob_info;
        pdata[28] = (uint8_t)(mesh_node.oob_info >> 8);
        printi("mesh_service_adv_send: provision");
        len = MESH_SERVICE_ADV_LEN_PROV;
    }
    else
    {
        uint16_t num = mesh_node.net_key_num;
        uint16_t index = mesh_service_net_id_index;
        bool found = false;
        for (uint16_t i = 0; i < num && !found; i++)
        {
            index = (uint16_t)((index + 1) % num);
            found = mesh_service_subnet_valid(index);
        }
        if (!found)
        {
            gap_sched_task_free(pdata);
            return;
        }
        mesh_service_net_id_index = index;
        const net_key_list_t *pentry = &mesh_node.net_key_list[index];
        const net_key_t *pkey = pentry->pnet_key[key_state_to_tx_loop(pentry->key_state)];
        mesh_service_task_params(pdata, &mesh_service_adv_param.proxy);
        mesh_service_header(pdata, MESH_SERVICE_UUID_PROXY, 0x0C);
        pdata[11] = PROXY_ADV_TYPE_NET_ID;
        memcpy(pdata + 12, pkey->net_id, 8);
        printi("mesh_service_adv_send: proxy net key index %d", index);
        len = MESH_SERVICE_ADV_LEN_NET_ID;
        if (mesh_service_proxy_adv_with_bt_addr)
        {
            pdata[20] = 0x0A;
            pdata[21] = 0xFF;
            pdata[22] = (uint8_t)MESH_SERVICE_COMPANY_ID;
            pdata[23] = (uint8_t)(MESH_SERVICE_COMPANY_ID >> 8);
            pdata[24] = 0x00;
            gap_get_param(GAP_PARAM_BD_ADDR, pdata + 25);
            len = MESH_SERVICE_ADV_LEN_NET_ID_BDADDR;
        }
    }
    bearer_send(BEARER_PKT_TYPE_GATT_SERVICE_ADV, pdata, len);
}

/* ---- node identity ---- */

void mesh_service_identity_adv_trigger(bool on_off)
{
    if (mesh_node.node_state != PROV_NODE)
    {
        return;
    }
    for (uint16_t i = 0; i < mesh_node.net_key_num; i++)
    {
        if (mesh_node.net_key_list[i].key_state != MESH_KEY_STATE_INVALID)
        {
            mesh_node.net_key_list[i].identity = on_off ? 1 : 0;
        }
    }
}

static void mesh_service_identity_adv_stop(void)
{
    mesh_service_identity_adv_trigger(false);
    if (mesh_service_id_adv_timer != NULL)
    {
        plt_timer_delete(mesh_service_id_adv_timer, 0);
        mesh_service_id_adv_timer = NULL;
    }
}

void mesh_service_identity_adv_start(void)
{
    uint32_t period = mesh_node.identity_interval != 0 ? mesh_node.identity_interval * 100u
                                                       : MESH_IDENTITY_ADV_PERIOD;
    if (mesh_service_id_adv_timer == NULL)
    {
        mesh_service_id_adv_timer =
            plt_timer_create("id", period, true, MESH_SERVICE_ID_TIMER_ID, mesh_service_timeout_cb);
        if (mesh_service_id_adv_timer == NULL)
        {
            printe("mesh_service_identity_adv_start: fail, identity timer is not created");
            return;
        }
    }
    else
    {
        plt_timer_change_period(mesh_service_id_adv_timer, period, 0);
    }
    plt_timer_start(mesh_service_id_adv_timer, 0);
    mesh_service_id_adv_count = (uint16_t)(MESH_IDENTITY_ADV_DURATION / period);
}

void mesh_service_identity_adv_rr(void)
{
    uint16_t num = mesh_node.net_key_num;
    uint16_t index = mesh_service_identity_index;
    bool found = false;
    for (uint16_t i = 0; i < num && !found; i++)
    {
        index = (uint16_t)((index + 1) % num);
        const net_key_list_t *pentry = &mesh_node.net_key_list[index];
        found = pentry->key_state != MESH_KEY_STATE_INVALID && pentry->identity == 1;
    }
    if (!found)
    {
        mesh_service_identity_adv_stop();
        return;
    }
    mesh_service_identity_index = index;
    mesh_service_identity_adv_send(index);
    if (mesh_service_id_adv_count != 0)
    {
        mesh_service_id_adv_count--;
    }
    else
    {
        mesh_service_identity_adv_stop();
    }
}

void mesh_service_identity_adv_send(uint16_t net_key_index)
{
    if (net_key_index >= mesh_node.net_key_num || gap_sched_link_check())
    {
        return;
    }
    uint8_t *pdata = (uint8_t *)gap_sched_task_get();
    if (pdata == NULL)
    {
        return;
    }
    mesh_service_task_params(pdata, &mesh_service_adv_param.proxy);
    mesh_service_header(pdata, MESH_SERVICE_UUID_PROXY, 0x14);
    pdata[11] = PROXY_ADV_TYPE_NODE_IDENTITY;
    plt_rand(pdata + 20, 8);
    const net_key_list_t *pentry = &mesh_node.net_key_list[net_key_index];
    uint8_t loop = key_state_to_tx_loop(pentry->key_state);
    if (loop == 2 || pentry->pnet_key[loop] == NULL)
    {
        gap_sched_task_free(pdata);
        return;
    }
    identity_hash_gen(pdata + 12, pdata + 20, pentry->pnet_key[loop]->identity_key);
    printi("mesh_service_identity_adv_send: proxy node identity with NetKey %d, global index = %d",
           net_key_index, pentry->net_key_index_g);
    bearer_send(BEARER_PKT_TYPE_GATT_SERVICE_ADV, pdata, MESH_SERVICE_ADV_LEN_NODE_ID);
}

/* ---- scanning ---- */

void mesh_service_adv_receive(uint8_t *bt_addr, uint8_t addr_type, int8_t rssi, uint8_t *pbuffer,
                              uint8_t len)
{
    uint16_t pos = 0;
    while (pbuffer != NULL && pos < len)
    {
        uint8_t ad_len = pbuffer[pos];
        if (ad_len < 2 || ad_len > 31 || ad_len > len - pos - 1)
        {
            return;
        }
        const uint8_t *pad = pbuffer + pos + 1;
        uint16_t uuid = ad_len >= 3 ? (uint16_t)(pad[1] | (pad[2] << 8)) : 0;
        if (pad[0] == SERVICE_AD_TYPE_SERVICE_DATA &&
            (uuid == MESH_SERVICE_UUID_PROVISIONING || uuid == MESH_SERVICE_UUID_PROXY))
        {
            if (pf_device_info_cb != NULL)
            {
                device_info_t info;
                info.type = uuid == MESH_SERVICE_UUID_PROVISIONING ? DEVICE_INFO_PROV_ADV
                                                                   : DEVICE_INFO_PROXY_ADV;
                info.len = (uint8_t)(ad_len - 3);
                info.pdata = pbuffer + pos + 4;
                pf_device_info_cb(bt_addr, addr_type, rssi, &info);
            }
            return;
        }
        pos = (uint16_t)(pos + ad_len + 1);
    }
}

/* ---- configuration ---- */

bool mesh_service_adv_cfg(mesh_service_adv_cfg_type_t type, const void *param, uint16_t param_len)
{
    const uint8_t *p = (const uint8_t *)param;
    uint16_t want = (type == MESH_SERVCIE_ADV_CFG_TYPE_PROV_RETRANS_INTERVAL ||
                     type == MESH_SERVCIE_ADV_CFG_TYPE_PROXY_RETRANS_INTERVAL)
                        ? 2
                        : 1;
    if (p == NULL || (uint32_t)type > MESH_SERVCIE_ADV_CFG_TYPE_PROXY_WITH_BT_ADDR ||
        param_len != want)
    {
        return false;
    }
    uint16_t value = want == 2 ? (uint16_t)(p[0] | (p[1] << 8)) : p[0];
    switch (type)
    {
    case MESH_SERVCIE_ADV_CFG_TYPE_PROV_RETRANS_COUNT:
        mesh_service_adv_param.prov.retrans_count = (uint8_t)value;
        break;
    case MESH_SERVCIE_ADV_CFG_TYPE_PROV_RETRANS_INTERVAL:
        mesh_service_adv_param.prov.retrans_interval = value;
        break;
    case MESH_SERVCIE_ADV_CFG_TYPE_PROXY_RETRANS_COUNT:
        mesh_service_adv_param.proxy.retrans_count = (uint8_t)value;
        break;
    case MESH_SERVCIE_ADV_CFG_TYPE_PROXY_RETRANS_INTERVAL:
        mesh_service_adv_param.proxy.retrans_interval = value;
        break;
    default:
        mesh_service_proxy_adv_with_bt_addr = value != 0;
        break;
    }
    return true;
}

void mesh_service_deinit(void)
{
    if (mesh_service_id_adv_timer != NULL)
    {
        plt_timer_delete(mesh_service_id_adv_timer, 0);
        mesh_service_id_adv_timer = NULL;
    }
    mesh_service_adv_stop();
    mesh_service_proxy_adv_with_bt_addr = false;
    memset(&mesh_service_adv_param, 0, sizeof(mesh_service_adv_param));
}
