/*
 * Host persistent storage of the mesh node: the stored items and their octets, kept in
 * the record log of mesh_storage.h (in memory, and in a per-node file when attached).
 *
 * Each mesh_flash_store appends one write to the log; mesh_flash_restore checks the
 * whole log first and applies the items in the order they were written, so the last
 * write of overlapping information wins, as on a log-structured flash. Network and
 * application keys are rebuilt through the key store's own operations, so a restored
 * entry gets the same derived material, state and slots as before.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "host_mesh.h"
#include "host_mesh_internal.h"
#include "mesh_node.h"
#include "mesh_rpl.h"
#include "platform_diagnose.h"
#include "platform_misc.h"

#define MM_ID MM_FLASH

namespace host_mesh {
namespace {

using Key = std::pair<uint8_t, uint16_t>;

struct Item {
    uint64_t stamp = 0;
    std::vector<uint8_t> data;
};

constexpr size_t kDefaultCompactLimit = 64 * 1024;

struct FlashState {
    std::map<Key, Item> items;      /* the last value of every item */
    uint64_t next_stamp = 1;
    std::vector<uint8_t> image;     /* the log, as the file holds it */
    storage::Check check;           /* of image */
    std::string path;
    bool sync = true;
    size_t compact_limit = kDefaultCompactLimit;
    uint64_t compactions = 0;
    std::vector<StoreEvent> events;
};

FlashState &flash_state()
{
    static FlashState s;
    return s;
}

/* ---- octet writer and reader ---- */

struct Writer {
    std::vector<uint8_t> out;
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); }
    void u32(uint32_t v) { u16(uint16_t(v)); u16(uint16_t(v >> 16)); }
    void bytes(const uint8_t *p, size_t n) { out.insert(out.end(), p, p + n); }
};

struct Reader {
    const std::vector<uint8_t> &in;
    size_t pos = 0;
    bool ok = true;
    explicit Reader(const std::vector<uint8_t> &v) : in(v) {}
    bool take(size_t n) { ok = ok && pos + n <= in.size(); return ok; }
    uint8_t u8() { if (!take(1)) return 0; return in[pos++]; }
    uint16_t u16() { uint16_t lo = u8(); return uint16_t(lo | (uint16_t(u8()) << 8)); }
    uint32_t u32() { uint32_t lo = u16(); return lo | (uint32_t(u16()) << 16); }
    void bytes(uint8_t *p, size_t n) { if (take(n)) { std::memcpy(p, &in[pos], n); pos += n; } }
    /* Every octet read and none left over. */
    bool done() const { return ok && pos == in.size(); }
};

/* ---- the log ---- */

std::vector<std::pair<uint64_t, Key>> items_in_order()
{
    std::vector<std::pair<uint64_t, Key>> order;
    for (const auto &kv : flash_state().items)
        order.emplace_back(kv.second.stamp, kv.first);
    std::sort(order.begin(), order.end());
    return order;
}

/* A complete image holding the last value of every item, in write order. */
std::vector<uint8_t> snapshot_image()
{
    FlashState &s = flash_state();
    std::vector<storage::Record> records;
    for (const auto &o : items_in_order()) {
        storage::Record r;
        r.type = o.second.first;
        r.index = o.second.second;
        r.data = s.items[o.second].data;
        records.push_back(std::move(r));
    }
    std::vector<uint8_t> image = storage::header();
    std::vector<uint8_t> batch = storage::encode_batch(records);
    image.insert(image.end(), batch.begin(), batch.end());
    return image;
}

/* Replaces image and file by a complete new image. */
void rewrite(std::vector<uint8_t> image)
{
    FlashState &s = flash_state();
    s.image = std::move(image);
    s.check = storage::parse(s.image, nullptr);
    if (!s.path.empty() && !storage::file_replace(s.path, s.image, s.sync))
        printe("mesh_flash: fail to write the storage file!");
}

