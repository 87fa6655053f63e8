/*
 * Simulated host stack: LE bond storage over a flash page, the key table, and the
 * security primitives of the stack (see host_bt_bond.h).
 */
#include <algorithm>
#include <cstring>
#include <deque>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_bond_le.h"
#include "bluetooth/gap/gap_le.h"
#include "bt_internal.h"
#include "host_bt.h"
#include "host_bt_bond.h"
#include "platform/platform_crypto.h"

extern "C" {
uint8_t bond_storage_num;
uint16_t le_fs_start_offset;
uint16_t le_fs_remote_bd_offset;
uint16_t le_link_block_size;
}

namespace host_bt {
namespace bond {
namespace {

constexpr uint8_t WORD = 4;
constexpr uint8_t BOND_TYPE_LE = 1;
constexpr uint8_t RAND_ADDR_STATIC_TYPE = 0;
constexpr uint8_t RAND_ADDR_NON_RESOLVABLE = 1;
constexpr uint8_t RAND_ADDR_RESOLVABLE = 2;
/* A fixed local IRK of the simulated device. */
constexpr uint8_t LOCAL_IRK[16] = {0x3A, 0x1F, 0x6C, 0x92, 0x05, 0xE4, 0x7B, 0xD0,
                                   0x28, 0x4D, 0xB9, 0x13, 0xC6, 0x5E, 0x81, 0xF7};

struct Bond {
    std::vector<uint8_t> page = std::vector<uint8_t>(STORAGE_SIZE, 0xFF);
    uint64_t erases = 0;
    uint64_t programs = 0;
    uint64_t faults = 0;
    unsigned save_failures = 0;
    T_LE_KEY_ENTRY table[MAX_SLOTS] = {};
    std::deque<uint32_t> random_queue;
    uint64_t random_state = 0x853C49E6748FEA9Bull;
    uint64_t random_calls = 0;
    std::vector<JustWorks> just_works;
    std::vector<T_GAP_LE_LOCAL_OOB_DATA> local_oob;
    std::vector<T_GAP_LE_PEER_OOB_DATA> peer_oob;
    unsigned sm_failures = 0;
    unsigned gen_failures = 0;
};

Bond &bd()
{
    static Bond b;
    return b;
}

/* ---- flash ---- */

void program(size_t at, const uint8_t *data, size_t len)
{
    Bond &b = bd();
    for (size_t i = 0; i < len; ++i) {
        if ((b.page[at + i] & data[i]) != data[i])
            b.faults++;
        b.page[at + i] &= data[i];
    }
    b.programs++;
}

/* An update of the page: erase, then program the new content. */
void rewrite(size_t at, const uint8_t *data, size_t len)
{
    Bond &b = bd();
    std::vector<uint8_t> content = b.page;
    std::copy(data, data + len, content.begin() + static_cast<long>(at));
    std::fill(b.page.begin(), b.page.end(), 0xFF);
    b.erases++;
    program(0, content.data(), content.size());
}

bool range_ok(uint32_t addr, uint32_t len)
{
    return addr % WORD == 0 && len % WORD == 0 && addr <= STORAGE_SIZE && len <= STORAGE_SIZE - addr;
}

uint32_t block_addr(uint8_t idx, uint16_t offset)
{
    return static_cast<uint32_t>(le_fs_start_offset) + le_fs_remote_bd_offset +
           static_cast<uint32_t>(idx) * le_link_block_size + offset;
}

template <typename T>
uint32_t load_record(T *p, uint8_t idx, uint16_t offset)
{
    if (p == nullptr || idx >= bond_storage_num)
        return 1;
    std::memcpy(p, bd().page.data() + block_addr(idx, offset), sizeof(T));
    return 0;
}

/* ---- priority queue: count, then slots from highest to lowest ---- */

std::vector<uint8_t> queue_read()
{
    const uint8_t *q = bd().page.data() + le_fs_start_offset;
    std::vector<uint8_t> out;
    const uint8_t n = std::min<uint8_t>(q[0], bond_storage_num);
    for (uint8_t i = 0; i < n; ++i)
        if (q[1 + i] < bond_storage_num)
            out.push_back(q[1 + i]);
    return out;
}

void queue_write(const std::vector<uint8_t> &slots)
{
    std::vector<uint8_t> area(le_fs_remote_bd_offset, 0);
    area[0] = static_cast<uint8_t>(slots.size());
    std::copy(slots.begin(), slots.end(), area.begin() + 1);
    rewrite(le_fs_start_offset, area.data(), area.size());
}

void queue_remove(uint8_t idx)
{
    std::vector<uint8_t> q = queue_read();
    q.erase(std::remove(q.begin(), q.end(), idx), q.end());
    queue_write(q);
}

/* ---- key table ---- */

bool same_addr(const T_LE_REMOTE_BD &bd_rec, const uint8_t *addr, uint8_t type)
{
    return std::memcmp(bd_rec.addr, addr, GAP_BD_ADDR_LEN) == 0 && bd_rec.remote_bd_type == type;
}

/* The stack's own rebuild of one entry from its block. */
void rebuild(uint8_t idx)
{
    T_LE_KEY_ENTRY &e = bd().table[idx];
    std::memset(&e, 0, sizeof(e));
    e.idx = idx;
    T_LE_REMOTE_BD rbd;
    load_record(&rbd, idx, OFF_REMOTE_BD);
    if ((rbd.bond_flags & LE_BOND_EXIST_BIT) == 0)
        return;
    e.is_used = true;
    e.remote_bd = rbd;
    e.flags = LE_KEY_STORE_REMOTE_BD_BIT;
    if (rbd.bond_flags & LE_LOCAL_IRK_DIST_BIT)
        e.flags |= LE_KEY_STORE_LOCAL_IRK_BIT;
    if (rbd.bond_flags & LE_LOCAL_ADD_TYPE_RAND_BIT)
        e.local_bd_type = 1;
    T_LE_LTK ltk;
    if (load_record(&ltk, idx, OFF_LOCAL_LTK) == 0 && ltk.link_key_length)
        e.flags |= LE_KEY_STORE_LOCAL_LTK_BIT;
    if (load_record(&ltk, idx, OFF_REMOTE_LTK) == 0 && ltk.link_key_length)
        e.flags |= LE_KEY_STORE_REMOTE_LTK_BIT;
    T_LE_REMOTE_IRK irk;
    if (load_record(&irk, idx, OFF_REMOTE_IRK) == 0 && irk.key_exist) {
        e.flags |= LE_KEY_STORE_REMOTE_IRK_BIT;
        std::memcpy(e.resolved_remote_bd.addr, irk.addr, GAP_BD_ADDR_LEN);
        e.resolved_remote_bd.remote_bd_type = irk.addr_type;
    }
    T_LE_CSRK csrk;
    if (load_record(&csrk, idx, OFF_LOCAL_CSRK) == 0 && csrk.key_exist)
        e.flags |= LE_KEY_STORE_LOCAL_CSRK_BIT;
    if (load_record(&csrk, idx, OFF_REMOTE_CSRK) == 0 && csrk.key_exist)
        e.flags |= LE_KEY_STORE_REMOTE_CSRK_BIT;
    if (flash_read_le_cccd_length(idx) != 0)
        e.flags |= LE_KEY_STORE_CCCD_DATA_BIT;
}

void ltk_record(bool present, const T_LE_DATA_LTK &key, uint8_t *out)
{
    T_LE_LTK rec;
    std::memset(&rec, 0, sizeof(rec));
    if (present) {
        rec.link_key_length = 16;
        std::memcpy(rec.key, &key, sizeof(key));
    }
    std::memcpy(out, &rec, sizeof(rec));
}

void csrk_record(bool present, const uint8_t *key, uint8_t *out)
{
    T_LE_CSRK rec;
    std::memset(&rec, 0, sizeof(rec));
    if (present) {
        std::memcpy(rec.key, key, 16);
        rec.key_exist = 1;
    }
    std::memcpy(out, &rec, sizeof(rec));
}

uint32_t next_random()
{
    Bond &b = bd();
    b.random_calls++;
    if (!b.random_queue.empty()) {
        const uint32_t v = b.random_queue.front();
        b.random_queue.pop_front();
        return v;
    }
    /* PCG-style multiply and xorshift. */
    b.random_state = b.random_state * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t x = b.random_state;
    return static_cast<uint32_t>(((x >> 18) ^ x) >> 27 | ((x >> 32) << 5));
}

}  // namespace

void configure(uint8_t slots)
{
    slots = std::max<uint8_t>(1, std::min<uint8_t>(slots, MAX_SLOTS));
    bond_storage_num = slots;
    le_fs_start_offset = FS_START_OFFSET;
    le_fs_remote_bd_offset = static_cast<uint16_t>((1 + slots + WORD - 1) / WORD * WORD);
    le_link_block_size = BLOCK_SIZE;
    /* Format: the whole area zero, no bond, empty queue. */
    Bond &b = bd();
    std::fill(b.page.begin(), b.page.end(), 0xFF);
    b.erases++;
    std::vector<uint8_t> zero(STORAGE_SIZE, 0);
    program(0, zero.data(), zero.size());
    std::memset(b.table, 0, sizeof(b.table));
    for (uint8_t i = 0; i < MAX_SLOTS; ++i)
        b.table[i].idx = i;
}

T_LE_KEY_ENTRY *add(const Keys &k)
{
    T_LE_KEY_ENTRY *e = le_find_key_entry(const_cast<uint8_t *>(k.addr), k.addr_type);
    if (e == nullptr) {
        const uint8_t local = (k.bond_flags & LE_LOCAL_ADD_TYPE_RAND_BIT) ? 1 : 0;
        e = le_allocate_key_entry(const_cast<uint8_t *>(k.addr), k.addr_type, local);
        if (e == nullptr) {
            T_LE_KEY_ENTRY *low = le_get_low_priority_bond();
            if (low == nullptr)
                return nullptr;
            le_bond_delete_by_idx(low->idx);
            e = le_allocate_key_entry(const_cast<uint8_t *>(k.addr), k.addr_type, local);
            if (e == nullptr)
                return nullptr;
        }
    }
    std::vector<uint8_t> block(le_link_block_size, 0);
    T_LE_REMOTE_BD rbd;
    std::memcpy(rbd.addr, k.addr, GAP_BD_ADDR_LEN);
    rbd.remote_bd_type = k.addr_type;
    rbd.bond_flags = static_cast<uint8_t>(k.bond_flags | LE_BOND_EXIST_BIT);
    std::memcpy(&block[OFF_REMOTE_BD], &rbd, sizeof(rbd));
    ltk_record(k.has_local_ltk, k.local_ltk, &block[OFF_LOCAL_LTK]);
    ltk_record(k.has_remote_ltk, k.remote_ltk, &block[OFF_REMOTE_LTK]);
    T_LE_REMOTE_IRK irk;
    std::memset(&irk, 0, sizeof(irk));
    if (k.has_remote_irk) {
        std::memcpy(irk.key, k.remote_irk, 16);
        std::memcpy(irk.addr, k.identity_addr, GAP_BD_ADDR_LEN);
        irk.addr_type = k.identity_addr_type;
        irk.key_exist = 1;
    }
    std::memcpy(&block[OFF_REMOTE_IRK], &irk, sizeof(irk));
    csrk_record(k.has_local_csrk, k.local_csrk, &block[OFF_LOCAL_CSRK]);
    csrk_record(k.has_remote_csrk, k.remote_csrk, &block[OFF_REMOTE_CSRK]);
    const uint16_t cccd_len = static_cast<uint16_t>(std::min<size_t>(k.cccd.size(), CCCD_MAX));
    block[OFF_CCCD_LEN] = static_cast<uint8_t>(cccd_len);
    block[OFF_CCCD_LEN + 1] = static_cast<uint8_t>(cccd_len >> 8);
    std::copy(k.cccd.begin(), k.cccd.begin() + cccd_len, block.begin() + OFF_CCCD_DATA);
    rewrite(block_addr(e->idx, 0), block.data(), block.size());
    bond_priority_queue_add(BOND_TYPE_LE, e->idx);
    rebuild(e->idx);
    return e;
}

void restore()
{
    for (uint8_t i = 0; i < bond_storage_num; ++i)
        rebuild(i);
}

const std::vector<uint8_t> &flash()
{
    return bd().page;
}

void load_flash(const std::vector<uint8_t> &image)
{
    Bond &b = bd();
    std::fill(b.page.begin(), b.page.end(), 0xFF);
    b.erases++;
    std::vector<uint8_t> content(STORAGE_SIZE, 0xFF);
    std::copy(image.begin(), image.begin() + static_cast<long>(std::min<size_t>(image.size(), STORAGE_SIZE)),
              content.begin());
    program(0, content.data(), content.size());
}

uint64_t erases()
{
    return bd().erases;
}

uint64_t programs()
{
    return bd().programs;
}

uint64_t program_faults()
{
    return bd().faults;
}

void flash_fail_next(unsigned count)
{
    bd().save_failures += count;
}

std::vector<uint8_t> priority_queue()
{
    return queue_read();
}

const uint8_t *local_irk()
{
    return LOCAL_IRK;
}

void ah(const uint8_t *irk, const uint8_t *prand, uint8_t *hash)
{
    /* e(k, padding || r), with the key and the block most significant octet first. */
    uint8_t key[16];
    uint8_t block[16] = {};
    for (int i = 0; i < 16; ++i)
        key[i] = irk[15 - i];
    block[13] = prand[2];
    block[14] = prand[1];
    block[15] = prand[0];
    uint8_t out[16];
    aes128_ecb_encrypt(block, key, out);
    hash[0] = out[15];
    hash[1] = out[14];
    hash[2] = out[13];
}

void random_values(const std::vector<uint32_t> &values)
{
    bd().random_queue.insert(bd().random_queue.end(), values.begin(), values.end());
}

uint64_t random_calls()
{
    return bd().random_calls;
}

const std::vector<JustWorks> &just_works()
{
    return bd().just_works;
}

const std::vector<T_GAP_LE_LOCAL_OOB_DATA> &local_oob()
{
    return bd().local_oob;
}

const std::vector<T_GAP_LE_PEER_OOB_DATA> &peer_oob()
{
    return bd().peer_oob;
}

void sm_fail_next(unsigned count)
{
    bd().sm_failures += count;
}

void gen_rand_addr_fail_next(unsigned count)
{
    bd().gen_failures += count;
}

void reset()
{
    bd() = Bond();
    configure(DEFAULT_SLOTS);
}

}  // namespace bond

void bond_reset()
{
    bond::reset();
}

}  // namespace host_bt

