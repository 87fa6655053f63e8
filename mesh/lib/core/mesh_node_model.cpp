/*
 * Elements and models of the mesh node: element creation and lookup, model
 * registration, publication with its timer, subscription lists and application-key
 * binding.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_node_model.h"
#include "mesh_access.h"
#include "mesh_inner_msg.h"
#include "platform_diagnose.h"
#include "platform_misc.h"
#include "platform_os.h"

#define MM_ID MM_COMMON

const uint32_t pub_period_resolution_value[4] = {100, 1000, 10000, 600000};

/* ---- elements and lookup ---- */

bool mesh_element_create(uint16_t loc)
{
    mesh_element_t *pelement =
        (mesh_element_t *)plt_zalloc(sizeof(mesh_element_t), RAM_TYPE_DATA_ON);
    if (pelement == NULL)
    {
        printe("mesh_element_create: fail to allocate memory for the new element!");
        return false;
    }
    pelement->loc = loc;
    pelement->element_index = (uint8_t)mesh_node.element_queue.count;
    plt_list_push(&mesh_node.element_queue, pelement);
    if (mesh_node.element_queue.count == 1)
    {
        cfg_server_reg();
    }
    return true;
}

mesh_element_t *mesh_element_get(uint8_t element_index)
{
    mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
    for (uint32_t i = 0; i < mesh_node.element_queue.count && pelement != NULL; i++)
    {
        if (i == element_index)
        {
            return pelement;
        }
        pelement = pelement->pnext;
    }
    return NULL;
}

mesh_element_t *mesh_element_get_by_addr(uint16_t addr)
{
    if (addr < mesh_node.unicast_addr ||
        (uint32_t)(addr - mesh_node.unicast_addr) >= mesh_node.element_queue.count)
    {
        return NULL;
    }
    return mesh_element_get((uint8_t)(addr - mesh_node.unicast_addr));
}

uint8_t mesh_model_num(void)
{
    uint32_t num = 0;
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        num += pelement->model_queue.count;
    }
    return (uint8_t)num;
}

mesh_model_t *mesh_model_get(uint8_t element_index, uint8_t model_index)
{
    mesh_element_t *pelement = mesh_element_get(element_index);
    if (pelement == NULL)
    {
        return NULL;
    }
    mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst;
    for (uint32_t i = 0; i < pelement->model_queue.count && pmodel != NULL; i++)
    {
        if (i == model_index)
        {
            return pmodel;
        }
        pmodel = pmodel->pnext;
    }
    return NULL;
}

mesh_model_t *mesh_model_get_by_num(uint8_t model_num)
{
    uint32_t n = 0;
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            if (n == model_num)
            {
                return pmodel;
            }
            n++;
        }
    }
    return NULL;
}

mesh_model_t *mesh_model_get_by_index(uint8_t model_index)
{
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            if (pmodel->model_index == model_index)
            {
                return pmodel;
            }
        }
    }
    return NULL;
}

mesh_model_t *mesh_model_get_by_model_id(mesh_element_t *pelement, uint32_t model_id)
{
    if (pelement == NULL)
    {
        return NULL;
    }
    for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
         pmodel = pmodel->pnext)
    {
        if (pmodel->pmodel_info->model_id == model_id)
        {
            return pmodel;
        }
    }
    return NULL;
}

mesh_model_info_t *mesh_model_info_get_by_model_id(uint8_t element_index, uint32_t model_id)
{
    mesh_model_t *pmodel = mesh_model_get_by_model_id(mesh_element_get(element_index), model_id);
    return pmodel != NULL ? pmodel->pmodel_info : NULL;
}

uint8_t mesh_model_get_index(const mesh_model_t *pmodel)
{
    return pmodel->model_index;
}

