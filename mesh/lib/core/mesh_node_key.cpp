/*
 * Key store of the mesh node: key-state tables, network, friendship and application
 * keys with the Key Refresh procedure, device keys, virtual addresses and address
 * checks.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_node_links.h"
#include "mesh_flash.h"
#include "mesh_security.h"
#include "platform_diagnose.h"
#include "platform_os.h"

#define MM_ID MM_COMMON

/* ---- key-state tables, indexed by mesh_key_state_t ---- */

#define MESH_KEY_STATE_COUNT 7

static const uint8_t key_state_tx_loop[MESH_KEY_STATE_COUNT] = {2, 0, 0, 1, 1, 1, 0};
static const uint8_t key_state_new_loop[MESH_KEY_STATE_COUNT] = {2, 0, 1, 1, 1, 0, 0};
static const uint8_t key_state_frnd_key_loop[MESH_KEY_STATE_COUNT] = {2, 0, 1, 2, 1, 0, 2};
static const uint8_t key_state_refresh_phase[MESH_KEY_STATE_COUNT] = {0, 0, 1, 2, 0, 1, 2};

uint8_t key_state_to_tx_loop(mesh_key_state_t key_state)
{
    return key_state < MESH_KEY_STATE_COUNT ? key_state_tx_loop[key_state] : MESH_KEY_LOOP_NONE;
}

uint8_t key_state_to_new_loop(mesh_key_state_t key_state)
{
    return key_state < MESH_KEY_STATE_COUNT ? key_state_new_loop[key_state] : MESH_KEY_LOOP_NONE;
}

uint8_t key_state_to_frnd_key_loop(mesh_key_state_t key_state)
{
    return key_state < MESH_KEY_STATE_COUNT ? key_state_frnd_key_loop[key_state]
                                            : MESH_KEY_LOOP_NONE;
}

bool key_state_to_key_refresh_flag(mesh_key_state_t key_state)
{
    return key_state == MESH_KEY_STATE_REFRESH1 || key_state == MESH_KEY_STATE_REFRESH2;
}

uint8_t key_state_to_key_refresh_phase(mesh_key_state_t key_state)
{
    return key_state < MESH_KEY_STATE_COUNT ? key_state_refresh_phase[key_state] : 0;
}

/*
 * Target of filling a slot: INVALID -> NORMAL1 in slot 0, NORMAL1 -> UPDATE1 in slot 1,
 * NORMAL2 -> UPDATE2 in slot 0. False for a state in the middle of a refresh.
 */
static bool key_update_target(mesh_key_state_t state, mesh_key_state_t *pnew_state, uint8_t *pslot)
{
    switch (state)
    {
    case MESH_KEY_STATE_INVALID:
        *pnew_state = MESH_KEY_STATE_NORMAL1;
        *pslot = 0;
        return true;
    case MESH_KEY_STATE_NORMAL1:
        *pnew_state = MESH_KEY_STATE_UPDATE1;
        *pslot = 1;
        return true;
    case MESH_KEY_STATE_NORMAL2:
        *pnew_state = MESH_KEY_STATE_UPDATE2;
        *pslot = 0;
        return true;
    default:
        return false;
    }
}

/*
 * One refresh step: UPDATE1 -> REFRESH1 -> NORMAL2 (slot 0 released), UPDATE2 ->
 * REFRESH2 -> NORMAL1 (slot 1 released). Sets *prelease to the slot whose record the
 * caller frees, or MESH_KEY_LOOP_NONE.
 */
static bool key_refresh_step(mesh_key_state_t *pstate, uint8_t *prelease)
{
    *prelease = MESH_KEY_LOOP_NONE;
    switch (*pstate)
    {
    case MESH_KEY_STATE_UPDATE1:
        *pstate = MESH_KEY_STATE_REFRESH1;
        return true;
    case MESH_KEY_STATE_REFRESH1:
        *pstate = MESH_KEY_STATE_NORMAL2;
        *prelease = 0;
        return true;
    case MESH_KEY_STATE_UPDATE2:
        *pstate = MESH_KEY_STATE_REFRESH2;
        return true;
    case MESH_KEY_STATE_REFRESH2:
        *pstate = MESH_KEY_STATE_NORMAL1;
        *prelease = 1;
        return true;
    default:
        return false;
    }
}

