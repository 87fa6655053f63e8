/*
 * Host persistent storage of the mesh node.
 *
 * Each stored item is kept as octets under (item type, entry index), together with the
 * order in which it was written; mesh_flash_restore applies the items in that order,
 * so the last write of overlapping information wins, as on a log-structured flash.
 * Network and application keys are rebuilt through the key store's own operations, so
 * a restored entry gets the same derived material, state and slots as before.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "host_mesh.h"
#include "host_mesh_internal.h"
#include "mesh_node.h"

namespace host_mesh {
namespace {

using Key = std::pair<uint8_t, uint16_t>;

struct Item {
    uint64_t stamp = 0;
    std::vector<uint8_t> data;
};

struct FlashState {
    std::map<Key, Item> items;
    uint64_t next_stamp = 1;
    std::string path;
    std::vector<StoreEvent> events;
};

FlashState &flash_state()
{
    static FlashState s;
    return s;
}

constexpr char kMagic[4] = {'K', 'M', 'F', '1'};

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
};

/* ---- file ---- */

void write_file()
{
    FlashState &s = flash_state();
    if (s.path.empty())
        return;
    std::vector<std::pair<uint64_t, Key>> order;
    for (const auto &kv : s.items)
        order.emplace_back(kv.second.stamp, kv.first);
    std::sort(order.begin(), order.end());
    Writer w;
    w.bytes(reinterpret_cast<const uint8_t *>(kMagic), sizeof(kMagic));
    for (const auto &o : order) {
        const Item &item = s.items[o.second];
        w.u8(o.second.first);
        w.u16(o.second.second);
        w.u32(uint32_t(item.data.size()));
        w.bytes(item.data.data(), item.data.size());
    }
    std::ofstream f(s.path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(w.out.data()), std::streamsize(w.out.size()));
}

bool read_file(const std::string &path, std::map<Key, Item> &items, uint64_t &next_stamp)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (data.size() < sizeof(kMagic) || std::memcmp(data.data(), kMagic, sizeof(kMagic)) != 0)
        return false;
    Reader r(data);
    r.pos = sizeof(kMagic);
    while (r.pos < data.size()) {
        uint8_t type = r.u8();
        uint16_t index = r.u16();
        uint32_t len = r.u32();
        if (!r.take(len))
            return false;
        Item item;
        item.stamp = next_stamp++;
        item.data.assign(data.begin() + long(r.pos), data.begin() + long(r.pos + len));
        r.pos += len;
        items[Key(type, index)] = std::move(item);
    }
    return r.ok;
}

/* ---- items from the node record ---- */

void put(flash_params_type_t type, uint16_t index, Writer &&w)
{
    FlashState &s = flash_state();
    Item &item = s.items[Key(uint8_t(type), index)];
    item.stamp = s.next_stamp++;
    item.data = std::move(w.out);
    write_file();
}

