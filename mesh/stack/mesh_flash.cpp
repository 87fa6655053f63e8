/*
 * Persistent storage of the mesh node: the stored items and their octets, kept by the
 * storage engine (mesh_storage.h) in the node's flash window.
 *
 * Each mesh_flash_store appends one write; mesh_flash_restore applies the last value of
 * every item in the order those values were written, so the last write of overlapping
 * information wins. Network and application keys are rebuilt through the key store's
 * own operations, so a restored entry gets the same derived material, state and slots
 * as before. Storing is refused while the node's "flash" feature bit is clear.
 *
 * Parameters of mesh_flash_store: the entry items (device, network and application
 * keys, virtual addresses) and the model items (publication, binding, subscription)
 * take a pointer to a uint16_t entry index - for a model its node-wide number
 * (mesh_model_get_index); a model's subscription list is stored under the model that
 * owns the list (the end of its pmodel_bound chain). MESH_FLASH_PARAMS_SEQ takes a
 * pointer to the uint32_t sequence number and is written together with the IV state;
 * MESH_FLASH_PARAMS_RPL_ENTRY takes a uint16_t entry index of the current replay
 * generation; the other items take NULL and are read from the node record (the replay
 * list from mesh_rpl). Heartbeat parameters and MESH_FLASH_PARAMS_RPL_SEQ are not kept
 * (refused). Item payloads are little-endian.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_rpl.h"
#include "mesh_storage.h"
#include "platform_diagnose.h"
#include "platform_misc.h"

#define MM_ID MM_FLASH

static uint8_t flash_item_buf[MESH_FLASH_ITEM_SIZE_MAX];
static mesh_flash_store_cb_pf flash_store_cb;

/* ---- octet writer and reader ---- */

typedef struct
{
    uint8_t *p;
    uint16_t len;
    uint16_t cap;
    bool ok;
} writer_t;

typedef struct
{
    const uint8_t *p;
    uint16_t len;
    uint16_t pos;
    bool ok;
} reader_t;

static void w_init(writer_t *w, uint8_t *p, uint16_t cap)
{
    w->p = p;
    w->len = 0;
    w->cap = cap;
    w->ok = true;
}

static void w_bytes(writer_t *w, const uint8_t *p, uint16_t n)
{
    if (!w->ok || w->len + n > w->cap)
    {
        w->ok = false;
        return;
    }
    memcpy(w->p + w->len, p, n);
    w->len = (uint16_t)(w->len + n);
}

static void w_u8(writer_t *w, uint8_t v)
{
    w_bytes(w, &v, 1);
}

static void w_u16(writer_t *w, uint16_t v)
{
    uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    w_bytes(w, b, 2);
}

static void w_u32(writer_t *w, uint32_t v)
{
    w_u16(w, (uint16_t)v);
    w_u16(w, (uint16_t)(v >> 16));
}

static void r_init(reader_t *r, const uint8_t *p, uint16_t len)
{
    r->p = p;
    r->len = len;
    r->pos = 0;
    r->ok = true;
}

static bool r_take(reader_t *r, uint16_t n)
{
    r->ok = r->ok && r->pos + n <= r->len;
    return r->ok;
}

static uint8_t r_u8(reader_t *r)
{
    return r_take(r, 1) ? r->p[r->pos++] : 0;
}

static uint16_t r_u16(reader_t *r)
{
    uint16_t lo = r_u8(r);
    return (uint16_t)(lo | ((uint16_t)r_u8(r) << 8));
}

static uint32_t r_u32(reader_t *r)
{
    uint32_t lo = r_u16(r);
    return lo | ((uint32_t)r_u16(r) << 16);
}

static void r_bytes(reader_t *r, uint8_t *p, uint16_t n)
{
    if (r_take(r, n))
    {
        memcpy(p, r->p + r->pos, n);
        r->pos = (uint16_t)(r->pos + n);
    }
}

/* Every octet read and none left over. */
static bool r_done(const reader_t *r)
{
    return r->ok && r->pos == r->len;
}

/* ---- items from the node record ---- */

