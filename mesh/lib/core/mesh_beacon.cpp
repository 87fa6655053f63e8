/*
 * Mesh beacons: sending the unprovisioned device beacon and the secure network beacons
 * of the node's subnets on the beacon timer, and receiving beacons: unprovisioned device
 * beacons are reported to the application, secure network beacons are authenticated
 * and drive the IV Update and Key Refresh procedures.
 */
#include <stddef.h>
#include <string.h>

#include "mesh_beacon.h"
#include "mesh_beacon_links.h"
#include "gap_scheduler.h"
#include "mesh_bearer.h"
#include "mesh_device_info.h"
#include "mesh_flash.h"
#include "mesh_inner_msg.h"
#include "mesh_node.h"
#include "mesh_security.h"
#include "platform_diagnose.h"
#include "platform_misc.h"
#include "platform_os.h"

#define MM_ID MM_BEACON

/* Context argument of proxy_service_send, which sends on the proxy service's own context. */
#define BEACON_PROXY_CTX_ANY 0xFF

plt_timer_t beacon_timer;
beacon_param_t beacon_param;

/* Network-key entry whose secure network beacon was sent last. */
static uint16_t net_key_index;

/* ---- helpers ---- */

static bool beacon_node_provisioned(void)
{
    return mesh_node.node_state == PROV_NODE;
}

/* Beacon period of the node's current kind, in milliseconds. */
static uint32_t beacon_period(void)
{
    if (beacon_node_provisioned())
    {
        return mesh_node.snb_interval != 0
                   ? (uint32_t)mesh_node.snb_interval * MESH_BEACON_INTERVAL_UNIT
                   : MESH_SNB_PERIOD;
    }
    return mesh_node.udb_interval != 0
               ? (uint32_t)mesh_node.udb_interval * MESH_BEACON_INTERVAL_UNIT
               : MESH_UDB_PERIOD;
}

/* The scheduler task that owns an advertising-data buffer. */
static gap_sched_task_p beacon_task_of(uint8_t *padv_data)
{
    return (gap_sched_task_p)(padv_data - offsetof(gap_sched_task_t, adv_data));
}

static void beacon_task_retrans_apply(uint8_t *padv_data, const beacon_retrans_t *pretrans)
{
    if (pretrans->retrans_count != 0)
    {
        gap_sched_task_p ptask = beacon_task_of(padv_data);
        ptask->retrans_count = pretrans->retrans_count;
        ptask->retrans_interval = pretrans->retrans_interval;
    }
}

/* A network-key entry that holds a key of its own. Friendship-key entries carry only
 * the friendship credentials: no network ID and no beacon key. */
static bool beacon_net_key_usable(uint16_t key_index)
{
    return mesh_node.net_key_list[key_index].key_state != MESH_KEY_STATE_INVALID &&
           !net_key_is_frnd_key(key_index);
}