bool mesh_model_reg(uint8_t element_index, mesh_model_info_t *pmodel_info)
{
    mesh_element_t *pelement = mesh_element_get(element_index);
    if (pelement == NULL)
    {
        printe("mesh_model_reg: wrong element index %d!", element_index);
        return false;
    }
    if (mesh_model_get_by_model_id(pelement, pmodel_info->model_id) != NULL)
    {
        printe("mesh_model_reg: model id %d exists on element index %d!", pmodel_info->model_id,
               element_index);
        return false;
    }
    mesh_model_t *pmodel = (mesh_model_t *)plt_zalloc(sizeof(mesh_model_t), RAM_TYPE_DATA_ON);
    if (pmodel == NULL)
    {
        printe("mesh_model_reg: fail to allocate memory for the new model!");
        return false;
    }
    pmodel->pmodel_info = pmodel_info;
    pmodel->pub_params.pub_addr = 0;
    pmodel->pub_params.pub_ttl = MESH_TTL_DEFAULT;
    /* The heap refuses empty blocks, so a node without application keys still gets
     * one octet. */
    uint32_t pool_size = plt_bit_pool_size(mesh_node.app_key_num);
    pmodel->app_key_binding =
        (uint8_t *)plt_zalloc(pool_size != 0 ? pool_size : 1, RAM_TYPE_DATA_ON);
    if (pmodel->app_key_binding == NULL)
    {
        plt_free(pmodel, RAM_TYPE_DATA_ON);
        printe("mesh_model_reg: fail to allocate memory1 for the new model!");
        return false;
    }
    plt_list_push(&pelement->model_queue, pmodel);
    pmodel_info->element_index = element_index;
    pmodel_info->model_index = (uint8_t)(pelement->model_queue.count - 1);
    pmodel_info->pelement = pelement;
    pmodel_info->pmodel = pmodel;
    pmodel->model_index = mesh_node.model_num;
    mesh_node.model_num++;
    return true;
}

/* ---- publication ---- */

void mesh_model_pub_params_set(mesh_model_t *pmodel, mesh_model_pub_params_t pub_params)
{
    pmodel->pub_params = pub_params;
}

mesh_model_pub_params_t mesh_model_pub_params_get(const mesh_model_t *pmodel)
{
    return pmodel->pub_params;
}

uint32_t mesh_model_pub_period_get(const mesh_model_t *pmodel)
{
    return (uint32_t)pmodel->pub_params.pub_period.steps *
           pub_period_resolution_value[pmodel->pub_params.pub_period.resol];
}

bool mesh_model_pub_check(const mesh_model_info_t *pmodel_info)
{
    return pmodel_info != NULL && pmodel_info->pmodel != NULL &&
           pmodel_info->pmodel->pub_params.pub_addr != 0;
}

static uint32_t pub_retrans_interval(const mesh_model_t *pmodel)
{
    return ((uint32_t)pmodel->pub_params.pub_retrans_info.steps + 1) *
           MESH_PUB_RETRANS_INTERVAL_UNIT;
}

static void pub_timer_delete(mesh_model_t *pmodel)
{
    if (pmodel->pub_timer != NULL)
    {
        plt_timer_delete(pmodel->pub_timer, 0);
        pmodel->pub_timer = NULL;
    }
}

/* Runs the publication timer with the period wait: restarts an existing timer with it,
 * else creates and starts one. A wait of 0 ends publication. */
static void pub_timer_run(mesh_model_t *pmodel, uint32_t wait)
{
    if (wait == 0)
    {
        pub_timer_delete(pmodel);
        return;
    }
    if (pmodel->pub_timer != NULL)
    {
        plt_timer_change_period(pmodel->pub_timer, wait, 0);
        return;
    }
    pmodel->pub_timer = plt_timer_create("pub", wait, true, mesh_model_pub_timer_id(pmodel),
                                         mesh_model_pub_timeout_cb);
    if (pmodel->pub_timer == NULL)
    {
        printe("mesh_model_pub_start: fail to create timer!");
        return;
    }
    plt_timer_start(pmodel->pub_timer, 0);
}

/* The model record's address names the model where it fits the RTOS's 32-bit timer
 * identifier; a 64-bit host build uses the node-wide number. */
#if UINTPTR_MAX <= 0xFFFFFFFFu
#define MESH_MODEL_PUB_TIMER_ID_IS_RECORD 1
#else
#define MESH_MODEL_PUB_TIMER_ID_IS_RECORD 0
#endif