static void write_key_slot(writer_t *w, const uint8_t *key)
{
    static const uint8_t zero[MESH_KEY_SIZE] = {0};
    w_u8(w, key != NULL);
    w_bytes(w, key != NULL ? key : zero, MESH_KEY_SIZE);
}

static void write_iv_state(writer_t *w)
{
    w_u32(w, mesh_node.iv_index);
    w_u8(w, mesh_node.iv_update_flag);
}

static void write_rpl_entry(writer_t *w, const rpl_entry_t *e)
{
    w_u8(w, e->used);
    w_u16(w, e->src);
    w_u32(w, e->seq);
}

/* A model's subscription list is the one of the model at the end of its pmodel_bound
 * chain. */
static mesh_model_t *sub_list_owner(mesh_model_t *pmodel)
{
    mesh_model_info_t *info = pmodel->pmodel_info;
    while (info->pmodel_bound != NULL)
    {
        info = info->pmodel_bound;
    }
    return info->pmodel;
}

static bool put(flash_params_type_t type, uint16_t index, const writer_t *w)
{
    if (!w->ok)
    {
        printe("mesh_flash_store: fail, item %d does not fit %d octets", type, w->cap);
        return false;
    }
    mesh_storage_item_t item = {(uint8_t)type, index, w->p, w->len};
    return mesh_storage_write(&item, 1);
}