static uint32_t beacon_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static void beacon_put_be32(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

/* Compares two authentication values without stopping at the first difference. */
static bool beacon_auth_equal(const uint8_t *a, const uint8_t *b)
{
    uint8_t diff = 0;
    for (uint8_t i = 0; i < MESH_BEACON_AUTH_SIZE; i++)
    {
        diff |= (uint8_t)(a[i] ^ b[i]);
    }
    return diff == 0;
}

/* ---- on and off ---- */

void beacon_start(void)
{
    if (beacon_node_provisioned())
    {
        mesh_node.features.snb = 1;
    }
    else
    {
        mesh_node.features.udb = 1;
    }

    uint32_t period = beacon_period();
    if (beacon_timer != NULL)
    {
        plt_timer_change_period(beacon_timer, period, 0);
    }
    else
    {
        beacon_timer =
            plt_timer_create("beacon", period, true, MESH_BEACON_TIMER_ID, beacon_timeout_cb);
        if (beacon_timer == NULL)
        {
            printe("beacon_start: fail, timer is not created");
        }
        else
        {
            plt_timer_start(beacon_timer, 0);
        }
    }

    /* One beacon at once, whether or not the timer could be set up. */
    beacon_send();
}

void beacon_stop(void)
{
    if (beacon_node_provisioned())
    {
        mesh_node.features.snb = 0;
    }
    else
    {
        mesh_node.features.udb = 0;
    }
    if (beacon_timer != NULL)
    {
        plt_timer_delete(beacon_timer, 0);
        beacon_timer = NULL;
    }
}

void beacon_deinit(void)
{
    beacon_stop();
    memset(&beacon_param, 0, sizeof(beacon_param));
}

bool beacon_cfg(beacon_cfg_type_t type, const uint8_t *pparam, uint16_t param_len)
{
    if (pparam == NULL)
    {
        return false;
    }
    switch (type)
    {
    case BEACON_CFG_TYPE_UDB_RETRANS_COUNT:
    case BEACON_CFG_TYPE_SNB_RETRANS_COUNT:
        if (param_len != 1)
        {
            return false;
        }
        if (type == BEACON_CFG_TYPE_UDB_RETRANS_COUNT)
        {
            beacon_param.udb.retrans_count = pparam[0];
        }
        else
        {
            beacon_param.snb.retrans_count = pparam[0];
        }
        return true;
    case BEACON_CFG_TYPE_UDB_RETRANS_INTERVAL:
    case BEACON_CFG_TYPE_SNB_RETRANS_INTERVAL:
    {
        if (param_len != 2)
        {
            return false;
        }
        uint16_t interval = (uint16_t)(pparam[0] | (pparam[1] << 8));
        if (type == BEACON_CFG_TYPE_UDB_RETRANS_INTERVAL)
        {
            beacon_param.udb.retrans_interval = interval;
        }
        else
        {
            beacon_param.snb.retrans_interval = interval;
        }
        return true;
    }
    default:
        return false;
    }
}

/* ---- timer ---- */

void beacon_timeout_cb(plt_timer_t ptimer)
{
    (void)ptimer;
    mesh_inner_msg_t msg;
    msg.type = MESH_BEACON_TIMEOUT;
    msg.sub_type = 0;
    msg.pbuf = NULL;
    msg.parm = 0;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("beacon_timeout_cb: fail, send message failed!");
    }

    if (!beacon_node_provisioned() && beacon_timer != NULL)
    {
        /* Unprovisioned device beacons are spread out: every period gets 0 to 255 ms
         * more. */
        uint8_t jitter = 0;
        plt_rand(&jitter, sizeof(jitter));
        plt_timer_change_period(beacon_timer, beacon_period() + jitter, 0);
    }
}

void beacon_send(void)
{
    if (beacon_node_provisioned())
    {
        beacon_snb_send();
    }
    else
    {
        beacon_udb_send();
    }
}

/* ---- sending ---- */

void beacon_udb_send(void)
{
    if (pb_adv_link_check())
    {
        /* The radio belongs to the provisioning link. */
        return;
    }
    uint8_t *padv_data = (uint8_t *)gap_sched_task_get();
    if (padv_data == NULL)
    {
        return;
    }
    beacon_task_retrans_apply(padv_data, &beacon_param.udb);

    beacon_t *pbeacon = (beacon_t *)(padv_data + BEARER_ADV_HEADER_SIZE);
    uint8_t len = MESH_BEACON_UDB_LEN;
    pbeacon->type = MESH_BEACON_TYPE_UNB;
    memcpy(pbeacon->udb.dev_uuid, mesh_node.dev_uuid, MESH_BEACON_DEV_UUID_SIZE);
    pbeacon->udb.oob_info[0] = (uint8_t)(mesh_node.oob_info >> 8);
    pbeacon->udb.oob_info[1] = (uint8_t)mesh_node.oob_info;
    if (mesh_node.uri_flag)
    {
        memcpy(pbeacon->udb.uri_hash, mesh_node.uri_hash, MESH_BEACON_URI_HASH_SIZE);
        len = MESH_BEACON_UDB_LEN_URI;
    }

    printi("beacon_udb_send: udb = ");
    dprintt(pbeacon, len);
    bearer_send(BEARER_PKT_TYPE_MESH_BEACON, padv_data, len);
}