/* ---- Stack interface ---- */

using host_bt::bond::bd;

extern "C" {

T_LE_KEY_ENTRY *le_find_key_entry(uint8_t *bd_addr, uint8_t bd_type)
{
    if (bd_addr == nullptr)
        return nullptr;
    for (uint8_t i = 0; i < bond_storage_num; ++i) {
        T_LE_KEY_ENTRY &e = bd().table[i];
        if (!e.is_used)
            continue;
        if (host_bt::bond::same_addr(e.remote_bd, bd_addr, bd_type))
            return &e;
        if ((e.flags & LE_KEY_STORE_REMOTE_IRK_BIT) &&
            host_bt::bond::same_addr(e.resolved_remote_bd, bd_addr, bd_type))
            return &e;
    }
    return nullptr;
}

T_LE_KEY_ENTRY *le_find_entry_by_aes(uint8_t *unresolved_addr, uint8_t addr_type)
{
    /* Only a resolvable private address (random, top bits 01) can be resolved. */
    if (unresolved_addr == nullptr || addr_type != GAP_REMOTE_ADDR_LE_RANDOM ||
        (unresolved_addr[5] & 0xC0) != 0x40)
        return nullptr;
    for (uint8_t i = 0; i < bond_storage_num; ++i) {
        T_LE_KEY_ENTRY &e = bd().table[i];
        if (!e.is_used || (e.flags & LE_KEY_STORE_REMOTE_IRK_BIT) == 0)
            continue;
        T_LE_REMOTE_IRK irk;
        if (flash_load_le_remote_irk(&irk, e.idx) != 0 || !irk.key_exist)
            continue;
        uint8_t hash[3];
        host_bt::bond::ah(irk.key, unresolved_addr + 3, hash);
        if (std::memcmp(hash, unresolved_addr, 3) == 0)
            return &e;
    }
    return nullptr;
}

bool le_get_key(T_LE_KEY_ENTRY *p_entry, T_BTIF_KEY_TYPE key_type, uint8_t *p_key)
{
    if (p_entry == nullptr || p_key == nullptr || !p_entry->is_used || p_entry->idx >= bond_storage_num)
        return false;
    const uint8_t idx = p_entry->idx;
    switch (key_type) {
    case BTIF_KEY_LE_LOCAL_LTK:
    case BTIF_KEY_LE_REMOTE_LTK: {
        T_LE_LTK ltk;
        const uint32_t r = key_type == BTIF_KEY_LE_LOCAL_LTK ? flash_load_le_local_ltk(&ltk, idx)
                                                              : flash_load_le_remote_ltk(&ltk, idx);
        if (r != 0 || ltk.link_key_length == 0)
            return false;
        std::memcpy(p_key, ltk.key, sizeof(T_LE_DATA_LTK));
        return true;
    }
    case BTIF_KEY_LE_REMOTE_IRK: {
        T_LE_REMOTE_IRK irk;
        if (flash_load_le_remote_irk(&irk, idx) != 0 || !irk.key_exist)
            return false;
        std::memcpy(p_key, irk.key, 16);
        return true;
    }
    case BTIF_KEY_LE_LOCAL_CSRK:
    case BTIF_KEY_LE_REMOTE_CSRK: {
        T_LE_CSRK csrk;
        const uint32_t r = key_type == BTIF_KEY_LE_LOCAL_CSRK ? flash_load_le_local_csrk(&csrk, idx)
                                                               : flash_load_le_remote_csrk(&csrk, idx);
        if (r != 0 || !csrk.key_exist)
            return false;
        std::memcpy(p_key, csrk.key, 16);
        return true;
    }
    case BTIF_KEY_LE_LOCAL_IRK:
        if ((p_entry->flags & LE_KEY_STORE_LOCAL_IRK_BIT) == 0)
            return false;
        std::memcpy(p_key, host_bt::bond::LOCAL_IRK, 16);
        return true;
    default:
        return false;
    }
}

T_LE_KEY_ENTRY *le_allocate_key_entry(uint8_t *bd_addr, uint8_t bd_type, uint8_t local_bd_type)
{
    if (bd_addr == nullptr)
        return nullptr;
    for (uint8_t i = 0; i < bond_storage_num; ++i) {
        T_LE_KEY_ENTRY &e = bd().table[i];
        if (e.is_used)
            continue;
        std::memset(&e, 0, sizeof(e));
        e.is_used = true;
        e.idx = i;
        std::memcpy(e.remote_bd.addr, bd_addr, GAP_BD_ADDR_LEN);
        e.remote_bd.remote_bd_type = bd_type;
        e.local_bd_type = local_bd_type;
        return &e;
    }
    return nullptr;
}

void le_bond_delete_by_idx(uint8_t idx)
{
    if (idx >= bond_storage_num)
        return;
    std::vector<uint8_t> zero(le_link_block_size, 0);
    host_bt::bond::rewrite(host_bt::bond::block_addr(idx, 0), zero.data(), zero.size());
    host_bt::bond::queue_remove(idx);
    T_LE_KEY_ENTRY &e = bd().table[idx];
    std::memset(&e, 0, sizeof(e));
    e.idx = idx;
}

T_LE_KEY_ENTRY *le_get_low_priority_bond(void)
{
    const std::vector<uint8_t> q = host_bt::bond::queue_read();
    for (auto it = q.rbegin(); it != q.rend(); ++it) {
        if (bd().table[*it].is_used)
            return &bd().table[*it];
    }
    return nullptr;
}

bool bond_priority_queue_add(uint8_t bond_type, uint8_t idx)
{
    if (bond_type != host_bt::bond::BOND_TYPE_LE || idx >= bond_storage_num)
        return false;
    std::vector<uint8_t> q = host_bt::bond::queue_read();
    q.erase(std::remove(q.begin(), q.end(), idx), q.end());
    q.insert(q.begin(), idx);
    host_bt::bond::queue_write(q);
    return true;
}

uint32_t flash_load_le_remote_bd(T_LE_REMOTE_BD *p_data, uint8_t idx)
{
    return host_bt::bond::load_record(p_data, idx, host_bt::bond::OFF_REMOTE_BD);
}

uint32_t flash_load_le_local_ltk(T_LE_LOCAL_LTK *p_data, uint8_t idx)
{
    return host_bt::bond::load_record(p_data, idx, host_bt::bond::OFF_LOCAL_LTK);
}

uint32_t flash_load_le_remote_ltk(T_LE_REMOTE_LTK *p_data, uint8_t idx)
{
    return host_bt::bond::load_record(p_data, idx, host_bt::bond::OFF_REMOTE_LTK);
}

uint32_t flash_load_le_remote_irk(T_LE_REMOTE_IRK *p_data, uint8_t idx)
{
    return host_bt::bond::load_record(p_data, idx, host_bt::bond::OFF_REMOTE_IRK);
}

uint32_t flash_load_le_local_csrk(T_LE_LOCAL_CSRK *p_data, uint8_t idx)
{
    return host_bt::bond::load_record(p_data, idx, host_bt::bond::OFF_LOCAL_CSRK);
}

uint32_t flash_load_le_remote_csrk(T_LE_REMOTE_CSRK *p_data, uint8_t idx)
{
    return host_bt::bond::load_record(p_data, idx, host_bt::bond::OFF_REMOTE_CSRK);
}

uint16_t flash_read_le_cccd_length(uint8_t idx)
{
    uint8_t len[2];
    if (idx >= bond_storage_num)
        return 0;
    std::memcpy(len, bd().page.data() + host_bt::bond::block_addr(idx, host_bt::bond::OFF_CCCD_LEN), 2);
    return static_cast<uint16_t>(std::min<uint16_t>(static_cast<uint16_t>(len[0] | len[1] << 8),
                                                    host_bt::bond::CCCD_MAX));
}

uint32_t imp_flash_load(uint8_t *p_data, uint32_t offset, uint32_t block_size, uint32_t len,
                        uint8_t idx)
{
    if (p_data == nullptr || idx >= bond_storage_num || block_size > host_bt::bond::STORAGE_SIZE)
        return 1;
    const uint32_t addr = offset + static_cast<uint32_t>(idx) * block_size;
    if (!host_bt::bond::range_ok(addr, len))
        return 1;
    std::memcpy(p_data, bd().page.data() + addr, len);
    return 0;
}

uint32_t imp_flash_save(uint8_t *p_data, uint32_t offset, uint32_t block_size, uint32_t len,
                        uint8_t idx)
{
    if (p_data == nullptr || idx >= bond_storage_num || block_size > host_bt::bond::STORAGE_SIZE)
        return 1;
    const uint32_t addr = offset + static_cast<uint32_t>(idx) * block_size;
    if (!host_bt::bond::range_ok(addr, len))
        return 1;
    if (bd().save_failures > 0) {
        bd().save_failures--;
        return 2;
    }
    host_bt::bond::rewrite(addr, p_data, len);
    return 0;
}

bool sm_le_sc_local_oob_init(T_GAP_LE_LOCAL_OOB_DATA *p_local_oob_data)
{
    if (p_local_oob_data == nullptr)
        return false;
    if (bd().sm_failures > 0) {
        bd().sm_failures--;
        return false;
    }
    bd().local_oob.push_back(*p_local_oob_data);
    return true;
}

bool sm_le_sc_peer_oob_init(T_GAP_LE_PEER_OOB_DATA *p_peer_oob_data)
{
    if (p_peer_oob_data == nullptr)
        return false;
    if (bd().sm_failures > 0) {
        bd().sm_failures--;
        return false;
    }
    bd().peer_oob.push_back(*p_peer_oob_data);
    return true;
}

bool bt_crypto_f4(uint8_t *u, uint8_t *v, uint8_t *x, uint8_t z, uint8_t *out)
{
    if (u == nullptr || v == nullptr || x == nullptr || out == nullptr)
        return false;
    /* AES-CMAC_X(U || V || Z), every value most significant octet first. */
    uint8_t key[16];
    uint8_t msg[65];
    for (int i = 0; i < 16; ++i)
        key[i] = x[15 - i];
    for (int i = 0; i < 32; ++i) {
        msg[i] = u[31 - i];
        msg[32 + i] = v[31 - i];
    }
    msg[64] = z;
    uint8_t mac[16];
    AES_CMAC(key, msg, sizeof(msg), mac);
    for (int i = 0; i < 16; ++i)
        out[i] = mac[15 - i];
    return true;
}

uint32_t platform_random(uint32_t max)
{
    const uint32_t r = host_bt::bond::next_random();
    return max == 0xFFFFFFFFu ? r : r % (max + 1);
}

bool btif_just_work_req_cfm(uint8_t *bd_addr, uint8_t remote_addr_type, uint8_t cause)
{
    host_bt::bond::JustWorks j;
    std::memset(&j, 0, sizeof(j));
    if (bd_addr != nullptr)
        std::memcpy(j.addr, bd_addr, GAP_BD_ADDR_LEN);
    j.addr_type = remote_addr_type;
    j.cause = cause;
    bd().just_works.push_back(j);
    return true;
}

bool btif_le_gen_rand_addr(uint8_t rand_addr_type, uint8_t *random_bd)
{
    if (random_bd == nullptr)
        return false;
    if (bd().gen_failures > 0) {
        bd().gen_failures--;
        return false;
    }
    switch (rand_addr_type) {
    case host_bt::bond::RAND_ADDR_NON_RESOLVABLE:
        do {
            for (int i = 0; i < GAP_BD_ADDR_LEN; ++i)
                random_bd[i] = static_cast<uint8_t>(host_bt::bond::next_random());
            random_bd[5] &= 0x3F;
        } while ((random_bd[0] | random_bd[1] | random_bd[2] | random_bd[3] | random_bd[4] |
                  random_bd[5]) == 0 ||
                 (random_bd[0] & random_bd[1] & random_bd[2] & random_bd[3] & random_bd[4]) == 0xFF);
        return true;
    case host_bt::bond::RAND_ADDR_RESOLVABLE:
        for (int i = 3; i < GAP_BD_ADDR_LEN; ++i)
            random_bd[i] = static_cast<uint8_t>(host_bt::bond::next_random());
        random_bd[5] = static_cast<uint8_t>((random_bd[5] & 0x3F) | 0x40);
        host_bt::bond::ah(host_bt::bond::LOCAL_IRK, random_bd + 3, random_bd);
        return true;
    default:
        (void)host_bt::bond::RAND_ADDR_STATIC_TYPE;
        return false;
    }
}

bool btif_sw_reset_req(uint8_t mode)
{
    host_bt::Request req{BTIF_MSG_SW_RESET_RSP, 0, {mode}};
    return host_bt::submit(req, [](const host_bt::Request &, uint16_t cause) {
        if (cause == 0)
            host_bt::ext_stop_advertising();
        T_BTIF_SW_RESET_RSP rsp{cause};
        return host_bt::bytes_of(rsp);
    });
}

}  // extern "C"