/* Appends one write of the records; they join the items once written. */
void append(const std::vector<storage::Record> &records)
{
    FlashState &s = flash_state();
    if (s.check.state != storage::State::ok && s.check.state != storage::State::torn) {
        /* Nothing intact to append to (no image yet, or one that was refused): the
         * write starts a new image, which holds only what is stored from now on. */
        if (s.check.state != storage::State::empty)
            s.items.clear();
        s.image = storage::header();
        s.check = storage::parse(s.image, nullptr);
        if (!s.path.empty() && !storage::file_replace(s.path, s.image, s.sync))
            printe("mesh_flash: fail to write the storage file!");
    }
    /* An unfinished last write is cut off before the next one goes behind it. */
    s.image.resize(s.check.good_end);
    std::vector<uint8_t> batch = storage::encode_batch(records);
    size_t offset = s.image.size();
    s.image.insert(s.image.end(), batch.begin(), batch.end());
    s.check.state = storage::State::ok;
    s.check.good_end = s.image.size();
    s.check.offset = s.image.size();
    s.check.writes++;
    if (!s.path.empty() && !storage::file_append(s.path, offset, batch, s.sync))
        printe("mesh_flash: fail to write the storage file!");
    for (const storage::Record &r : records) {
        Item &item = s.items[Key(r.type, r.index)];
        item.stamp = s.next_stamp++;
        item.data = r.data;
    }
    if (s.image.size() > s.compact_limit) {
        s.compactions++;
        rewrite(snapshot_image());
    }
}

void put(flash_params_type_t type, uint16_t index, Writer &&w)
{
    storage::Record r;
    r.type = uint8_t(type);
    r.index = index;
    r.data = std::move(w.out);
    append({r});
}

/* Loads a checked image into the items; false (items untouched) when it is refused. */
bool load(const std::vector<uint8_t> &image, const storage::Check &check,
          const std::vector<storage::Record> &records)
{
    FlashState &s = flash_state();
    s.image = image;
    s.check = check;
    if (check.state != storage::State::ok && check.state != storage::State::torn &&
        check.state != storage::State::empty)
        return false;
    s.items.clear();
    s.next_stamp = 1;
    for (const storage::Record &r : records) {
        Item &item = s.items[Key(r.type, r.index)];
        item.stamp = s.next_stamp++;
        item.data = r.data;
    }
    return true;
}

/* ---- items from the node record ---- */

void write_key_slot(Writer &w, const uint8_t *key)
{
    w.u8(key != nullptr);
    uint8_t zero[MESH_KEY_SIZE] = {};
    w.bytes(key != nullptr ? key : zero, MESH_KEY_SIZE);
}

void write_iv_state(Writer &w)
{
    w.u32(mesh_node.iv_index);
    w.u8(mesh_node.iv_update_flag);
}

void write_rpl_entry(Writer &w, const rpl_entry_t &e)
{
    w.u8(e.used);
    w.u16(e.src);
    w.u32(e.seq);
}

/* A model's subscription list is the one of the model at the end of its
 * pmodel_bound chain. */
mesh_model_t *sub_list_owner(mesh_model_t *pmodel)
{
    mesh_model_info_t *info = pmodel->pmodel_info;
    while (info->pmodel_bound != nullptr)
        info = info->pmodel_bound;
    return info->pmodel;
}