void beacon_snb_send(void)
{
    uint16_t num = mesh_node.net_key_num;
    if (net_key_valid_num() == 0 || num == 0)
    {
        return;
    }

    /* The subnets take turns, one beacon per tick, in entry order. */
    uint16_t index = net_key_index;
    bool found = false;
    for (uint16_t step = 0; step < num && !found; step++)
    {
        index = (uint16_t)((index + 1u) % num);
        found = beacon_net_key_usable(index);
    }
    if (!found)
    {
        return;
    }
    net_key_index = index;

    uint8_t *padv_data = (uint8_t *)gap_sched_task_get();
    if (padv_data == NULL)
    {
        return;
    }
    beacon_task_retrans_apply(padv_data, &beacon_param.snb);

    beacon_t *pbeacon = (beacon_t *)(padv_data + BEARER_ADV_HEADER_SIZE);
    beacon_snb_gen(index, pbeacon);
    printi("beacon_snb_send: NetKey index = %d, snb = ", index);
    dprintt(pbeacon, MESH_BEACON_SNB_LEN);
    bearer_send(BEARER_PKT_TYPE_MESH_BEACON, padv_data, MESH_BEACON_SNB_LEN);
}

bool beacon_snb_gen(uint16_t key_index, beacon_t *pbeacon)
{
    const net_key_list_t *pentry = &mesh_node.net_key_list[key_index];
    uint8_t loop = key_state_to_tx_loop(pentry->key_state);
    if (loop == MESH_KEY_LOOP_NONE || net_key_is_frnd_key(key_index) ||
        pentry->pnet_key[loop] == NULL)
    {
        return false;
    }
    const net_key_t *pkey = pentry->pnet_key[loop];

    pbeacon->type = MESH_BEACON_TYPE_SNB;
    pbeacon->snb.key_refresh_flag = key_state_to_key_refresh_flag(pentry->key_state) ? 1 : 0;
    pbeacon->snb.iv_update_flag = mesh_node.iv_update_flag;
    pbeacon->snb.rfu = 0;
    memcpy(pbeacon->snb.net_id, pkey->net_id, MESH_BEACON_NET_ID_SIZE);
    /* During an update iv_index already holds the new index, which the beacon announces. */
    beacon_put_be32(pbeacon->snb.iv_index, mesh_node.iv_index);
    beacon_auth_snb(pkey->beacon_key, (const uint8_t *)&pbeacon->snb, pbeacon->snb.auth);
    return true;
}

void beacon_auth_snb(const uint8_t beacon_key[16], const uint8_t *beacon_value,
                     uint8_t auth_value[MESH_BEACON_AUTH_SIZE])
{
    uint8_t mac[MESH_SEC_KEY_SIZE];
    mesh_aes_cmac(mac, beacon_key, beacon_value, MESH_BEACON_SNB_AUTH_MSG_LEN);
    memcpy(auth_value, mac, MESH_BEACON_AUTH_SIZE);
}

void beacon_snb_send_via_proxy(void)
{
    beacon_t beacon;
    if (mesh_node.net_key_num == 0 || !beacon_snb_gen(0, &beacon))
    {
        return;
    }
    if (proxy_service_send(BEACON_PROXY_CTX_ANY, PROXY_PDU_TYPE_MESH_BEACON, 0, (uint8_t *)&beacon,
                           MESH_BEACON_SNB_LEN))
    {
        printi("beacon_snb_send_via_proxy: snb = ");
        dprinti(&beacon, MESH_BEACON_SNB_LEN);
    }
}

/* ---- receiving ---- */

bool beacon_filter(const uint8_t *pbuffer, uint8_t len)
{
    if (pbuffer == NULL || len == 0)
    {
        return false;
    }
    switch (pbuffer[0])
    {
    case MESH_BEACON_TYPE_UNB:
        return len == MESH_BEACON_UDB_LEN || len == MESH_BEACON_UDB_LEN_URI;
    case MESH_BEACON_TYPE_SNB:
        return len == MESH_BEACON_SNB_LEN;
    default:
        return false;
    }
}

bool beacon_filter_snb(const beacon_snb_t *pbeacon)
{
    (void)pbeacon;
    return true;
}

