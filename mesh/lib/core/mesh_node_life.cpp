/*
 * Lifecycle of the mesh node record: configuration, start, restore, clean, reset and
 * tear-down, and the defaults of a message record.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_node_life.h"
#include "mesh_node_life_links.h"
#include "mesh_node_model.h"
#include "mesh_flash.h"
#include "mesh_network.h"
#include "mesh_proxy_ctx.h"
#include "mesh_rpl.h"
#include "platform_diagnose.h"
#include "platform_os.h"

#define MM_ID MM_COMMON

/* Tables of mesh_node_cfg in allocation order; the number is the one logged when a
 * table cannot be allocated. */
enum
{
    MESH_NODE_TABLE_DEV_KEY = 0,
    MESH_NODE_TABLE_NET_KEY = 1,
    MESH_NODE_TABLE_APP_KEY = 2,
    MESH_NODE_TABLE_VIR_ADDR = 3
};

/* A zero-filled table of num entries; NULL without entries. *pfailed is set when the
 * heap refuses it. */
static void *table_alloc(uint16_t num, uint32_t entry_size, uint8_t table, bool *pfailed)
{
    if (num == 0 || *pfailed)
    {
        return NULL;
    }
    void *ptable = plt_zalloc((uint32_t)num * entry_size, RAM_TYPE_DATA_ON);
    if (ptable == NULL)
    {
        printe("mesh_node_cfg: fail to allocate memory for table %d of %d entries!", table, num);
        *pfailed = true;
    }
    return ptable;
}

/* Set by a successful mesh_node_cfg, cleared by mesh_node_deinit: a second configuration
 * would lose the tables, elements and models already attached to the record. */
static bool mesh_node_configured;

bool mesh_node_cfg(mesh_node_features_t features, const mesh_node_cfg_t *pnode_cfg)
{
    if (mesh_node_configured)
    {
        printe("mesh_node_cfg: fail, already configured");
        return false;
    }
    memset(&mesh_node, 0, sizeof(mesh_node));

    mesh_node.flash_offset = MESH_FLASH_OFFSET;
    mesh_node.flash_size = MESH_FLASH_SIZE_MAX;

    mesh_node.node_state = UNPROV_DEVICE;
    mesh_node.unicast_addr = 0;
    mesh_node.seq = 0;
    mesh_node.seq_siv = MESH_SEQ_START_IV_UPDATE;
    mesh_node.ttl = MESH_TTL_DEFAULT;
    mesh_node.iv_index = MESH_IV_INDEX;
    mesh_node.iv_update_flag = 0;
    mesh_node.iv_pend_flag = 0;

    mesh_node.net_trans_count = MESH_NODE_NET_TRANS_COUNT;
    mesh_node.relay_retrans_count = MESH_NODE_RELAY_RETRANS_COUNT;
    mesh_node.nmc_size = MESH_NODE_NMC_SIZE;
    mesh_node.relay_parallel_max = MESH_NODE_RELAY_PARALLEL_MAX;
    mesh_node.trans_tx_queue_size = MESH_TRANS_TX_QUEUE_SIZE;
    mesh_node.trans_rx_ctx_count = MESH_TRANS_RX_CTX_COUNT;
    mesh_node.trans_retrans_count = MESH_NODE_TRANS_RETRANS_COUNT;
    mesh_node.trans_retrans_base = MESH_NODE_TRANS_RETRANS_BASE;
    mesh_node.trans_retrans_ttl_factor = MESH_NODE_TRANS_RETRANS_TTL_FACTOR;
    mesh_node.trans_retrans_seg_factor = MESH_NODE_TRANS_RETRANS_SEG_FACTOR;
    mesh_node.trans_ack_base = MESH_NODE_TRANS_ACK_BASE;
    mesh_node.trans_ack_ttl_factor = MESH_NODE_TRANS_ACK_TTL_FACTOR;
    mesh_node.trans_ack_seg_factor = MESH_NODE_TRANS_ACK_SEG_FACTOR;

    mesh_node.frnd_rx_window = MESH_NODE_FRND_RX_WINDOW;
    mesh_node.frnd_rx_delay = MESH_NODE_FRND_RX_DELAY;
    mesh_node.frnd_rx_widen = MESH_NODE_FRND_RX_WIDEN;
    mesh_node.frnd_tx_ahead = MESH_NODE_FRND_TX_AHEAD;
    mesh_node.frnd_poll_times = MESH_NODE_FRND_POLL_TIMES;
    mesh_node.frnd_upd_times = MESH_NODE_FRND_UPD_TIMES;

    mesh_node.features = features;
    uint8_t bg_scan = (uint8_t)features.bg_scan;
    gap_sched_params_set(GAP_SCHED_PARAMS_BG_SCAN, &bg_scan, sizeof(bg_scan));

    bool failed = false;
    dev_key_t *dev_key_list = (dev_key_t *)table_alloc(pnode_cfg->dev_key_num, sizeof(dev_key_t),
                                                       MESH_NODE_TABLE_DEV_KEY, &failed);
    net_key_list_t *net_key_list = (net_key_list_t *)table_alloc(
        pnode_cfg->net_key_num, sizeof(net_key_list_t), MESH_NODE_TABLE_NET_KEY, &failed);
    app_key_list_t *app_key_list = (app_key_list_t *)table_alloc(
        pnode_cfg->app_key_num, sizeof(app_key_list_t), MESH_NODE_TABLE_APP_KEY, &failed);
    vir_addr_t *vir_addr_list = (vir_addr_t *)table_alloc(
        pnode_cfg->vir_addr_num, sizeof(vir_addr_t), MESH_NODE_TABLE_VIR_ADDR, &failed);
    if (failed)
    {
        /* Nothing half-configured stays behind: the tables already taken go back and
         * the record returns to its unconfigured (zero) state. */
        plt_free(dev_key_list, RAM_TYPE_DATA_ON);
        plt_free(net_key_list, RAM_TYPE_DATA_ON);
        plt_free(app_key_list, RAM_TYPE_DATA_ON);
        plt_free(vir_addr_list, RAM_TYPE_DATA_ON);
        memset(&mesh_node, 0, sizeof(mesh_node));
        return false;
    }
    mesh_node.dev_key_num = pnode_cfg->dev_key_num;
    mesh_node.dev_key_list = dev_key_list;
    mesh_node.net_key_num = pnode_cfg->net_key_num;
    mesh_node.net_key_list = net_key_list;
    mesh_node.app_key_num = pnode_cfg->app_key_num;
    mesh_node.app_key_list = app_key_list;
    mesh_node.vir_addr_num = pnode_cfg->vir_addr_num;
    mesh_node.vir_addr_list = vir_addr_list;

    mesh_node.sub_addr_num = pnode_cfg->sub_addr_num;
    mesh_node.udb_interval = pnode_cfg->udb_interval;
    mesh_node.snb_interval = pnode_cfg->snb_interval;
    mesh_node.prov_interval = pnode_cfg->prov_interval;
    mesh_node.proxy_interval = pnode_cfg->proxy_interval;
    mesh_node.identity_interval = pnode_cfg->identity_interval;

    gap_sched_cfg();
    proxy_ctx_init(pnode_cfg->proxy_num);
    rpl_init(pnode_cfg->rpl_num);
    mesh_node_configured = true;
    return true;
}