bool store_model(flash_params_type_t type, uint16_t index)
{
    mesh_model_t *pmodel = index <= 0xFF ? mesh_model_get_by_index(uint8_t(index)) : nullptr;
    if (pmodel == nullptr)
        return false;
    Writer w;
    switch (type) {
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS: {
        const mesh_model_pub_params_t &p = pmodel->pub_params;
        w.u32(pmodel->pmodel_info->model_id);
        w.u16(p.pub_addr);
        w.u16(uint16_t(p.pub_key_info.app_key_index | (p.pub_key_info.frnd_flag << 12) |
                       (p.pub_key_info.rfu << 13)));
        w.u8(p.pub_ttl);
        w.u8(uint8_t(p.pub_period.steps | (p.pub_period.resol << 6)));
        w.u8(uint8_t(p.pub_retrans_info.count | (p.pub_retrans_info.steps << 3)));
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING: {
        uint16_t size = uint16_t(plt_bit_pool_size(mesh_node.app_key_num));
        w.u32(pmodel->pmodel_info->model_id);
        w.u16(size);
        w.bytes(pmodel->app_key_binding, size);
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR: {
        pmodel = sub_list_owner(pmodel);
        if (pmodel == nullptr)
            return false;
        index = pmodel->model_index;
        w.u32(pmodel->pmodel_info->model_id);
        w.u8(uint8_t(pmodel->sub_queue.count));
        for (auto *e = static_cast<mesh_addr_member_t *>(static_cast<void *>(pmodel->sub_queue.pfirst));
             e != nullptr; e = e->pnext)
            w.u16(e->mesh_addr);
        break;
    }
    default:
        return false;
    }
    put(type, index, std::move(w));
    return true;
}

bool store_entry(flash_params_type_t type, uint16_t index)
{
    Writer w;
    switch (type) {
    case MESH_FLASH_PARAMS_DEV_KEY: {
        if (index >= mesh_node.dev_key_num)
            return false;
        const dev_key_t &e = mesh_node.dev_key_list[index];
        w.u16(e.unicast_addr);
        w.u8(e.element_num);
        w.u8(e.used);
        w.bytes(e.dev_key, MESH_KEY_SIZE);
        break;
    }
    case MESH_FLASH_PARAMS_NET_KEY: {
        if (index >= mesh_node.net_key_num)
            return false;
        const net_key_list_t &e = mesh_node.net_key_list[index];
        /* Friendship credentials live only as long as their friendship. */
        if (e.key_state != MESH_KEY_STATE_INVALID && (e.net_key_index_g & MESH_FRND_KEY_FLAG))
            return false;
        w.u8(e.key_state);
        w.u8(e.identity);
        w.u16(e.net_key_index_g);
        for (const net_key_t *k : e.pnet_key)
            write_key_slot(w, k != nullptr ? k->net_key : nullptr);
        break;
    }
    case MESH_FLASH_PARAMS_APP_KEY: {
        if (index >= mesh_node.app_key_num)
            return false;
        const app_key_list_t &e = mesh_node.app_key_list[index];
        w.u8(e.key_state);
        w.u16(e.net_key_binding);
        w.u16(e.app_key_index_g);
        for (const app_key_t *k : e.papp_key)
            write_key_slot(w, k != nullptr ? k->app_key : nullptr);
        break;
    }
    case MESH_FLASH_PARAMS_VIR_ADDR: {
        if (index >= mesh_node.vir_addr_num)
            return false;
        const vir_addr_t &e = mesh_node.vir_addr_list[index];
        w.u16(e.vir_addr);
        w.u16(e.count);
        w.bytes(e.label_uuid, MESH_LABEL_UUID_SIZE);
        break;
    }
    case MESH_FLASH_PARAMS_RPL_ENTRY: {
        uint8_t loop = mesh_rpl.rpl_loop & 1u;
        if (index >= mesh_rpl.entry_num || mesh_rpl.rpl[loop] == nullptr)
            return false;
        w.u8(loop);
        write_rpl_entry(w, mesh_rpl.rpl[loop][index]);
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS:
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING:
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR:
        return store_model(type, index);
    default:
        return false;
    }
    put(type, index, std::move(w));
    return true;
}

bool store(flash_params_type_t type, void *param)
{
    Writer w;
    switch (type) {
    case MESH_FLASH_PARAMS_NODE_INFO:
        w.u8(mesh_node.node_state);
        w.u16(mesh_node.unicast_addr);
        w.bytes(mesh_node.dev_uuid, sizeof(mesh_node.dev_uuid));
        break;
    case MESH_FLASH_PARAMS_IV_INDEX:
    case MESH_FLASH_PARAMS_IV_UPDATE_FLAG:
        /* Both items record the IV state as a whole; the later write wins. */
        write_iv_state(w);
        break;
    case MESH_FLASH_PARAMS_SEQ: {
        if (param == nullptr)
            return false;
        /* A sequence number only means something together with the IV state it was
         * used under, so both go into one write. The library stores the IV update
         * flag when it enters the in-progress state but not when it returns to
         * normal; that return always clears and stores the sequence number, and this
         * write keeps the stored flag in step with it. */
        storage::Record seq;
        seq.type = MESH_FLASH_PARAMS_SEQ;
        w.u32(*static_cast<const uint32_t *>(param) & MESH_SEQ_NUM_MAX);
        seq.data = std::move(w.out);
        storage::Record iv;
        iv.type = MESH_FLASH_PARAMS_IV_INDEX;
        Writer wi;
        write_iv_state(wi);
        iv.data = std::move(wi.out);
        append({seq, iv});
        return true;
    }
    case MESH_FLASH_PARAMS_TTL:
        w.u8(mesh_node.ttl);
        break;
    case MESH_FLASH_PARAMS_FEATURES: {
        uint32_t word;
        static_assert(sizeof(word) == sizeof(mesh_node.features), "feature word size");
        std::memcpy(&word, &mesh_node.features, sizeof(word));
        w.u32(word);
        break;
    }
    case MESH_FLASH_PARAMS_NWK_TX_PARAMS:
        w.u8(mesh_node.net_trans_count);
        w.u8(mesh_node.net_trans_steps);
        w.u8(mesh_node.relay_retrans_count);
        w.u8(mesh_node.relay_retrans_steps);
        break;
    case MESH_FLASH_PARAMS_RPL: {
        if (mesh_rpl.rpl[0] == nullptr || mesh_rpl.rpl[1] == nullptr)
            return false;
        w.u8(mesh_rpl.rpl_loop);
        w.u16(mesh_rpl.entry_num);
        for (int g = 0; g < 2; ++g) {
            for (uint16_t i = 0; i < mesh_rpl.entry_num; ++i)
                write_rpl_entry(w, mesh_rpl.rpl[g][i]);
        }
        break;
    }
    case MESH_FLASH_PARAMS_DEV_KEY:
    case MESH_FLASH_PARAMS_NET_KEY:
    case MESH_FLASH_PARAMS_APP_KEY:
    case MESH_FLASH_PARAMS_VIR_ADDR:
    case MESH_FLASH_PARAMS_RPL_ENTRY:
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS:
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING:
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR:
        if (param == nullptr)
            return false;
        return store_entry(type, *static_cast<const uint16_t *>(param));
    default:
        /* Heartbeat parameters live outside this substitute; the replay list is kept
         * whole or by entry. */
        return false;
    }
    put(type, 0, std::move(w));
    return true;
}

/* ---- restoring into the node record ---- */

struct KeySlots {
    bool present[2] = {false, false};
    uint8_t key[2][MESH_KEY_SIZE] = {};
};

void read_slots(Reader &r, KeySlots &slots)
{
    for (int i = 0; i < 2; ++i) {
        slots.present[i] = r.u8() != 0;
        r.bytes(slots.key[i], MESH_KEY_SIZE);
    }
}

/*
 * Drives an INVALID entry to the stored state with the key store's operations:
 * fill(key) takes the next slot, step() takes one refresh step. The path passes through
 * the states in their natural order; a slot filled on the way to NORMAL2 is released
 * again by the refresh steps.
 */
template <typename Fill, typename Step>
bool rebuild(mesh_key_state_t state, const KeySlots &slots, Fill fill, Step step)
{
    switch (state) {
    case MESH_KEY_STATE_NORMAL1:
        return slots.present[0] && fill(slots.key[0]);
    case MESH_KEY_STATE_UPDATE1:
    case MESH_KEY_STATE_REFRESH1:
        if (!slots.present[0] || !slots.present[1] || !fill(slots.key[0]) || !fill(slots.key[1]))
            return false;
        return state == MESH_KEY_STATE_UPDATE1 || step();
    case MESH_KEY_STATE_NORMAL2:
    case MESH_KEY_STATE_UPDATE2:
    case MESH_KEY_STATE_REFRESH2:
        if (!slots.present[1] || !fill(slots.key[1]) || !fill(slots.key[1]) || !step() || !step())
            return false;
        if (state == MESH_KEY_STATE_NORMAL2)
            return true;
        if (!slots.present[0] || !fill(slots.key[0]))
            return false;
        return state == MESH_KEY_STATE_UPDATE2 || step();
    default:
        return false;
    }
}

void read_rpl_entry(Reader &r, rpl_entry_t &e)
{
    e = rpl_entry_t{};
    e.used = r.u8() & 1u;
    e.src = r.u16();
    e.seq = r.u32();
}

/* The registered model the item was stored for; NULL (and a warning) when the node's
 * models changed since. */
mesh_model_t *restore_model_target(uint16_t index, uint32_t model_id)
{
    mesh_model_t *pmodel = index <= 0xFF ? mesh_model_get_by_index(uint8_t(index)) : nullptr;
    if (pmodel == nullptr || pmodel->pmodel_info->model_id != model_id) {
        printw("mesh_flash_restore: no model %d with id 0x%08x, its item is skipped", index,
               model_id);
        return nullptr;
    }
    return pmodel;
}

void restore_model(uint8_t type, uint16_t index, Reader &r)
{
    uint32_t model_id = r.u32();
    switch (type) {
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS: {
        uint16_t addr = r.u16();
        uint16_t key_info = r.u16();
        uint8_t ttl = r.u8();
        uint8_t period = r.u8();
        uint8_t retrans = r.u8();
        mesh_model_t *pmodel = r.done() ? restore_model_target(index, model_id) : nullptr;
        if (pmodel == nullptr)
            return;
        mesh_model_pub_params_t p{};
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
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING: {
        uint16_t size = r.u16();
        std::vector<uint8_t> pool(size);
        r.bytes(pool.data(), size);
        mesh_model_t *pmodel = r.done() ? restore_model_target(index, model_id) : nullptr;
        if (pmodel == nullptr)
            return;
        size_t own = plt_bit_pool_size(mesh_node.app_key_num);
        std::memset(pmodel->app_key_binding, 0, own);
        std::memcpy(pmodel->app_key_binding, pool.data(), std::min<size_t>(own, size));
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR: {
        uint8_t count = r.u8();
        std::vector<uint16_t> addrs;
        for (uint8_t i = 0; i < count; ++i)
            addrs.push_back(r.u16());
        mesh_model_t *pmodel = r.done() ? restore_model_target(index, model_id) : nullptr;
        if (pmodel == nullptr)
            return;
        /* The stored values come back as they were (virtual entries in index form);
         * the virtual-address table is restored from its own items. */
        void *e;
        while ((e = plt_list_pop(&pmodel->sub_queue)) != nullptr)
            plt_free(e, RAM_TYPE_DATA_ON);
        for (uint16_t addr : addrs) {
            if (pmodel->sub_queue.count >= mesh_node.sub_addr_num)
                break;
            auto *entry = static_cast<mesh_addr_member_t *>(
                plt_zalloc(sizeof(mesh_addr_member_t), RAM_TYPE_DATA_ON));
            if (entry == nullptr)
                break;
            entry->mesh_addr = addr;
            plt_list_push(&pmodel->sub_queue, entry);
        }
        break;
    }
    default:
        break;
    }
}

void restore_item(uint8_t type, uint16_t index, const std::vector<uint8_t> &data)
{
    Reader r(data);
    switch (type) {
    case MESH_FLASH_PARAMS_NODE_INFO: {
        uint8_t node_state = r.u8();
        uint16_t unicast_addr = r.u16();
        uint8_t uuid[16];
        r.bytes(uuid, sizeof(uuid));
        if (r.done()) {
            mesh_node.node_state = node_state;
            mesh_node.unicast_addr = unicast_addr;
            std::memcpy(mesh_node.dev_uuid, uuid, sizeof(uuid));
        }
        break;
    }
    case MESH_FLASH_PARAMS_IV_INDEX:
    case MESH_FLASH_PARAMS_IV_UPDATE_FLAG: {
        uint32_t iv_index = r.u32();
        uint8_t flag = r.u8();
        if (r.done()) {
            mesh_node.iv_index = iv_index;
            mesh_node.iv_update_flag = flag & 1u;
        }
        break;
    }
    case MESH_FLASH_PARAMS_SEQ: {
        uint32_t seq = r.u32();
        if (r.done())
            mesh_node.seq = seq & MESH_SEQ_NUM_MAX;
        break;
    }
    case MESH_FLASH_PARAMS_TTL: {
        uint8_t ttl = r.u8();
        if (r.done())
            mesh_node.ttl = ttl;
        break;
    }
    case MESH_FLASH_PARAMS_FEATURES: {
        uint32_t word = r.u32();
        if (r.done())
            std::memcpy(&mesh_node.features, &word, sizeof(word));
        break;
    }
    case MESH_FLASH_PARAMS_NWK_TX_PARAMS: {
        uint8_t v[4] = {r.u8(), r.u8(), r.u8(), r.u8()};
        if (r.done()) {
            mesh_node.net_trans_count = v[0];
            mesh_node.net_trans_steps = v[1];
            mesh_node.relay_retrans_count = v[2];
            mesh_node.relay_retrans_steps = v[3];
        }
        break;
    }
    case MESH_FLASH_PARAMS_DEV_KEY: {
        dev_key_t e{};
        e.unicast_addr = r.u16();
        e.element_num = r.u8();
        e.used = r.u8();
        r.bytes(e.dev_key, MESH_KEY_SIZE);
        if (r.done() && index < mesh_node.dev_key_num)
            mesh_node.dev_key_list[index] = e;
        break;
    }
    case MESH_FLASH_PARAMS_NET_KEY: {
        mesh_key_state_t state = r.u8();
        uint8_t identity = r.u8();
        uint16_t index_g = r.u16();
        KeySlots slots;
        read_slots(r, slots);
        if (!r.done() || index >= mesh_node.net_key_num)
            break;
        net_key_delete(index);
        if (state == MESH_KEY_STATE_INVALID)
            break;
        bool ok = rebuild(
            state, slots, [&](const uint8_t *key) { return net_key_update(index, index_g, key); },
            [&]() { return net_key_refresh(index); });
        if (ok)
            mesh_node.net_key_list[index].identity = identity;
        else
            net_key_delete(index);
        break;
    }
    case MESH_FLASH_PARAMS_APP_KEY: {
        mesh_key_state_t state = r.u8();
        uint16_t binding = r.u16();
        uint16_t index_g = r.u16();
        KeySlots slots;
        read_slots(r, slots);
        if (!r.done() || index >= mesh_node.app_key_num)
            break;
        app_key_delete(index);
        if (state == MESH_KEY_STATE_INVALID)
            break;
        bool ok = rebuild(
            state, slots,
            [&](const uint8_t *key) { return app_key_update(index, binding, index_g, key); },
            [&]() { return app_key_refresh(index); });
        if (!ok)
            app_key_delete(index);
        break;
    }
    case MESH_FLASH_PARAMS_VIR_ADDR: {
        vir_addr_t e{};
        e.vir_addr = r.u16();
        e.count = r.u16();
        r.bytes(e.label_uuid, MESH_LABEL_UUID_SIZE);
        if (r.done() && index < mesh_node.vir_addr_num)
            mesh_node.vir_addr_list[index] = e;
        break;
    }
    case MESH_FLASH_PARAMS_RPL: {
        uint8_t loop = r.u8();
        uint16_t num = r.u16();
        std::vector<rpl_entry_t> lists[2];
        for (auto &list : lists) {
            list.resize(num);
            for (rpl_entry_t &e : list)
                read_rpl_entry(r, e);
        }
        /* Entries go back only into a list of the same size. */
        if (!r.done() || num != mesh_rpl.entry_num || mesh_rpl.rpl[0] == nullptr ||
            mesh_rpl.rpl[1] == nullptr)
            break;
        mesh_rpl.rpl_loop = loop & 1u;
        for (int g = 0; g < 2; ++g)
            std::copy(lists[g].begin(), lists[g].end(), mesh_rpl.rpl[g]);
        break;
    }
    case MESH_FLASH_PARAMS_RPL_ENTRY: {
        uint8_t loop = r.u8() & 1u;
        rpl_entry_t e;
        read_rpl_entry(r, e);
        if (r.done() && index < mesh_rpl.entry_num && mesh_rpl.rpl[loop] != nullptr)
            mesh_rpl.rpl[loop][index] = e;
        break;
    }
    case MESH_FLASH_PARAMS_MODEL_PUB_PARAMS:
    case MESH_FLASH_PARAMS_MODEL_APP_KEY_BINDING:
    case MESH_FLASH_PARAMS_MODEL_SUBSCRIBE_ADDR:
        restore_model(type, index, r);
        break;
    default:
        break;
    }
}

/* The later of the two items that hold the IV state. */
std::optional<std::vector<uint8_t>> iv_item()
{
    const FlashState &s = flash_state();
    auto a = s.items.find(Key(MESH_FLASH_PARAMS_IV_INDEX, 0));
    auto b = s.items.find(Key(MESH_FLASH_PARAMS_IV_UPDATE_FLAG, 0));
    if (a == s.items.end() && b == s.items.end())
        return std::nullopt;
    if (a == s.items.end() || (b != s.items.end() && b->second.stamp > a->second.stamp))
        return b->second.data;
    return a->second.data;
}

}  // namespace

const std::vector<StoreEvent> &flash_events()
{
    return flash_state().events;
}

void flash_events_clear()
{
    flash_state().events.clear();
}

size_t flash_store_count(flash_params_type_t type)
{
    size_t n = 0;
    for (const StoreEvent &e : flash_state().events)
        n += (e.type == type && e.accepted) ? 1 : 0;
    return n;
}

void flash_reset()
{
    flash_state() = FlashState();
}

bool flash_attach_file(const std::string &path)
{
    FlashState &s = flash_state();
    std::vector<uint8_t> image;
    if (!storage::file_read(path, image)) {
        /* No file yet: it starts with what is stored now. */
        FILE *probe = std::fopen(path.c_str(), "rb");
        if (probe != nullptr) {
            std::fclose(probe);
            return false;
        }
        s.path = path;
        rewrite(s.items.empty() ? storage::header() : snapshot_image());
        if (!storage::file_read(path, image)) {
            s.path.clear();
            return false;
        }
        return true;
    }
    std::vector<storage::Record> records;
    storage::Check check = storage::parse(image, &records);
    if (check.state != storage::State::ok && check.state != storage::State::torn &&
        check.state != storage::State::empty) {
        printe("mesh_flash: storage file refused (%d at offset %d)", int(check.state),
               uint32_t(check.offset));
        return false;
    }
    if (check.state == storage::State::torn)
        printw("mesh_flash: unfinished last write at offset %d left out", uint32_t(check.offset));
    load(image, check, records);
    s.path = path;
    if (check.state == storage::State::empty) {
        rewrite(storage::header());
    } else if (check.state == storage::State::torn) {
        /* The torn tail is cut off the file now, so nothing is ever written behind it. */
        s.image.resize(check.good_end);
        s.check = storage::parse(s.image, nullptr);
        if (!storage::file_append(path, check.good_end, {}, s.sync))
            printe("mesh_flash: fail to write the storage file!");
    }
    return true;
}

const std::vector<uint8_t> &flash_image()
{
    return flash_state().image;
}

storage::Check flash_load_image(const std::vector<uint8_t> &image)
{
    std::vector<storage::Record> records;
    storage::Check check = storage::parse(image, &records);
    load(image, check, records);
    return check;
}

storage::Check flash_check()
{
    return flash_state().check;
}

void flash_set_sync(bool sync)
{
    flash_state().sync = sync;
}

void flash_set_compact_limit(size_t octets)
{
    flash_state().compact_limit = octets;
}

uint64_t flash_compactions()
{
    return flash_state().compactions;
}

std::optional<std::vector<uint8_t>> flash_item(flash_params_type_t type, uint16_t index)
{
    const FlashState &s = flash_state();
    auto it = s.items.find(Key(uint8_t(type), index));
    if (it == s.items.end())
        return std::nullopt;
    return it->second.data;
}

std::optional<uint32_t> flash_seq()
{
    auto d = flash_item(MESH_FLASH_PARAMS_SEQ);
    if (!d)
        return std::nullopt;
    Reader r(*d);
    return r.u32();
}

std::optional<uint32_t> flash_iv_index()
{
    auto d = iv_item();
    if (!d)
        return std::nullopt;
    Reader r(*d);
    return r.u32();
}

std::optional<bool> flash_iv_update_flag()
{
    auto d = iv_item();
    if (!d)
        return std::nullopt;
    Reader r(*d);
    r.u32();
    return r.u8() != 0;
}

bool flash_has(flash_params_type_t type, uint16_t index)
{
    return flash_item(type, index).has_value();
}

}  // namespace host_mesh

extern "C" {

bool mesh_flash_store(flash_params_type_t param_type, void *param)
{
    host_mesh::StoreEvent event{param_type, false, 0};
    if (param != nullptr) {
        if (param_type == MESH_FLASH_PARAMS_SEQ)
            event.value = *static_cast<const uint32_t *>(param);
        else
            event.value = *static_cast<const uint16_t *>(param);
    }
    /* Nothing is written while the node keeps its data in RAM only. */
    if (mesh_node.features.flash)
        event.accepted = host_mesh::store(param_type, param);
    host_mesh::flash_state().events.push_back(event);
    return event.accepted;
}

bool mesh_flash_restore(void)
{
    host_mesh::FlashState &s = host_mesh::flash_state();
    switch (s.check.state) {
    case host_mesh::storage::State::ok:
    case host_mesh::storage::State::empty:
        break;
    case host_mesh::storage::State::torn:
        LOG_PRINT(MM_FLASH, LEVEL_WARN,
                  "mesh_flash_restore: unfinished last write at offset %d left out",
                  uint32_t(s.check.offset));
        break;
    default:
        LOG_PRINT(MM_FLASH, LEVEL_ERROR,
                  "mesh_flash_restore: stored data refused, check %d failed at offset %d",
                  int(s.check.state), uint32_t(s.check.offset));
        return false;
    }
    auto order = host_mesh::items_in_order();
    for (const auto &o : order)
        host_mesh::restore_item(o.second.first, o.second.second, s.items[o.second].data);
    return !order.empty();
}

void mesh_flash_clear(void)
{
    host_mesh::FlashState &s = host_mesh::flash_state();
    s.items.clear();
    host_mesh::rewrite(host_mesh::storage::header());
}

}  // extern "C"