static bool store_model(flash_params_type_t type, uint16_t index)
{
    mesh_model_t *pmodel = index <= 0xFF ? mesh_model_get_by_index((uint8_t)index) : NULL;
    if (pmodel == NULL)
    {
        return false;
    }
    writer_t w;
    w_init(&w, flash_item_buf, sizeof(flash_item_buf));
    switch (type)
    {
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS:
    {
        const mesh_model_pub_params_t *p = &pmodel->pub_params;
        w_u32(&w, pmodel->pmodel_info->model_id);
        w_u16(&w, p->pub_addr);
        w_u16(&w, (uint16_t)(p->pub_key_info.app_key_index | (p->pub_key_info.frnd_flag << 12) |
                             (p->pub_key_info.rfu << 13)));
        w_u8(&w, p->pub_ttl);
        w_u8(&w, (uint8_t)(p->pub_period.steps | (p->pub_period.resol << 6)));
        w_u8(&w, (uint8_t)(p->pub_retrans_info.count | (p->pub_retrans_info.steps << 3)));
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING:
    {
        uint16_t size = (uint16_t)plt_bit_pool_size(mesh_node.app_key_num);
        w_u32(&w, pmodel->pmodel_info->model_id);
        w_u16(&w, size);
        w_bytes(&w, pmodel->app_key_binding, size);
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR:
    {
        pmodel = sub_list_owner(pmodel);
        if (pmodel == NULL)
        {
            return false;
        }
        index = pmodel->model_index;
        w_u32(&w, pmodel->pmodel_info->model_id);
        w_u8(&w, (uint8_t)pmodel->sub_queue.count);
        for (mesh_addr_member_t *e = (mesh_addr_member_t *)pmodel->sub_queue.pfirst; e != NULL;
             e = e->pnext)
        {
            w_u16(&w, e->mesh_addr);
        }
        break;
    }
    default:
        return false;
    }
    return put(type, index, &w);
}

static bool store_entry(flash_params_type_t type, uint16_t index)
{
    writer_t w;
    w_init(&w, flash_item_buf, sizeof(flash_item_buf));
    switch (type)
    {
    case MESH_FLASH_PARAMS_DEV_KEY:
    {
        if (index >= mesh_node.dev_key_num)
        {
            return false;
        }
        const dev_key_t *e = &mesh_node.dev_key_list[index];
        w_u16(&w, e->unicast_addr);
        w_u8(&w, e->element_num);
        w_u8(&w, e->used);
        w_bytes(&w, e->dev_key, MESH_KEY_SIZE);
        break;
    }
    case MESH_FLASH_PARAMS_NET_KEY:
    {
        if (index >= mesh_node.net_key_num)
        {
            return false;
        }
        const net_key_list_t *e = &mesh_node.net_key_list[index];
        /* Friendship credentials live only as long as their friendship. */
        if (e->key_state != MESH_KEY_STATE_INVALID && (e->net_key_index_g & MESH_FRND_KEY_FLAG))
        {
            return false;
        }
        w_u8(&w, e->key_state);
        w_u8(&w, e->identity);
        w_u16(&w, e->net_key_index_g);
        for (uint8_t s = 0; s < 2; s++)
        {
            write_key_slot(&w, e->pnet_key[s] != NULL ? e->pnet_key[s]->net_key : NULL);
        }
        break;
    }
    case MESH_FLASH_PARAMS_APP_KEY:
    {
        if (index >= mesh_node.app_key_num)
        {
            return false;
        }
        const app_key_list_t *e = &mesh_node.app_key_list[index];
        w_u8(&w, e->key_state);
        w_u16(&w, e->net_key_binding);
        w_u16(&w, e->app_key_index_g);
        for (uint8_t s = 0; s < 2; s++)
        {
            write_key_slot(&w, e->papp_key[s] != NULL ? e->papp_key[s]->app_key : NULL);
        }
        break;
    }
    case MESH_FLASH_PARAMS_VIR_ADDR:
    {
        if (index >= mesh_node.vir_addr_num)
        {
            return false;
        }
        const vir_addr_t *e = &mesh_node.vir_addr_list[index];
        w_u16(&w, e->vir_addr);
        w_u16(&w, e->count);
        w_bytes(&w, e->label_uuid, MESH_LABEL_UUID_SIZE);
        break;
    }
    case MESH_FLASH_PARAMS_RPL_ENTRY:
    {
        uint8_t loop = mesh_rpl.rpl_loop & 1u;
        if (index >= mesh_rpl.entry_num || mesh_rpl.rpl[loop] == NULL)
        {
            return false;
        }
        w_u8(&w, loop);
        write_rpl_entry(&w, &mesh_rpl.rpl[loop][index]);
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS:
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING:
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR:
        return store_model(type, index);
    default:
        return false;
    }
    return put(type, index, &w);
}

static bool store(flash_params_type_t type, void *param)
{
    writer_t w;
    w_init(&w, flash_item_buf, sizeof(flash_item_buf));
    switch (type)
    {
    case MESH_FLASH_PARAMS_NODE_INFO:
        w_u8(&w, mesh_node.node_state);
        w_u16(&w, mesh_node.unicast_addr);
        w_bytes(&w, mesh_node.dev_uuid, sizeof(mesh_node.dev_uuid));
        break;
    case MESH_FLASH_PARAMS_IV_INDEX:
    case MESH_FLASH_PARAMS_IV_UPDATE_FLAG:
        /* Both items record the IV state as a whole; the later write wins. */
        write_iv_state(&w);
        break;
    case MESH_FLASH_PARAMS_SEQ:
    {
        if (param == NULL)
        {
            return false;
        }
        /* A sequence number only means something together with the IV state it was
         * used under, so both go into one write. The node core stores the IV update
         * flag when it enters the in-progress state but not when it returns to normal;
         * that return always clears and stores the sequence number, and this write
         * keeps the stored flag in step with it. */
        uint8_t seq[4];
        uint8_t iv[5];
        writer_t ws;
        writer_t wi;
        w_init(&ws, seq, sizeof(seq));
        w_init(&wi, iv, sizeof(iv));
        w_u32(&ws, *(const uint32_t *)param & MESH_SEQ_NUM_MAX);
        write_iv_state(&wi);
        mesh_storage_item_t items[2] = {{MESH_FLASH_PARAMS_SEQ, 0, seq, ws.len},
                                        {MESH_FLASH_PARAMS_IV_INDEX, 0, iv, wi.len}};
        return mesh_storage_write(items, 2);
    }
    case MESH_FLASH_PARAMS_TTL:
        w_u8(&w, mesh_node.ttl);
        break;
    case MESH_FLASH_PARAMS_FEATURES:
    {
        uint32_t word;
        memcpy(&word, &mesh_node.features, sizeof(word));
        w_u32(&w, word);
        break;
    }
    case MESH_FLASH_PARAMS_NWK_TX_PARAMS:
        w_u8(&w, mesh_node.net_trans_count);
        w_u8(&w, mesh_node.net_trans_steps);
        w_u8(&w, mesh_node.relay_retrans_count);
        w_u8(&w, mesh_node.relay_retrans_steps);
        break;
    case MESH_FLASH_PARAMS_RPL:
        if (mesh_rpl.rpl[0] == NULL || mesh_rpl.rpl[1] == NULL)
        {
            return false;
        }
        w_u8(&w, mesh_rpl.rpl_loop);
        w_u16(&w, mesh_rpl.entry_num);
        for (uint8_t g = 0; g < 2; g++)
        {
            for (uint16_t i = 0; i < mesh_rpl.entry_num; i++)
            {
                write_rpl_entry(&w, &mesh_rpl.rpl[g][i]);
            }
        }
        break;
    case MESH_FLASH_PARAMS_DEV_KEY:
    case MESH_FLASH_PARAMS_NET_KEY:
    case MESH_FLASH_PARAMS_APP_KEY:
    case MESH_FLASH_PARAMS_VIR_ADDR:
    case MESH_FLASH_PARAMS_RPL_ENTRY:
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS:
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING:
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR:
        if (param == NULL)
        {
            return false;
        }
        return store_entry(type, *(const uint16_t *)param);
    default:
        /* Heartbeat parameters are the application's; the replay list is kept whole or
         * by entry. */
        return false;
    }
    return put(type, 0, &w);
}

/* ---- restoring into the node record ---- */

typedef struct
{
    bool present[2];
    uint8_t key[2][MESH_KEY_SIZE];
} key_slots_t;

static void read_slots(reader_t *r, key_slots_t *slots)
{
    for (uint8_t i = 0; i < 2; i++)
    {
        slots->present[i] = r_u8(r) != 0;
        r_bytes(r, slots->key[i], MESH_KEY_SIZE);
    }
}

/* The key store's operations on one entry: fill the next slot, take one refresh step. */
typedef struct
{
    bool app;
    uint16_t index;
    uint16_t index_g;
    uint16_t binding;
} key_target_t;

static bool key_fill(const key_target_t *t, const uint8_t *key)
{
    return t->app ? app_key_update(t->index, t->binding, t->index_g, key)
                  : net_key_update(t->index, t->index_g, key);
}

static bool key_step(const key_target_t *t)
{
    return t->app ? app_key_refresh(t->index) : net_key_refresh(t->index);
}

/*
 * Drives an INVALID entry to the stored state with the key store's operations. The path
 * passes through the states in their natural order; a slot filled on the way to
 * NORMAL2 is released again by the refresh steps.
 */
static bool key_rebuild(mesh_key_state_t state, const key_slots_t *s, const key_target_t *t)
{
    switch (state)
    {
    case MESH_KEY_STATE_NORMAL1:
        return s->present[0] && key_fill(t, s->key[0]);
    case MESH_KEY_STATE_UPDATE1:
    case MESH_KEY_STATE_REFRESH1:
        if (!s->present[0] || !s->present[1] || !key_fill(t, s->key[0]) || !key_fill(t, s->key[1]))
        {
            return false;
        }
        return state == MESH_KEY_STATE_UPDATE1 || key_step(t);
    case MESH_KEY_STATE_NORMAL2:
    case MESH_KEY_STATE_UPDATE2:
    case MESH_KEY_STATE_REFRESH2:
        if (!s->present[1] || !key_fill(t, s->key[1]) || !key_fill(t, s->key[1]) || !key_step(t) ||
            !key_step(t))
        {
            return false;
        }
        if (state == MESH_KEY_STATE_NORMAL2)
        {
            return true;
        }
        if (!s->present[0] || !key_fill(t, s->key[0]))
        {
            return false;
        }
        return state == MESH_KEY_STATE_UPDATE2 || key_step(t);
    default:
        return false;
    }
}

static void read_rpl_entry(reader_t *r, rpl_entry_t *e)
{
    memset(e, 0, sizeof(*e));
    e->used = r_u8(r) & 1u;
    e->src = r_u16(r);
    e->seq = r_u32(r);
}

/* The registered model the item was stored for; NULL (and a warning) when the node's
 * models changed since. */
static mesh_model_t *restore_model_target(uint16_t index, uint32_t model_id)
{
    mesh_model_t *pmodel = index <= 0xFF ? mesh_model_get_by_index((uint8_t)index) : NULL;
    if (pmodel == NULL || pmodel->pmodel_info->model_id != model_id)
    {
        printw("mesh_flash_restore: no model %d with id 0x%08x, its item is skipped", index,
               model_id);
        return NULL;
    }
    return pmodel;
}

static void restore_model(uint8_t type, uint16_t index, reader_t *r)
{
    uint32_t model_id = r_u32(r);
    switch (type)
    {
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS:
    {
        uint16_t addr = r_u16(r);
        uint16_t key_info = r_u16(r);
        uint8_t ttl = r_u8(r);
        uint8_t period = r_u8(r);
        uint8_t retrans = r_u8(r);
        mesh_model_t *pmodel = r_done(r) ? restore_model_target(index, model_id) : NULL;
        if (pmodel == NULL)
        {
            return;
        }
        mesh_model_pub_params_t p;
        memset(&p, 0, sizeof(p));
        p.pub_addr = addr;
        p.pub_key_info.app_key_index = key_info & 0x0FFFu;
        p.pub_key_info.frnd_flag = (key_info >> 12) & 1u;
        p.pub_key_info.rfu = (key_info >> 13) & 7u;
        p.pub_ttl = ttl;
        p.pub_period.steps = period & 0x3Fu;
        p.pub_period.resol = period >> 6;
        p.pub_retrans_info.count = retrans & 7u;
        p.pub_retrans_info.steps = retrans >> 3;
        mesh_model_pub_params_set(pmodel, p);
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING:
    {
        uint16_t size = r_u16(r);
        if (!r_take(r, size))
        {
            return;
        }
        const uint8_t *pool = r->p + r->pos;
        r->pos = (uint16_t)(r->pos + size);
        mesh_model_t *pmodel = r_done(r) ? restore_model_target(index, model_id) : NULL;
        if (pmodel == NULL)
        {
            return;
        }
        uint16_t own = (uint16_t)plt_bit_pool_size(mesh_node.app_key_num);
        memset(pmodel->app_key_binding, 0, own);
        memcpy(pmodel->app_key_binding, pool, own < size ? own : size);
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR:
    {
        uint8_t count = r_u8(r);
        if (!r_take(r, (uint16_t)(2u * count)))
        {
            return;
        }
        const uint8_t *addrs = r->p + r->pos;
        r->pos = (uint16_t)(r->pos + 2u * count);
        mesh_model_t *pmodel = r_done(r) ? restore_model_target(index, model_id) : NULL;
        if (pmodel == NULL)
        {
            return;
        }
        /* The stored values come back as they were (virtual entries in index form); the
         * virtual-address table is restored from its own items. */
        void *e;
        while ((e = plt_list_pop(&pmodel->sub_queue)) != NULL)
        {
            plt_free(e, RAM_TYPE_DATA_ON);
        }
        for (uint8_t i = 0; i < count && pmodel->sub_queue.count < mesh_node.sub_addr_num; i++)
        {
            mesh_addr_member_t *entry =
                (mesh_addr_member_t *)plt_zalloc(sizeof(mesh_addr_member_t), RAM_TYPE_DATA_ON);
            if (entry == NULL)
            {
                break;
            }
            entry->mesh_addr = (uint16_t)(addrs[2 * i] | (addrs[2 * i + 1] << 8));
            plt_list_push(&pmodel->sub_queue, entry);
        }
        break;
    }
    default:
        break;
    }
}

static void restore_item(uint8_t type, uint16_t index, const uint8_t *pdata, uint16_t len)
{
    reader_t r;
    r_init(&r, pdata, len);
    switch (type)
    {
    case MESH_FLASH_PARAMS_NODE_INFO:
    {
        uint8_t node_state = r_u8(&r);
        uint16_t unicast_addr = r_u16(&r);
        uint8_t uuid[16];
        r_bytes(&r, uuid, sizeof(uuid));
        if (r_done(&r))
        {
            mesh_node.node_state = node_state;
            mesh_node.unicast_addr = unicast_addr;
            memcpy(mesh_node.dev_uuid, uuid, sizeof(uuid));
        }
        break;
    }
    case MESH_FLASH_PARAMS_IV_INDEX:
    case MESH_FLASH_PARAMS_IV_UPDATE_FLAG:
    {
        uint32_t iv_index = r_u32(&r);
        uint8_t flag = r_u8(&r);
        if (r_done(&r))
        {
            mesh_node.iv_index = iv_index;
            mesh_node.iv_update_flag = flag & 1u;
        }
        break;
    }
    case MESH_FLASH_PARAMS_SEQ:
    {
        uint32_t seq = r_u32(&r);
        if (r_done(&r))
        {
            mesh_node.seq = seq & MESH_SEQ_NUM_MAX;
        }
        break;
    }
    case MESH_FLASH_PARAMS_TTL:
    {
        uint8_t ttl = r_u8(&r);
        if (r_done(&r))
        {
            mesh_node.ttl = ttl;
        }
        break;
    }
    case MESH_FLASH_PARAMS_FEATURES:
    {
        uint32_t word = r_u32(&r);
        if (r_done(&r))
        {
            memcpy(&mesh_node.features, &word, sizeof(word));
        }
        break;
    }
    case MESH_FLASH_PARAMS_NWK_TX_PARAMS:
    {
        uint8_t v[4];
        for (uint8_t i = 0; i < 4; i++)
        {
            v[i] = r_u8(&r);
        }
        if (r_done(&r))
        {
            mesh_node.net_trans_count = v[0];
            mesh_node.net_trans_steps = v[1];
            mesh_node.relay_retrans_count = v[2];
            mesh_node.relay_retrans_steps = v[3];
        }
        break;
    }
    case MESH_FLASH_PARAMS_DEV_KEY:
    {
        dev_key_t e;
        memset(&e, 0, sizeof(e));
        e.unicast_addr = r_u16(&r);
        e.element_num = r_u8(&r);
        e.used = r_u8(&r);
        r_bytes(&r, e.dev_key, MESH_KEY_SIZE);
        if (r_done(&r) && index < mesh_node.dev_key_num)
        {
            mesh_node.dev_key_list[index] = e;
        }
        break;
    }
    case MESH_FLASH_PARAMS_NET_KEY:
    case MESH_FLASH_PARAMS_APP_KEY:
    {
        bool app = type == MESH_FLASH_PARAMS_APP_KEY;
        key_target_t t;
        memset(&t, 0, sizeof(t));
        t.app = app;
        t.index = index;
        mesh_key_state_t state = r_u8(&r);
        uint8_t identity = 0;
        if (app)
        {
            t.binding = r_u16(&r);
        }
        else
        {
            identity = r_u8(&r);
        }
        t.index_g = r_u16(&r);
        key_slots_t slots;
        read_slots(&r, &slots);
        if (!r_done(&r) || index >= (app ? mesh_node.app_key_num : mesh_node.net_key_num))
        {
            break;
        }
        if (app)
        {
            app_key_delete(index);
        }
        else
        {
            net_key_delete(index);
        }
        if (state == MESH_KEY_STATE_INVALID)
        {
            break;
        }
        if (!key_rebuild(state, &slots, &t))
        {
            if (app)
            {
                app_key_delete(index);
            }
            else
            {
                net_key_delete(index);
            }
        }
        else if (!app)
        {
            mesh_node.net_key_list[index].identity = identity;
        }
        break;
    }
    case MESH_FLASH_PARAMS_VIR_ADDR:
    {
        vir_addr_t e;
        memset(&e, 0, sizeof(e));
        e.vir_addr = r_u16(&r);
        e.count = r_u16(&r);
        r_bytes(&r, e.label_uuid, MESH_LABEL_UUID_SIZE);
        if (r_done(&r) && index < mesh_node.vir_addr_num)
        {
            mesh_node.vir_addr_list[index] = e;
        }
        break;
    }
    case MESH_FLASH_PARAMS_RPL:
    {
        uint8_t loop = r_u8(&r);
        uint16_t num = r_u16(&r);
        /* Entries go back only into a list of the same size. */
        if (num != mesh_rpl.entry_num || mesh_rpl.rpl[0] == NULL || mesh_rpl.rpl[1] == NULL ||
            r.len != r.pos + 2u * 7u * num)
        {
            break;
        }
        mesh_rpl.rpl_loop = loop & 1u;
        for (uint8_t g = 0; g < 2; g++)
        {
            for (uint16_t i = 0; i < num; i++)
            {
                read_rpl_entry(&r, &mesh_rpl.rpl[g][i]);
            }
        }
        break;
    }
    case MESH_FLASH_PARAMS_RPL_ENTRY:
    {
        uint8_t loop = r_u8(&r) & 1u;
        rpl_entry_t e;
        read_rpl_entry(&r, &e);
        if (r_done(&r) && index < mesh_rpl.entry_num && mesh_rpl.rpl[loop] != NULL)
        {
            mesh_rpl.rpl[loop][index] = e;
        }
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS:
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING:
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR:
        restore_model(type, index, &r);
        break;
    default:
        break;
    }
}

static bool restore_visit(const mesh_storage_record_t *prec, void *ctx)
{
    uint32_t *pcount = (uint32_t *)ctx;
    if (prec->len > sizeof(flash_item_buf) ||
        !mesh_storage_read(prec, flash_item_buf, sizeof(flash_item_buf)))
    {
        printw("mesh_flash_restore: item %d-%d of %d octets skipped", prec->type, prec->index,
               prec->len);
        return true;
    }
    restore_item(prec->type, prec->index, flash_item_buf, prec->len);
    (*pcount)++;
    return true;
}

/* ---- the interface ---- */

bool mesh_flash_attach(const mesh_flash_if_t *pflash)
{
    return mesh_storage_mount(pflash);
}

void mesh_flash_store_cb_set(mesh_flash_store_cb_pf pf_cb)
{
    flash_store_cb = pf_cb;
}

bool mesh_flash_store(flash_params_type_t param_type, void *param)
{
    uint32_t value = 0;
    if (param != NULL)
    {
        value = param_type == MESH_FLASH_PARAMS_SEQ ? *(const uint32_t *)param
                                                    : *(const uint16_t *)param;
    }
    /* Nothing is written while the node keeps its data in RAM only. */
    bool accepted = mesh_node.features.flash && store(param_type, param);
    if (flash_store_cb != NULL)
    {
        flash_store_cb(param_type, value, accepted);
    }
    return accepted;
}

bool mesh_flash_restore(void)
{
    mesh_storage_info_t info;
    mesh_storage_info(&info);
    switch (info.state)
    {
    case MESH_STORAGE_STATE_OK:
    case MESH_STORAGE_STATE_EMPTY:
        break;
    case MESH_STORAGE_STATE_TORN:
        printw("mesh_flash_restore: unfinished last write at offset %d left out", info.offset);
        break;
    case MESH_STORAGE_STATE_DETACHED:
        printw("mesh_flash_restore: no flash attached");
        return false;
    default:
        printe("mesh_flash_restore: stored data refused, check %d failed at offset %d", info.state,
               info.offset);
        return false;
    }
    uint32_t count = 0;
    mesh_storage_walk(restore_visit, &count);
    return count != 0;
}

void mesh_flash_clear(void)
{
    if (!mesh_storage_clear())
    {
        printe("mesh_flash_clear: fail to empty the storage");
    }
}