uint32_t mesh_model_pub_timer_id(const mesh_model_t *pmodel)
{
#if MESH_MODEL_PUB_TIMER_ID_IS_RECORD
    return (uint32_t)(uintptr_t)pmodel;
#else
    return pmodel->model_index;
#endif
}

mesh_model_t *mesh_model_get_by_pub_timer_id(uint32_t timer_id)
{
    /* Only a model still registered is answered, so a tick queued before a tear-down
     * never reaches a freed record. */
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            if (mesh_model_pub_timer_id(pmodel) == timer_id)
            {
                return pmodel;
            }
        }
    }
    return NULL;
}

void mesh_model_pub_start(mesh_model_t *pmodel)
{
    mesh_model_info_t *pmodel_info = pmodel->pmodel_info;
    if (pmodel->pub_params.pub_addr == 0 || pmodel_info->model_pub_cb == NULL)
    {
        pub_timer_delete(pmodel);
        return;
    }
    pmodel_info->model_pub_cb(pmodel_info, false);
    uint32_t wait;
    if (pmodel->pub_params.pub_retrans_info.count != 0)
    {
        pmodel->retrans_count = pmodel->pub_params.pub_retrans_info.count;
        wait = pub_retrans_interval(pmodel);
    }
    else
    {
        pmodel->retrans_count = 0;
        wait = mesh_model_pub_period_get(pmodel);
    }
    pub_timer_run(pmodel, wait);
}

void mesh_model_pub_timeout_cb(plt_timer_t ptimer)
{
    mesh_inner_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = MESH_MODEL_PUB_TIMEOUT;
    msg.parm = plt_timer_get_id(ptimer);
    /* A tick that cannot be posted is dropped. */
    mesh_inner_msg_send(&msg);
}

/* The next period: the callback's answer when positive, else the publish period. */
static uint32_t pub_next_period(const mesh_model_t *pmodel, int32_t r)
{
    return r > 0 ? (uint32_t)r : mesh_model_pub_period_get(pmodel);
}

void mesh_model_handle_pub_timeout(mesh_model_t *pmodel)
{
    if (pmodel == NULL || pmodel->pub_timer == NULL || pmodel->pub_params.pub_addr == 0 ||
        pmodel->pmodel_info->model_pub_cb == NULL)
    {
        return;
    }
    mesh_model_info_t *pmodel_info = pmodel->pmodel_info;
    int32_t r = pmodel_info->model_pub_cb(pmodel_info, pmodel->retrans_count != 0);
    if (pmodel->pub_params.pub_retrans_info.count == 0)
    {
        pub_timer_run(pmodel, pub_next_period(pmodel, r));
        return;
    }
    if (pmodel->retrans_count != 0)
    {
        pmodel->retrans_count--;
        if (pmodel->retrans_count != 0)
        {
            /* The reload timer keeps its retransmission period. */
            return;
        }
        if (pmodel->pub_params.pub_period.steps == 0)
        {
            /* A single publication with its retransmissions is complete. */
            pub_timer_delete(pmodel);
            return;
        }
        pub_timer_run(pmodel, pub_next_period(pmodel, r));
        return;
    }
    /* A period has elapsed: this was a publication, its retransmissions follow. */
    pmodel->retrans_count = pmodel->pub_params.pub_retrans_info.count;
    pub_timer_run(pmodel, pub_retrans_interval(pmodel));
}

/* ---- subscription ---- */

/* The model whose list the model works on: the end of its pmodel_bound chain. */
static mesh_model_t *sub_owner(mesh_model_t *pmodel)
{
    if (pmodel == NULL)
    {
        return NULL;
    }
    mesh_model_info_t *pmodel_info = pmodel->pmodel_info;
    while (pmodel_info->pmodel_bound != NULL)
    {
        pmodel_info = pmodel_info->pmodel_bound;
    }
    return pmodel_info->pmodel;
}

/* The address an entry stands for: its virtual address for an index-form entry. */
static uint16_t sub_entry_addr(const mesh_addr_member_t *pentry)
{
    if (MESH_SUB_ADDR_IS_VIRTUAL(pentry->mesh_addr))
    {
        return vir_addr_get(MESH_SUB_ADDR_VIR_INDEX(pentry->mesh_addr));
    }
    return pentry->mesh_addr;
}