void device_uuid_set(const uint8_t dev_uuid[16])
{
    memcpy(mesh_node.dev_uuid, dev_uuid, sizeof(mesh_node.dev_uuid));
}

void mesh_node_init(void)
{
    if (mesh_node.node_state == PROV_NODE)
    {
        iv_index_timer_start();
    }
    nmc_init();
}

void mesh_node_restore(void)
{
    if (mesh_node.node_state == PROV_NODE)
    {
        return;
    }
    mesh_flash_restore();
    if (mesh_node.node_state != PROV_NODE)
    {
        return;
    }
    if (mesh_node.features.snb)
    {
        beacon_start();
    }
    else if (mesh_node.features.udb)
    {
        beacon_stop();
    }
    if (mesh_node.features.proxy == MESH_FEATURE_ENABLE)
    {
        mesh_service_adv_start();
    }
    else if (mesh_node.features.prov == MESH_FEATURE_ENABLE)
    {
        mesh_service_adv_stop();
    }
    iv_index_timer_start();
}

/* Publication off: no publish address and no timer left running. */
static void model_pub_off(mesh_model_t *pmodel)
{
    pmodel->pub_params.pub_addr = 0;
    pmodel->retrans_count = 0;
    mesh_model_pub_start(pmodel);
}

void mesh_node_clean(void)
{
    mesh_node.node_state = UNPROV_DEVICE;
    mesh_node.unicast_addr = 0;
    mesh_node.seq = 0;
    mesh_node.ttl = MESH_TTL_DEFAULT;
    mesh_node.iv_index = MESH_IV_INDEX;
    mesh_node.iv_update_flag = 0;
    mesh_node.iv_pend_flag = 0;
    iv_index_timer_stop();

    for (uint16_t i = 0; i < mesh_node.dev_key_num; i++)
    {
        mesh_node.dev_key_list[i].used = 0;
    }
    for (uint16_t i = 0; i < mesh_node.app_key_num; i++)
    {
        app_key_delete(i);
    }
    for (uint16_t i = 0; i < mesh_node.net_key_num; i++)
    {
        net_key_delete(i);
    }

    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            model_pub_off(pmodel);
            mesh_model_sub_clear(pmodel);
            mesh_model_bind_all(pmodel->pmodel_info, false);
        }
    }

    nmc_init();
    rpl_reset();
    prov_init();

    if (mesh_node.features.udb)
    {
        beacon_start();
    }
    else if (mesh_node.features.snb)
    {
        beacon_stop();
    }
    if (mesh_node.features.prov == MESH_FEATURE_ENABLE)
    {
        mesh_service_adv_start();
    }
    else if (mesh_node.features.proxy == MESH_FEATURE_ENABLE)
    {
        mesh_service_adv_stop();
    }