void write_key_slot(Writer &w, const uint8_t *key)
{
    w.u8(key != nullptr);
    uint8_t zero[MESH_KEY_SIZE] = {};
    w.bytes(key != nullptr ? key : zero, MESH_KEY_SIZE);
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
        w.u32(mesh_node.iv_index);
        w.u8(mesh_node.iv_update_flag);
        break;
    case MESH_FLASH_PARAMS_SEQ: {
        if (param == nullptr)
            return false;
        w.u32(*static_cast<const uint32_t *>(param) & MESH_SEQ_NUM_MAX);
        put(type, 0, std::move(w));
        /* A sequence number only means something together with the IV state it was
         * used under, so the IV state is written with it. The library stores the IV
         * update flag when it enters the in-progress state but not when it returns to
         * normal; that return always clears and stores the sequence number, and this
         * write keeps the stored flag in step with it. */
        Writer iv;
        iv.u32(mesh_node.iv_index);
        iv.u8(mesh_node.iv_update_flag);
        put(MESH_FLASH_PARAMS_IV_INDEX, 0, std::move(iv));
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
    case MESH_FLASH_PARAMS_DEV_KEY:
    case MESH_FLASH_PARAMS_NET_KEY:
    case MESH_FLASH_PARAMS_APP_KEY:
    case MESH_FLASH_PARAMS_VIR_ADDR:
        if (param == nullptr)
            return false;
        return store_entry(type, *static_cast<const uint16_t *>(param));
    default:
        /* Heartbeat, replay list and model items are not kept by this substitute. */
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

void restore_item(uint8_t type, uint16_t index, const std::vector<uint8_t> &data)
{
    Reader r(data);
    switch (type) {
    case MESH_FLASH_PARAMS_NODE_INFO: {
        uint8_t node_state = r.u8();
        uint16_t unicast_addr = r.u16();
        uint8_t uuid[16];
        r.bytes(uuid, sizeof(uuid));
        if (r.ok) {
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
        if (r.ok) {
            mesh_node.iv_index = iv_index;
            mesh_node.iv_update_flag = flag & 1u;
        }
        break;
    }
    case MESH_FLASH_PARAMS_SEQ: {
        uint32_t seq = r.u32();
        if (r.ok)
            mesh_node.seq = seq & MESH_SEQ_NUM_MAX;
        break;
    }
    case MESH_FLASH_PARAMS_TTL: {
        uint8_t ttl = r.u8();
        if (r.ok)
            mesh_node.ttl = ttl;
        break;
    }
    case MESH_FLASH_PARAMS_FEATURES: {
        uint32_t word = r.u32();
        if (r.ok)
            std::memcpy(&mesh_node.features, &word, sizeof(word));
        break;
    }
    case MESH_FLASH_PARAMS_NWK_TX_PARAMS: {
        uint8_t v[4] = {r.u8(), r.u8(), r.u8(), r.u8()};
        if (r.ok) {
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
        if (r.ok && index < mesh_node.dev_key_num)
            mesh_node.dev_key_list[index] = e;
        break;
    }
    case MESH_FLASH_PARAMS_NET_KEY: {
        mesh_key_state_t state = r.u8();
        uint8_t identity = r.u8();
        uint16_t index_g = r.u16();
        KeySlots slots;
        read_slots(r, slots);
        if (!r.ok || index >= mesh_node.net_key_num)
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
        if (!r.ok || index >= mesh_node.app_key_num)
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
        if (r.ok && index < mesh_node.vir_addr_num)
            mesh_node.vir_addr_list[index] = e;
        break;
    }
    default:
        break;
    }
}

std::optional<std::vector<uint8_t>> item_data(flash_params_type_t type, uint16_t index = 0)
{
    const FlashState &s = flash_state();
    auto it = s.items.find(Key(uint8_t(type), index));
    if (it == s.items.end())
        return std::nullopt;
    return it->second.data;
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
    FlashState &s = flash_state();
    s.items.clear();
    s.next_stamp = 1;
    s.path.clear();
    s.events.clear();
}

bool flash_attach_file(const std::string &path)
{
    FlashState &s = flash_state();
    std::map<Key, Item> items;
    uint64_t next_stamp = 1;
    std::ifstream probe(path, std::ios::binary);
    if (probe.good()) {
        probe.close();
        if (!read_file(path, items, next_stamp))
            return false;
        s.items = std::move(items);
        s.next_stamp = next_stamp;
    }
    s.path = path;
    write_file();
    return true;
}

std::optional<uint32_t> flash_seq()
{
    auto d = item_data(MESH_FLASH_PARAMS_SEQ);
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
    return item_data(type, index).has_value();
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
    std::vector<std::pair<uint64_t, host_mesh::Key>> order;
    for (const auto &kv : s.items)
        order.emplace_back(kv.second.stamp, kv.first);
    std::sort(order.begin(), order.end());
    for (const auto &o : order)
        host_mesh::restore_item(o.second.first, o.second.second, s.items[o.second].data);
    return !order.empty();
}

void mesh_flash_clear(void)
{
    host_mesh::FlashState &s = host_mesh::flash_state();
    s.items.clear();
    host_mesh::write_file();
}

}  // extern "C"