bool mesh_model_sub_check(mesh_model_t *pmodel, uint16_t addr)
{
    pmodel = sub_owner(pmodel);
    if (pmodel == NULL || !MESH_SUB_ADDR_VALID(addr))
    {
        return false;
    }
    for (mesh_addr_member_t *pentry = (mesh_addr_member_t *)pmodel->sub_queue.pfirst;
         pentry != NULL; pentry = pentry->pnext)
    {
        if (sub_entry_addr(pentry) == addr)
        {
            return true;
        }
    }
    return false;
}

bool mesh_model_sub_check_internal(mesh_model_t *pmodel, uint16_t addr)
{
    pmodel = sub_owner(pmodel);
    if (pmodel == NULL || !MESH_SUB_ADDR_VALID(addr))
    {
        return false;
    }
    for (mesh_addr_member_t *pentry = (mesh_addr_member_t *)pmodel->sub_queue.pfirst;
         pentry != NULL; pentry = pentry->pnext)
    {
        if (pentry->mesh_addr == addr)
        {
            return true;
        }
    }
    return false;
}

bool mesh_model_sub_vir_addr_available(mesh_model_t *pmodel)
{
    pmodel = sub_owner(pmodel);
    if (pmodel == NULL)
    {
        return false;
    }
    for (mesh_addr_member_t *pentry = (mesh_addr_member_t *)pmodel->sub_queue.pfirst;
         pentry != NULL; pentry = pentry->pnext)
    {
        if (!MESH_SUB_ADDR_IS_VIRTUAL(pentry->mesh_addr))
        {
            continue;
        }
        uint16_t index = MESH_SUB_ADDR_VIR_INDEX(pentry->mesh_addr);
        if (index < mesh_node.vir_addr_num && mesh_node.vir_addr_list[index].vir_addr != 0 &&
            mesh_node.vir_addr_list[index].count == 1)
        {
            return true;
        }
    }
    return false;
}

bool mesh_model_sub(mesh_model_t *pmodel, uint16_t addr)
{
    pmodel = sub_owner(pmodel);
    if (pmodel == NULL || !MESH_SUB_ADDR_VALID(addr))
    {
        return false;
    }
    if (mesh_model_sub_check(pmodel, addr))
    {
        return true;
    }
    if (pmodel->sub_queue.count >= mesh_node.sub_addr_num)
    {
        return false;
    }
    mesh_addr_member_t *pentry =
        (mesh_addr_member_t *)plt_zalloc(sizeof(mesh_addr_member_t), RAM_TYPE_DATA_ON);
    if (pentry == NULL)
    {
        printe("mesh_model_sub: failed to allocate memory for the new group addr!");
        return false;
    }
    pentry->mesh_addr = addr;
    plt_list_push(&pmodel->sub_queue, pentry);
    return true;
}

bool mesh_model_unsub(mesh_model_t *pmodel, uint16_t addr)
{
    pmodel = sub_owner(pmodel);
    if (pmodel == NULL)
    {
        return false;
    }
    mesh_addr_member_t *pprevious = NULL;
    for (mesh_addr_member_t *pentry = (mesh_addr_member_t *)pmodel->sub_queue.pfirst;
         pentry != NULL; pentry = pentry->pnext)
    {
        if (pentry->mesh_addr == addr)
        {
            plt_list_delete(&pmodel->sub_queue, pprevious, pentry);
            plt_free(pentry, RAM_TYPE_DATA_ON);
            return true;
        }
        pprevious = pentry;
    }
    return false;
}

uint8_t mesh_model_sub_all(uint16_t addr)
{
    uint8_t count = 0;
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            if (mesh_model_sub(pmodel, addr))
            {
                count++;
            }
        }
    }
    return count;
}

uint8_t mesh_model_sub_dump(mesh_model_t *pmodel, uint16_t *addr, uint8_t max_count)
{
    pmodel = sub_owner(pmodel);
    if (pmodel == NULL)
    {
        return 0;
    }
    uint8_t count = 0;
    for (mesh_addr_member_t *pentry = (mesh_addr_member_t *)pmodel->sub_queue.pfirst;
         pentry != NULL && count < max_count; pentry = pentry->pnext)
    {
        addr[count++] = sub_entry_addr(pentry);
    }
    return count;
}

