/*
 * Advertising bearer: mesh PDUs into the advertising data of a GAP scheduler task, and
 * the advertising reports of the scan split into their AD structures, each mesh one
 * handed to its layer.
 */
#include <stddef.h>
#include <string.h>

#include "gap_scheduler.h"
#include "mesh_device_info.h"
#include "mesh_stack.h"
#include "mesh_stack_links.h"
#include "platform_diagnose.h"

#define MM_ID MM_BEARER

static bearer_stats_t bearer_stats;

static gap_sched_task_p bearer_task_of(uint8_t *pdata)
{
    return (gap_sched_task_p)(pdata - offsetof(gap_sched_task_t, adv_data));
}

/* A mesh PDU of len octets at pdata[2]: AD length and type in front, then submitted. */
static bool bearer_send_ad(uint8_t *pdata, uint8_t len, uint8_t ad_type)
{
    if (len == 0 || len > BEARER_ADV_DATA_SIZE_MAX - BEARER_ADV_HEADER_SIZE)
    {
        printe("bearer_send: fail, pdu length %d does not fit the advertising data", len);
        gap_sched_task_free(pdata);
        return false;
    }
    pdata[0] = (uint8_t)(len + 1);
    pdata[1] = ad_type;
    gap_sched_task_p ptask = bearer_task_of(pdata);
    ptask->adv_len = (uint8_t)(len + BEARER_ADV_HEADER_SIZE);
    gap_sched_try(ptask);
    return true;
}

bool bearer_send(bearer_pkt_type_t type, uint8_t *pdata, uint8_t len)
{
    if (pdata == NULL)
    {
        return false;
    }
    switch (type)
    {
    case BEARER_PKT_TYPE_MESH_BEACON:
        return bearer_send_ad(pdata, len, GAP_ADTYPE_MESH_BEACON);
    case BEARER_PKT_TYPE_MESH_PB_ADV:
        return bearer_send_ad(pdata, len, GAP_ADTYPE_MESH_PB_ADV);
    case BEARER_PKT_TYPE_GATT_SERVICE_ADV:
        if (len == 0 || len > BEARER_ADV_DATA_SIZE_MAX)
        {
            printe("bearer_send: fail, service advertising data length %d", len);
            gap_sched_task_free(pdata);
            return false;
        }
        bearer_task_of(pdata)->adv_len = len;
        gap_sched_try(bearer_task_of(pdata));
        return true;
    default:
        printe("bearer_send: fail, unknown packet type %d", type);
        gap_sched_task_free(pdata);
        return false;
    }
}

bool bearer_net_send(uint8_t *pdata, uint8_t len)
{
    return bearer_send_ad(pdata, len, GAP_ADTYPE_MESH_PACKET);
}

device_info_cb_pf pf_device_info_cb = NULL;

/* One AD structure of a non-connectable report: mesh PDUs to their layers. */
static void bearer_mesh_ad(uint8_t ad_type, uint8_t *bt_addr, uint8_t bt_addr_random, int8_t rssi,
                           uint8_t *pvalue, uint8_t value_len)
{
    switch (ad_type)
    {
    case GAP_ADTYPE_MESH_PACKET:
        bearer_stats.net_pdus++;
        net_adv_receive(pvalue, value_len, rssi);
        break;
    case GAP_ADTYPE_MESH_BEACON:
        bearer_stats.beacons++;
        beacon_receive(bt_addr, bt_addr_random, rssi, pvalue, value_len);
        break;
    case GAP_ADTYPE_MESH_PB_ADV:
        bearer_stats.pb_adv++;
        pb_adv_receive(pvalue, value_len);
        break;
    default:
        break;
    }
}

/*
 * Every AD structure of the report is length, type, data; each is bounded by the
 * report's length, and a structure that claims more than the report holds ends the
 * walk. A length of 0 ends the significant part of advertising data. Mesh PDUs travel
 * in non-connectable advertising; connectable advertising carries the mesh services'
 * data.
 */
void bearer_adv_receive(uint8_t adv_type, uint8_t *bt_addr, uint8_t bt_addr_random, int8_t rssi,
                        uint8_t *pdata, uint8_t len)
{
    bearer_stats.reports++;
    bool mesh = adv_type == GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE;
    if (pdata == NULL || (!mesh && adv_type != GAP_SCHED_ADV_REPORT_TYPE_UNDIRECTED))
    {
        return;
    }
    if (!mesh)
    {
        /* Connectable advertising carries the mesh services' data. */
        mesh_service_adv_receive(bt_addr, bt_addr_random, rssi, pdata, len);
        return;
    }
    uint8_t pos = 0;
    while (pos < len)
    {
        uint8_t ad_len = pdata[pos];
        if (ad_len == 0)
        {
            break;
        }
        if (ad_len > len - pos - 1)
        {
            bearer_stats.malformed++;
            printw("bearer_adv_receive: fail, AD structure of %d octets at %d overruns %d", ad_len,
                   pos, len);
            return;
        }
        uint8_t ad_type = pdata[pos + 1];
        uint8_t *pvalue = &pdata[pos + 2];
        uint8_t value_len = (uint8_t)(ad_len - 1);
        bearer_mesh_ad(ad_type, bt_addr, bt_addr_random, rssi, pvalue, value_len);
        pos = (uint8_t)(pos + ad_len + 1);
    }
}

void bearer_stats_get(bearer_stats_t *pstats)
{
    *pstats = bearer_stats;
}

void bearer_stats_clear(void)
{
    memset(&bearer_stats, 0, sizeof(bearer_stats));
}