#if MESH_NODE_LINK_PROV
    if (prov_ctx.pf_prov_cb != NULL)
    {
        prov_cb_data_t data;
        memset(&data, 0, sizeof(data));
        prov_ctx.pf_prov_cb(PROV_CB_TYPE_UNPROV, data);
    }
#endif
}

void mesh_node_reset(void)
{
    mesh_flash_clear();
    mesh_node_clean();
}

void mesh_node_clear(void)
{
    mesh_flash_clear();
}

/* Frees one model: its own subscription list (the list a bound model shares is freed
 * with its owner), binding pool, publication timer and record. The entries are only
 * freed: giving up their virtual labels would store changed label counts, and a
 * tear-down must leave the stored node as it was. The application's information no
 * longer points at the freed records. */
static void model_free(mesh_model_t *pmodel)
{
    mesh_addr_member_t *pentry;
    while ((pentry = (mesh_addr_member_t *)plt_list_pop(&pmodel->sub_queue)) != NULL)
    {
        plt_free(pentry, RAM_TYPE_DATA_ON);
    }
    plt_free(pmodel->app_key_binding, RAM_TYPE_DATA_ON);
    if (pmodel->pub_timer != NULL)
    {
        plt_timer_delete(pmodel->pub_timer, 0);
        pmodel->pub_timer = NULL;
    }
    if (pmodel->pmodel_info != NULL && pmodel->pmodel_info->pmodel == pmodel)
    {
        pmodel->pmodel_info->pmodel = NULL;
        pmodel->pmodel_info->pelement = NULL;
    }
    plt_free(pmodel, RAM_TYPE_DATA_ON);
}

void mesh_node_deinit(void)
{
    plt_free(mesh_node.dev_key_list, RAM_TYPE_DATA_ON);
    mesh_node.dev_key_list = NULL;
    if (mesh_node.app_key_list != NULL)
    {
        for (uint16_t i = 0; i < mesh_node.app_key_num; i++)
        {
            app_key_delete(i);
        }
        plt_free(mesh_node.app_key_list, RAM_TYPE_DATA_ON);
        mesh_node.app_key_list = NULL;
    }
    if (mesh_node.net_key_list != NULL)
    {
        for (uint16_t i = 0; i < mesh_node.net_key_num; i++)
        {
            net_key_delete(i);
        }
        plt_free(mesh_node.net_key_list, RAM_TYPE_DATA_ON);
        mesh_node.net_key_list = NULL;
    }
    plt_free(mesh_node.vir_addr_list, RAM_TYPE_DATA_ON);
    mesh_node.vir_addr_list = NULL;

    mesh_element_t *pelement;
    while ((pelement = (mesh_element_t *)plt_list_pop(&mesh_node.element_queue)) != NULL)
    {
        mesh_model_t *pmodel;
        while ((pmodel = (mesh_model_t *)plt_list_pop(&pelement->model_queue)) != NULL)
        {
            model_free(pmodel);
        }
        plt_free(pelement, RAM_TYPE_DATA_ON);
    }

    plt_free(mesh_node.compo_data[0], RAM_TYPE_DATA_ON);
    mesh_node.compo_data[0] = NULL;
    iv_index_timer_stop();
    attn_timer_stop();
    /* The beacon timer goes with the node too: a handle left behind would make the next
     * beacon_start change a timer that no longer exists instead of creating one. */
    beacon_stop();
    memset(&mesh_node, 0, sizeof(mesh_node));
    mesh_node_configured = false;
}

void mesh_msg_cfg(mesh_msg_p pmesh_msg)
{
    pmesh_msg->net_trans_count = MESH_MSG_RESERVED_NET_TRANS_COUNT;
    pmesh_msg->net_trans_steps = MESH_MSG_RESERVED_NET_TRANS_STEPS;
    pmesh_msg->delay_time = MESH_MSG_RESERVED_DELAY_TIME;
}