/* ---- network keys ---- */

bool net_key_update(uint16_t net_key_index, uint16_t net_key_index_g, const uint8_t key[16])
{
    net_key_list_t *pentry = &mesh_node.net_key_list[net_key_index];
    mesh_key_state_t old_state = pentry->key_state;
    mesh_key_state_t new_state;
    uint8_t slot;

    if (!key_update_target(old_state, &new_state, &slot))
    {
        printe("net_key_update: fail, invalid key state %d for NetKey %d update", old_state,
               net_key_index);
        return false;
    }
    pentry->key_state = new_state;

    net_key_t *pkey = (net_key_t *)plt_zalloc(sizeof(net_key_t), RAM_TYPE_DATA_ON);
    pentry->pnet_key[slot] = pkey;
    if (pkey == NULL)
    {
        pentry->key_state = old_state;
        printe("net_key_update: fail to allocate memory for NetKey %d-%d update", net_key_index,
               slot);
        return false;
    }

    pentry->net_key_index_g = net_key_index_g;
    memcpy(pkey->net_key, key, MESH_KEY_SIZE);
    printi("net_key_update: update NetKey %d-%d", net_key_index, slot);

    const uint8_t p = 0x00;
    pkey->nid = mesh_k2(pkey->encrypt_key, pkey->privacy_key, pkey->net_key, &p, 1);
    mesh_k3(pkey->net_id, pkey->net_key);
    identity_key_gen(pkey->identity_key, pkey->net_key);
    beacon_key_gen(pkey->beacon_key, pkey->net_key);
    return true;
}

bool net_key_refresh(uint16_t net_key_index)
{
    net_key_list_t *pentry = &mesh_node.net_key_list[net_key_index];
    uint8_t release;
    if (!key_refresh_step(&pentry->key_state, &release))
    {
        return false;
    }
    if (release != MESH_KEY_LOOP_NONE)
    {
        plt_free(pentry->pnet_key[release], RAM_TYPE_DATA_ON);
        pentry->pnet_key[release] = NULL;
    }
    return true;
}

uint8_t net_key_refresh_check(uint16_t net_key_index, uint8_t net_key_loop, bool key_refresh_flag)
{
    switch (mesh_node.net_key_list[net_key_index].key_state)
    {
    case MESH_KEY_STATE_UPDATE1:
        return net_key_loop == 1 ? (key_refresh_flag ? 1 : 2) : 0;
    case MESH_KEY_STATE_REFRESH1:
        return (net_key_loop == 1 && !key_refresh_flag) ? 1 : 0;
    case MESH_KEY_STATE_UPDATE2:
        return net_key_loop == 0 ? (key_refresh_flag ? 1 : 2) : 0;
    case MESH_KEY_STATE_REFRESH2:
        return (net_key_loop == 0 && !key_refresh_flag) ? 1 : 0;
    default:
        return 0;
    }
}

uint16_t net_key_add(uint16_t net_key_index_g, const uint8_t key[16])
{
    uint16_t index = net_key_available();
    if (index < mesh_node.net_key_num)
    {
        /* A failed update leaves the entry INVALID; the caller checks the state when it
         * needs certainty. */
        net_key_update(index, net_key_index_g, key);
    }
    return index;
}

void net_key_delete(uint16_t net_key_index)
{
    net_key_list_t *pentry = &mesh_node.net_key_list[net_key_index];
    pentry->key_state = MESH_KEY_STATE_INVALID;
    for (uint8_t slot = 0; slot < 2; slot++)
    {
        plt_free(pentry->pnet_key[slot], RAM_TYPE_DATA_ON);
        pentry->pnet_key[slot] = NULL;
    }
}