void mesh_model_sub_load(mesh_model_t *pmodel, const uint16_t *addr, uint8_t num)
{
    for (uint8_t i = 0; i < num; i++)
    {
        mesh_model_sub(pmodel, addr[i]);
    }
}

/* Empties the model's own list (no pmodel_bound), giving up the virtual labels. */
static void sub_list_clear(mesh_model_t *pmodel)
{
    mesh_addr_member_t *pentry;
    while ((pentry = (mesh_addr_member_t *)plt_list_pop(&pmodel->sub_queue)) != NULL)
    {
        if (MESH_SUB_ADDR_IS_VIRTUAL(pentry->mesh_addr))
        {
            vir_addr_delete(MESH_SUB_ADDR_VIR_INDEX(pentry->mesh_addr));
        }
        plt_free(pentry, RAM_TYPE_DATA_ON);
    }
}

void mesh_model_sub_clear(mesh_model_t *pmodel)
{
    pmodel = sub_owner(pmodel);
    if (pmodel != NULL)
    {
        sub_list_clear(pmodel);
    }
}

bool mesh_node_sub_check(uint16_t addr)
{
    if (!MESH_SUB_ADDR_VALID(addr))
    {
        return false;
    }
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            if (mesh_model_sub_check(pmodel, addr))
            {
                return true;
            }
        }
    }
    return false;
}

/* ---- application-key binding ---- */

void mesh_model_bind_one(mesh_model_info_t *pmodel_info, uint16_t app_key_index, bool bind)
{
    if (app_key_index >= mesh_node.app_key_num)
    {
        return;
    }
    uint8_t *pool = pmodel_info->pmodel->app_key_binding;
    uint8_t mask = (uint8_t)(1u << (app_key_index % 8u));
    if (bind)
    {
        pool[app_key_index / 8u] |= mask;
    }
    else
    {
        pool[app_key_index / 8u] &= (uint8_t)~mask;
    }
}

void mesh_model_bind_all(mesh_model_info_t *pmodel_info, bool bind)
{
    memset(pmodel_info->pmodel->app_key_binding, bind ? 0xFF : 0x00,
           plt_bit_pool_size(mesh_node.app_key_num));
}

void mesh_model_bind(bool bind)
{
    for (mesh_element_t *pelement = (mesh_element_t *)mesh_node.element_queue.pfirst;
         pelement != NULL; pelement = pelement->pnext)
    {
        for (mesh_model_t *pmodel = (mesh_model_t *)pelement->model_queue.pfirst; pmodel != NULL;
             pmodel = pmodel->pnext)
        {
            mesh_model_bind_all(pmodel->pmodel_info, bind);
        }
    }
}

void mesh_model_bind_all_key(void)
{
    mesh_model_bind(true);
}

static bool bind_bit(const uint8_t *pool, uint16_t app_key_index)
{
    return (pool[app_key_index / 8u] >> (app_key_index % 8u)) & 1u;
}

int mesh_model_get_available_key(const mesh_model_info_t *pmodel_info)
{
    const uint8_t *pool = pmodel_info->pmodel->app_key_binding;
    for (uint16_t i = 0; i < mesh_node.app_key_num; i++)
    {
        if (bind_bit(pool, i) && mesh_node.app_key_list[i].key_state != MESH_KEY_STATE_INVALID)
        {
            return i;
        }
    }
    return -1;
}

uint16_t mesh_model_bind_dump(const mesh_model_info_t *pmodel_info, uint16_t *app_key_index,
                              uint16_t max_count)
{
    const uint8_t *pool = pmodel_info->pmodel->app_key_binding;
    uint16_t count = 0;
    for (uint16_t i = 0; i < mesh_node.app_key_num && count < max_count; i++)
    {
        if (bind_bit(pool, i) && mesh_node.app_key_list[i].key_state != MESH_KEY_STATE_INVALID)
        {
            app_key_index[count++] = mesh_node.app_key_list[i].app_key_index_g;
        }
    }
    return count;
}