void beacon_receive(uint8_t *bt_addr, uint8_t bt_addr_type, int8_t rssi, uint8_t *pbuffer,
                    uint8_t len)
{
    if (!beacon_node_provisioned() || !beacon_filter(pbuffer, len))
    {
        return;
    }

    switch (pbuffer[0])
    {
    case MESH_BEACON_TYPE_SNB:
    {
        const beacon_snb_t *psnb = (const beacon_snb_t *)(pbuffer + 1);
        if (beacon_filter_snb(psnb))
        {
            beacon_handle_snb(psnb);
        }
        break;
    }
    case MESH_BEACON_TYPE_UNB:
        printt("beacon_receive: Scan DevUUID = ");
        dprintt(pbuffer + 1, MESH_BEACON_DEV_UUID_SIZE);
        if (pf_device_info_cb != NULL)
        {
            /* The length handed on counts the octets at pdata: the body, without the
             * type octet in front of it. */
            device_info_t info;
            info.type = DEVICE_INFO_UDB;
            info.len = (uint8_t)(len - 1);
            info.pdata = pbuffer + 1;
            pf_device_info_cb(bt_addr, bt_addr_type, rssi, &info);
        }
        break;
    default:
        break;
    }
}

void beacon_handle_snb(const beacon_snb_t *pbeacon)
{
    printt("beacon_handle_snb: snb =");
    dprintt(pbeacon, MESH_BEACON_SNB_LEN - 1);

    uint32_t iv_index = beacon_be32(pbeacon->iv_index);
    bool iv_update_flag = pbeacon->iv_update_flag != 0;
    bool key_refresh_flag = pbeacon->key_refresh_flag != 0;
    /* A later state: a higher index, or the end of the update the node is in. */
    bool iv_change = iv_index > mesh_node.iv_index || (iv_index == mesh_node.iv_index &&
                                                       mesh_node.iv_update_flag && !iv_update_flag);

    for (uint16_t index = 0; index < mesh_node.net_key_num; index++)
    {
        const net_key_list_t *pentry = &mesh_node.net_key_list[index];
        if (!beacon_net_key_usable(index))
        {
            continue;
        }
        for (uint8_t loop = 0; loop < 2; loop++)
        {
            if ((loop == 0 && pentry->key_state == MESH_KEY_STATE_NORMAL2) ||
                (loop == 1 && pentry->key_state == MESH_KEY_STATE_NORMAL1))
            {
                continue;
            }
            const net_key_t *pkey = pentry->pnet_key[loop];
            if (pkey == NULL || memcmp(pkey->net_id, pbeacon->net_id, MESH_BEACON_NET_ID_SIZE) != 0)
            {
                continue;
            }

            /* A secondary subnet does not move the IV index of a node on the primary one. */
            bool iv_proposal =
                iv_change && !(pentry->net_key_index_g != 0 && net_key_primary_subnet_check());
            uint8_t key_refresh = net_key_refresh_check(index, loop, key_refresh_flag);
            printi("beacon_handle_snb: NetKey %d-%d, iv update = %d, key refresh = %d", index, loop,
                   iv_proposal, key_refresh);
            if (!iv_proposal && key_refresh == 0)
            {
                continue;
            }

            uint8_t auth[MESH_BEACON_AUTH_SIZE];
            beacon_auth_snb(pkey->beacon_key, (const uint8_t *)pbeacon, auth);
            if (!beacon_auth_equal(auth, pbeacon->auth))
            {
                printw("beacon_handle_snb: fail, Auth Value Error!");
                continue;
            }

            if (iv_proposal)
            {
                iv_index_update_try(iv_index, iv_update_flag);
            }
            mesh_key_refresh(key_refresh, index);
            if (key_refresh != 0)
            {
                /* The new phase is kept across a restart, with the keys it left. */
                mesh_flash_store(MESH_FLASH_PARAMS_NET_KEY, &index);
                for (uint16_t i = 0; i < mesh_node.app_key_num; i++)
                {
                    if (mesh_node.app_key_list[i].key_state != MESH_KEY_STATE_INVALID &&
                        mesh_node.app_key_list[i].net_key_binding == index)
                    {
                        mesh_flash_store(MESH_FLASH_PARAMS_APP_KEY, &i);
                    }
                }
            }
            return;
        }
    }
}

/* ---- URI hash ---- */

void beacon_uri_hash_gen(const uint8_t *uri_data, uint16_t len)
{
    /* The Mesh Profile's URI Hash is the first four octets of s1(URI Data). */
    uint8_t hash[MESH_SEC_KEY_SIZE];
    mesh_s1(hash, uri_data, len);
    memcpy(mesh_node.uri_hash, hash, MESH_BEACON_URI_HASH_SIZE);
    mesh_node.uri_flag = 1;
}