uint16_t net_key_available(void)
{
    uint16_t index = 0;
    while (index < mesh_node.net_key_num &&
           mesh_node.net_key_list[index].key_state != MESH_KEY_STATE_INVALID)
    {
        index++;
    }
    return index;
}

uint16_t net_key_valid_num(void)
{
    uint16_t count = 0;
    for (uint16_t index = 0; index < mesh_node.net_key_num; index++)
    {
        if (mesh_node.net_key_list[index].key_state != MESH_KEY_STATE_INVALID)
        {
            count++;
        }
    }
    return count;
}

uint16_t net_key_index_to_global(uint16_t net_key_index)
{
    return mesh_node.net_key_list[net_key_index].net_key_index_g;
}

uint16_t net_key_index_from_global(uint16_t net_key_index_g)
{
    uint16_t index = 0;
    for (; index < mesh_node.net_key_num; index++)
    {
        const net_key_list_t *pentry = &mesh_node.net_key_list[index];
        if (pentry->key_state != MESH_KEY_STATE_INVALID &&
            pentry->net_key_index_g == net_key_index_g)
        {
            break;
        }
    }
    return index;
}

uint16_t net_key_dump(uint16_t *pnet_key_indexes)
{
    uint16_t count = 0;
    for (uint16_t index = 0; index < mesh_node.net_key_num; index++)
    {
        const net_key_list_t *pentry = &mesh_node.net_key_list[index];
        if (pentry->key_state != MESH_KEY_STATE_INVALID)
        {
            pnet_key_indexes[count++] = pentry->net_key_index_g;
        }
    }
    return count;
}

bool net_key_primary_subnet_check(void)
{
    for (uint16_t index = 0; index < mesh_node.net_key_num; index++)
    {
        const net_key_list_t *pentry = &mesh_node.net_key_list[index];
        if (pentry->key_state != MESH_KEY_STATE_INVALID && pentry->net_key_index_g == 0)
        {
            return true;
        }
    }
    return false;
}

bool net_key_is_frnd_key(uint16_t net_key_index)
{
    return (mesh_node.net_key_list[net_key_index].net_key_index_g & MESH_FRND_KEY_FLAG) != 0;
}

bool frnd_key_check(uint16_t net_key_index)
{
    return net_key_is_frnd_key(net_key_index);
}

bool frnd_key_update(uint16_t frnd_key_index, uint16_t master_key_index, const uint8_t *p)
{
    net_key_list_t *pentry = &mesh_node.net_key_list[frnd_key_index];
    const net_key_list_t *pmaster = &mesh_node.net_key_list[master_key_index];
    mesh_key_state_t old_state = pentry->key_state;
    mesh_key_state_t new_state;
    uint8_t slot;

    if (!key_update_target(old_state, &new_state, &slot))
    {
        printe("frnd_key_update: fail, invalid key state %d for frnd NetKey %d update", old_state,
               frnd_key_index);
        return false;
    }

    uint8_t master_slot = key_state_to_frnd_key_loop(pmaster->key_state);
    if (master_slot == MESH_KEY_LOOP_NONE || pmaster->pnet_key[master_slot] == NULL)
    {
        printe("frnd_key_update: fail, invalid key state %d for master NetKey %d update",
               pmaster->key_state, master_key_index);
        return false;
    }

    pentry->key_state = new_state;
    net_key_t *pkey = (net_key_t *)plt_zalloc(sizeof(net_key_t), RAM_TYPE_DATA_ON);
    pentry->pnet_key[slot] = pkey;
    if (pkey == NULL)
    {
        pentry->key_state = old_state;
        printe("frnd_key_update: fail to allocate memory for NetKey %d-%d update", frnd_key_index,
               slot);
        return false;
    }

    printi("frnd_key_update: update FrndKey[%d] from NetKey[%d]", frnd_key_index, master_key_index);
    pkey->nid = mesh_k2(pkey->encrypt_key, pkey->privacy_key,
                        pmaster->pnet_key[master_slot]->net_key, p, MESH_SEC_K2_P_SIZE_MAX);
    pentry->net_key_index_g = (uint16_t)(master_key_index | MESH_FRND_KEY_FLAG);
    return true;
}

void mesh_key_refresh(uint8_t key_refresh, uint16_t net_key_index)
{
    for (uint8_t step = 1; step <= key_refresh; step++)
    {
        printi("mesh_key_refresh: NetKey index = %d, Key Refreshing phase %d -> %d!", net_key_index,
               step, (step + 1) % 3);
        net_key_refresh(net_key_index);
        for (uint16_t index = 0; index < mesh_node.app_key_num; index++)
        {
            const app_key_list_t *papp = &mesh_node.app_key_list[index];
            if (papp->key_state != MESH_KEY_STATE_INVALID && papp->net_key_binding == net_key_index)
            {
                app_key_refresh(index);
            }
        }
        fn_frnd_key_refresh(net_key_index);
        lpn_frnd_key_refresh(net_key_index);
    }
}

/* ---- application keys ---- */

bool app_key_update(uint16_t app_key_index, uint16_t net_key_index, uint16_t app_key_index_g,
                    const uint8_t key[16])
{
    app_key_list_t *pentry = &mesh_node.app_key_list[app_key_index];
    mesh_key_state_t old_state = pentry->key_state;
    mesh_key_state_t new_state;
    uint8_t slot;

    if (!key_update_target(old_state, &new_state, &slot))
    {
        printe("app_key_update: fail, invalid key state %d for AppKey %d update", old_state,
               app_key_index);
        return false;
    }
    pentry->key_state = new_state;

    app_key_t *pkey = (app_key_t *)plt_zalloc(sizeof(app_key_t), RAM_TYPE_DATA_ON);
    pentry->papp_key[slot] = pkey;
    if (pkey == NULL)
    {
        pentry->key_state = old_state;
        printe("app_key_update: fail to allocate memory for AppKey %d-%d update", app_key_index,
               slot);
        return false;
    }

    pentry->net_key_binding = net_key_index;
    pentry->app_key_index_g = app_key_index_g;
    memcpy(pkey->app_key, key, MESH_KEY_SIZE);
    pkey->aid = mesh_k4(pkey->app_key);
    printi("app_key_update: update AppKey %d-%d", app_key_index, slot);
    return true;
}

bool app_key_refresh(uint16_t app_key_index)
{
    app_key_list_t *pentry = &mesh_node.app_key_list[app_key_index];
    uint8_t release;
    if (!key_refresh_step(&pentry->key_state, &release))
    {
        return false;
    }
    if (release != MESH_KEY_LOOP_NONE)
    {
        plt_free(pentry->papp_key[release], RAM_TYPE_DATA_ON);
        pentry->papp_key[release] = NULL;
    }
    return true;
}

uint16_t app_key_add(uint16_t net_key_index, uint16_t app_key_index_g, const uint8_t key[16])
{
    uint16_t index = 0;
    while (index < mesh_node.app_key_num &&
           mesh_node.app_key_list[index].key_state != MESH_KEY_STATE_INVALID)
    {
        index++;
    }
    if (index < mesh_node.app_key_num)
    {
        app_key_update(index, net_key_index, app_key_index_g, key);
    }
    return index;
}

void app_key_delete(uint16_t app_key_index)
{
    app_key_list_t *pentry = &mesh_node.app_key_list[app_key_index];
    pentry->key_state = MESH_KEY_STATE_INVALID;
    for (uint8_t slot = 0; slot < 2; slot++)
    {
        plt_free(pentry->papp_key[slot], RAM_TYPE_DATA_ON);
        pentry->papp_key[slot] = NULL;
    }
}

uint16_t app_key_index_to_global(uint16_t app_key_index)
{
    return mesh_node.app_key_list[app_key_index].app_key_index_g;
}

uint16_t app_key_index_from_global(uint16_t app_key_index_g)
{
    uint16_t index = 0;
    for (; index < mesh_node.app_key_num; index++)
    {
        const app_key_list_t *pentry = &mesh_node.app_key_list[index];
        if (pentry->key_state != MESH_KEY_STATE_INVALID &&
            pentry->app_key_index_g == app_key_index_g)
        {
            break;
        }
    }
    return index;
}

uint16_t app_key_dump(uint16_t net_key_index, uint16_t *papp_key_indexes)
{
    uint16_t count = 0;
    for (uint16_t index = 0; index < mesh_node.app_key_num; index++)
    {
        const app_key_list_t *pentry = &mesh_node.app_key_list[index];
        if (pentry->key_state != MESH_KEY_STATE_INVALID && pentry->net_key_binding == net_key_index)
        {
            papp_key_indexes[count++] = pentry->app_key_index_g;
        }
    }
    return count;
}

/* ---- device keys ---- */

void dev_key_set(uint16_t dev_key_index, uint16_t unicast_addr, uint8_t element_num,
                 const uint8_t dev_key[16])
{
    if (dev_key_index < mesh_node.dev_key_num)
    {
        dev_key_t *pentry = &mesh_node.dev_key_list[dev_key_index];
        pentry->used = 1;
        pentry->unicast_addr = unicast_addr;
        pentry->element_num = element_num;
        memcpy(pentry->dev_key, dev_key, MESH_KEY_SIZE);
    }
}

void dev_key_get(uint16_t dev_key_index, uint8_t dev_key[16])
{
    if (dev_key_index < mesh_node.dev_key_num)
    {
        memcpy(dev_key, mesh_node.dev_key_list[dev_key_index].dev_key, MESH_KEY_SIZE);
    }
}

int dev_key_get_available_idx(void)
{
    for (uint16_t index = 0; index < mesh_node.dev_key_num; index++)
    {
        const dev_key_t *pentry = &mesh_node.dev_key_list[index];
        if (!pentry->used || pentry->element_num == 0)
        {
            return index;
        }
    }
    return -1;
}

/* A used entry that covers at least one address. */
static bool dev_key_covers(const dev_key_t *pentry)
{
    return pentry->used && pentry->element_num != 0;
}

int dev_key_find(uint16_t addr)
{
    for (uint16_t index = 0; index < mesh_node.dev_key_num; index++)
    {
        const dev_key_t *pentry = &mesh_node.dev_key_list[index];
        /* 32-bit arithmetic: a range may end at 0x10000. */
        if (dev_key_covers(pentry) && pentry->unicast_addr <= addr &&
            (uint32_t)addr < (uint32_t)pentry->unicast_addr + pentry->element_num)
        {
            return index;
        }
    }
    return -1;
}

int dev_key_add(uint16_t unicast_addr, uint8_t element_num, const uint8_t dev_key[16])
{
    uint32_t begin = unicast_addr;
    uint32_t end = begin + element_num;
    for (uint16_t index = 0; index < mesh_node.dev_key_num; index++)
    {
        const dev_key_t *pentry = &mesh_node.dev_key_list[index];
        if (!dev_key_covers(pentry))
        {
            continue;
        }
        uint32_t entry_begin = pentry->unicast_addr;
        uint32_t entry_end = entry_begin + pentry->element_num;
        if (begin < entry_end && entry_begin < end)
        {
            return -1;
        }
    }
    int index = dev_key_get_available_idx();
    if (index < 0)
    {
        return -2;
    }
    dev_key_set((uint16_t)index, unicast_addr, element_num, dev_key);
    return index;
}

void dev_key_delete(uint16_t dev_key_index)
{
    if (dev_key_index < mesh_node.dev_key_num)
    {
        mesh_node.dev_key_list[dev_key_index].used = 0;
    }
}

/* ---- virtual addresses ---- */

uint16_t vir_addr_get_index(const uint8_t label_uuid[16])
{
    uint16_t index = 0;
    for (; index < mesh_node.vir_addr_num; index++)
    {
        const vir_addr_t *pentry = &mesh_node.vir_addr_list[index];
        if (pentry->vir_addr != 0 &&
            memcmp(pentry->label_uuid, label_uuid, MESH_LABEL_UUID_SIZE) == 0)
        {
            break;
        }
    }
    return index;
}

uint16_t vir_addr_get(uint16_t index)
{
    return index < mesh_node.vir_addr_num ? mesh_node.vir_addr_list[index].vir_addr : 0;
}

bool vir_addr_available(void)
{
    for (uint16_t index = 0; index < mesh_node.vir_addr_num; index++)
    {
        if (mesh_node.vir_addr_list[index].vir_addr == 0)
        {
            return true;
        }
    }
    return false;
}

uint16_t vir_addr_add(const uint8_t label_uuid[16])
{
    uint16_t index = vir_addr_get_index(label_uuid);
    if (index < mesh_node.vir_addr_num)
    {
        mesh_node.vir_addr_list[index].count++;
        return index;
    }
    for (index = 0; index < mesh_node.vir_addr_num; index++)
    {
        vir_addr_t *pentry = &mesh_node.vir_addr_list[index];
        if (pentry->vir_addr == 0)
        {
            pentry->vir_addr = vir_addr_gen(label_uuid);
            pentry->count = 1;
            memcpy(pentry->label_uuid, label_uuid, MESH_LABEL_UUID_SIZE);
            break;
        }
    }
    return index;
}

void vir_addr_delete(uint16_t index)
{
    if (index >= mesh_node.vir_addr_num)
    {
        return;
    }
    vir_addr_t *pentry = &mesh_node.vir_addr_list[index];
    if (pentry->count == 1)
    {
        pentry->vir_addr = 0;
    }
    /* A free entry has no user left to remove: its count stays 0 instead of wrapping. */
    if (pentry->count != 0)
    {
        pentry->count--;
    }
    mesh_flash_store(MESH_FLASH_PARAMS_VIR_ADDR, &index);
}

/* ---- addresses ---- */

mesh_addr_type_t mesh_addr_type_classify(uint16_t mesh_addr)
{
    if (mesh_addr == MESH_UNASSIGNED_ADDR)
    {
        return MESH_ADDR_TYPE_UNASSIGNED;
    }
    if ((mesh_addr & 0x8000u) == 0)
    {
        return MESH_ADDR_TYPE_UNICAST;
    }
    if ((mesh_addr & 0xC000u) == 0x8000u)
    {
        return MESH_ADDR_TYPE_VIRTUAL;
    }
    return MESH_ADDR_TYPE_GROUP;
}

/* Fixed group check; the three feature addresses count only when primary is true. */
static bool fixed_group_addr_check(uint16_t mesh_addr, bool primary)
{
    if ((mesh_addr & 0xC000u) != 0xC000u)
    {
        return false;
    }
    switch (mesh_addr)
    {
    case MESH_GROUP_ADDR_ALL_NODE:
        return true;
    case MESH_GROUP_ADDR_ALL_PROXY:
        return primary && mesh_node.features.proxy == MESH_FEATURE_ENABLE;
    case MESH_GROUP_ADDR_ALL_FRND:
        return primary && mesh_node.features.fn == MESH_FEATURE_ENABLE;
    case MESH_GROUP_ADDR_ALL_RELAY:
        return primary && mesh_node.features.relay == MESH_FEATURE_ENABLE;
    default:
        return false;
    }
}

bool fixed_group_addr_check_by_node(uint16_t mesh_addr)
{
    return fixed_group_addr_check(mesh_addr, true);
}

bool fixed_group_addr_check_by_model(uint16_t mesh_addr,
                                     const struct _mesh_model_info_t *pmodel_info)
{
    return fixed_group_addr_check(mesh_addr,
                                  pmodel_info != NULL && pmodel_info->element_index == 0);
}
