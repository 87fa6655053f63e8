/*
 * lekit_patch on the simulated stack: bond export and import over the stack's flash
 * storage (existing bonds, full storage, failures, bond indexes outside the table),
 * key-entry rebuild, privacy check, security level, Just Works, random addresses,
 * Secure Connections OOB data, software reset and link disconnection.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "host_bt.h"
#include "host_bt_bond.h"
#include "host_rtos.h"
#include "lekit.h"
#include "lekit_patch.h"
#include "platform/platform_crypto.h"
#include "test_support.h"

/* The C library's rand, replaced for this test program so that the draws of a static
 * random address can be chosen: queued values first, then a fixed sequence. */
namespace {
std::deque<uint32_t> rand_queue;
uint32_t rand_state = 12345;
}  // namespace

extern "C" int rand(void)
{
    if (!rand_queue.empty()) {
        const uint32_t v = rand_queue.front();
        rand_queue.pop_front();
        return static_cast<int>(v);
    }
    rand_state = rand_state * 1103515245u + 12345u;
    return static_cast<int>((rand_state >> 1) & 0x7FFFFFFF);
}

namespace {

std::vector<std::pair<uint8_t, uint16_t>> app_causes;

T_APP_RESULT app_cb(uint8_t type, void *p)
{
    app_causes.emplace_back(type, static_cast<T_LE_CB_DATA *>(p)->le_cause);
    return APP_RESULT_SUCCESS;
}

host_bt::bond::Keys keys_for(uint8_t n)
{
    host_bt::bond::Keys k;
    const uint8_t addr[6] = {uint8_t(0x10 + n), 0x22, 0x33, 0x44, 0x55, 0x66};
    std::memcpy(k.addr, addr, 6);
    k.addr_type = GAP_REMOTE_ADDR_LE_PUBLIC;
    k.bond_flags = LE_BOND_EXIST_BIT | LE_LOCAL_IRK_DIST_BIT;
    k.has_local_ltk = true;
    for (int i = 0; i < 16; ++i)
        k.local_ltk.key[i] = uint8_t(0xA0 + i + n);
    k.local_ltk.ediv = 0x1234;
    k.local_ltk.key_size = 16;
    k.local_ltk.key_type = GAP_SEC_LEVEL_SC_AUTHEN;
    k.has_remote_ltk = true;
    k.remote_ltk = k.local_ltk;
    k.remote_ltk.key[0] ^= 0xFF;
    k.has_remote_irk = true;
    for (int i = 0; i < 16; ++i)
        k.remote_irk[i] = uint8_t(0x30 + i + n);
    const uint8_t id[6] = {uint8_t(0x70 + n), 0x71, 0x72, 0x73, 0x74, 0xC5};
    std::memcpy(k.identity_addr, id, 6);
    k.identity_addr_type = GAP_REMOTE_ADDR_LE_RANDOM;
    k.has_remote_csrk = true;
    std::memset(k.remote_csrk, 0x5C, 16);
    k.cccd = {0x01, 0x00, 0x02, 0x00};
    return k;
}

bool same_entry(const T_LE_KEY_ENTRY &a, const T_LE_KEY_ENTRY &b)
{
    return a.is_used == b.is_used && a.flags == b.flags && a.local_bd_type == b.local_bd_type &&
           std::memcmp(&a.remote_bd, &b.remote_bd, sizeof(a.remote_bd)) == 0 &&
           std::memcmp(&a.resolved_remote_bd, &b.resolved_remote_bd, sizeof(a.resolved_remote_bd)) == 0;
}

std::vector<uint8_t> key_of(T_LE_KEY_ENTRY *e, T_BTIF_KEY_TYPE type)
{
    uint8_t buf[sizeof(T_LE_DATA_LTK)] = {};
    if (!le_get_key(e, type, buf))
        return {};
    return std::vector<uint8_t>(buf, buf + (type == BTIF_KEY_LE_LOCAL_LTK || type == BTIF_KEY_LE_REMOTE_LTK ? 28 : 16));
}

bool logged(const std::string &fmt)
{
    for (const auto &l : lekit_test::logs())
        if (l.fmt == fmt || l.text.find(fmt) != std::string::npos)
            return true;
    return false;
}

class LekitPatch : public lekit_test::Fixture {
protected:
    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        app_causes.clear();
        rand_queue.clear();
        lekit_init();
        le_register_app_cb(app_cb);
        lekit_test::logs_clear();
    }
};

TEST_F(LekitPatch, ExportedBondImportsAsTheSameEntry)
{
    T_LE_KEY_ENTRY *e = host_bt::bond::add(keys_for(1));
    ASSERT_NE(e, nullptr);
    const T_LE_KEY_ENTRY original = *e;
    EXPECT_EQ(original.flags, LE_KEY_STORE_REMOTE_BD_BIT | LE_KEY_STORE_LOCAL_IRK_BIT |
                                  LE_KEY_STORE_LOCAL_LTK_BIT | LE_KEY_STORE_REMOTE_LTK_BIT |
                                  LE_KEY_STORE_REMOTE_IRK_BIT | LE_KEY_STORE_REMOTE_CSRK_BIT |
                                  LE_KEY_STORE_CCCD_DATA_BIT);
    const std::vector<uint8_t> ltk = key_of(e, BTIF_KEY_LE_LOCAL_LTK);
    const std::vector<uint8_t> irk = key_of(e, BTIF_KEY_LE_REMOTE_IRK);
    ASSERT_EQ(ltk.size(), 28u);

    const uint16_t len = le_get_dev_bond_info_len();
    ASSERT_EQ(len, host_bt::bond::BLOCK_SIZE);
    std::vector<uint8_t> block(len, 0xEE);
    ASSERT_TRUE(le_get_dev_bond_info(e, block.data()));
    /* The block is the slot's storage, starting with the remote address record. */
    const size_t at = le_fs_start_offset + le_fs_remote_bd_offset + size_t(e->idx) * len;
    EXPECT_EQ(block, std::vector<uint8_t>(host_bt::bond::flash().begin() + at,
                                          host_bt::bond::flash().begin() + at + len));
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 6),
              std::vector<uint8_t>(original.remote_bd.addr, original.remote_bd.addr + 6));

    /* A device with no bonds imports it. */
    host_bt::bond::configure(host_bt::bond::DEFAULT_SLOTS);
    bool exist = true;
    T_LE_KEY_ENTRY *imported = le_set_dev_bond_info(len, block.data(), &exist);
    ASSERT_NE(imported, nullptr);
    EXPECT_FALSE(exist);
    EXPECT_TRUE(same_entry(*imported, original));
    EXPECT_EQ(key_of(imported, BTIF_KEY_LE_LOCAL_LTK), ltk);
    EXPECT_EQ(key_of(imported, BTIF_KEY_LE_REMOTE_IRK), irk);
    EXPECT_EQ(host_bt::bond::priority_queue(), (std::vector<uint8_t>{imported->idx}));
    /* The stack finds it by the identity address too, and by a resolvable address
     * made with its IRK. */
    EXPECT_EQ(le_find_key_entry(const_cast<uint8_t *>(keys_for(1).identity_addr), GAP_REMOTE_ADDR_LE_RANDOM),
              imported);
    uint8_t rpa[6] = {0, 0, 0, 0x12, 0x34, 0x56};
    host_bt::bond::ah(keys_for(1).remote_irk, rpa + 3, rpa);
    EXPECT_EQ(le_find_entry_by_aes(rpa, GAP_REMOTE_ADDR_LE_RANDOM), imported);
    EXPECT_EQ(host_bt::bond::program_faults(), 0u);
}

TEST_F(LekitPatch, ImportOfABondedAddressReturnsTheExistingEntry)
{
    T_LE_KEY_ENTRY *e = host_bt::bond::add(keys_for(2));
    std::vector<uint8_t> block(le_get_dev_bond_info_len());
    ASSERT_TRUE(le_get_dev_bond_info(e, block.data()));
    const uint64_t erases = host_bt::bond::erases();
    bool exist = false;
    EXPECT_EQ(le_set_dev_bond_info(uint16_t(block.size()), block.data(), &exist), e);
    EXPECT_TRUE(exist);
    EXPECT_EQ(host_bt::bond::erases(), erases); /* nothing written */
    EXPECT_TRUE(logged("le_set_dev_bond_info: bond info is existed"));

    /* A block whose address is a resolvable address of the bonded peer. */
    uint8_t rpa[6] = {0, 0, 0, 0x01, 0x02, 0x43};
    host_bt::bond::ah(keys_for(2).remote_irk, rpa + 3, rpa);
    std::memcpy(block.data(), rpa, 6);
    block[6] = GAP_REMOTE_ADDR_LE_RANDOM;
    exist = false;
    EXPECT_EQ(le_set_dev_bond_info(uint16_t(block.size()), block.data(), &exist), e);
    EXPECT_TRUE(exist);
}

TEST_F(LekitPatch, ImportIntoFullStorageReplacesTheLowestPriorityBond)
{
    std::vector<uint8_t> block(le_get_dev_bond_info_len());
    T_LE_KEY_ENTRY *extra = host_bt::bond::add(keys_for(9));
    ASSERT_TRUE(le_get_dev_bond_info(extra, block.data()));
    host_bt::bond::configure(4);
    for (uint8_t n = 1; n <= 4; ++n)
        ASSERT_NE(host_bt::bond::add(keys_for(n)), nullptr);
    /* Slot 0 (the first bond) is the lowest priority: used longest ago. */
    EXPECT_EQ(host_bt::bond::priority_queue(), (std::vector<uint8_t>{3, 2, 1, 0}));
    bool exist = true;
    T_LE_KEY_ENTRY *e = le_set_dev_bond_info(uint16_t(block.size()), block.data(), &exist);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(exist);
    EXPECT_EQ(e->idx, 0);
    EXPECT_EQ(le_find_key_entry(const_cast<uint8_t *>(keys_for(1).addr), 0), nullptr);
    EXPECT_NE(le_find_key_entry(const_cast<uint8_t *>(keys_for(2).addr), 0), nullptr);
    EXPECT_EQ(host_bt::bond::priority_queue(), (std::vector<uint8_t>{0, 3, 2, 1}));
}

TEST_F(LekitPatch, ImportRefusals)
{
    std::vector<uint8_t> block(le_get_dev_bond_info_len(), 0);
    bool exist = true;
    for (uint16_t bad : {uint16_t(0), uint16_t(8), uint16_t(block.size() - 1), uint16_t(block.size() + 1)}) {
        lekit_test::logs_clear();
        EXPECT_EQ(le_set_dev_bond_info(bad, block.data(), &exist), nullptr) << bad;
        EXPECT_FALSE(exist);
        EXPECT_TRUE(logged("le_set_dev_bond_info: failed, invalid parameter"));
    }
    /* Storage refuses the write: nothing stays allocated. */
    T_LE_KEY_ENTRY *e = host_bt::bond::add(keys_for(3));
    le_get_dev_bond_info(e, block.data());
    host_bt::bond::configure(host_bt::bond::DEFAULT_SLOTS);
    host_bt::bond::flash_fail_next();
    lekit_test::logs_clear();
    EXPECT_EQ(le_set_dev_bond_info(uint16_t(block.size()), block.data(), &exist), nullptr);
    EXPECT_TRUE(logged("le_set_dev_bond_info: operation of saving bond info failed"));
    EXPECT_EQ(le_find_key_entry(const_cast<uint8_t *>(keys_for(3).addr), 0), nullptr);
    EXPECT_NE(le_set_dev_bond_info(uint16_t(block.size()), block.data(), &exist), nullptr);
}

/* Bond indexes outside the storage are refused and nothing is read for them. */
TEST_F(LekitPatch, ExportRefusesEntriesOutsideTheStorage)
{
    std::vector<uint8_t> block(le_get_dev_bond_info_len(), 0xAB);
    EXPECT_FALSE(le_get_dev_bond_info(nullptr, block.data()));
    T_LE_KEY_ENTRY e = {};
    EXPECT_FALSE(le_get_dev_bond_info(&e, block.data()));
    EXPECT_TRUE(logged("le_get_dev_bond_info: failed, invalid paramter"));
    for (uint8_t idx : {uint8_t(4), uint8_t(7), uint8_t(0xFF)}) {
        lekit_test::logs_clear();
        e.is_used = true;
        e.idx = idx;
        EXPECT_FALSE(le_get_dev_bond_info(&e, block.data())) << int(idx);
        EXPECT_TRUE(logged("le_get_dev_bond_info: invalid idx"));
        EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0xAB)); /* untouched */
        /* Its records cannot be read: nothing is added to the entry. */
        EXPECT_TRUE(le_key_entry_init(&e));
        EXPECT_EQ(e.flags, 0);
    }
    /* Stack loaders refuse them as well. */
    uint8_t word[4];
    EXPECT_NE(imp_flash_load(word, le_fs_start_offset, le_link_block_size, 4, 4), 0u);
    T_LE_REMOTE_BD rbd;
    EXPECT_NE(flash_load_le_remote_bd(&rbd, 4), 0u);
    EXPECT_EQ(flash_read_le_cccd_length(200), 0);
}

TEST_F(LekitPatch, KeyEntryInitRebuildsFromStorage)
{
    EXPECT_FALSE(le_key_entry_init(nullptr));
    /* An unused entry over an empty slot stays unused. */
    T_LE_KEY_ENTRY empty = {};
    empty.idx = 1;
    EXPECT_TRUE(le_key_entry_init(&empty));
    EXPECT_FALSE(empty.is_used);
    EXPECT_EQ(empty.flags, 0);

    host_bt::bond::Keys k = keys_for(5);
    k.bond_flags = LE_BOND_EXIST_BIT | LE_LOCAL_ADD_TYPE_RAND_BIT;
    k.has_remote_ltk = false;
    k.has_remote_csrk = false;
    k.has_local_csrk = true;
    k.cccd.clear();
    T_LE_KEY_ENTRY *stored = host_bt::bond::add(k);
    T_LE_KEY_ENTRY rebuilt = {};
    rebuilt.idx = stored->idx;
    ASSERT_TRUE(le_key_entry_init(&rebuilt));
    EXPECT_TRUE(rebuilt.is_used);
    EXPECT_EQ(rebuilt.flags, LE_KEY_STORE_REMOTE_BD_BIT | LE_KEY_STORE_LOCAL_LTK_BIT |
                                 LE_KEY_STORE_REMOTE_IRK_BIT | LE_KEY_STORE_LOCAL_CSRK_BIT);
    EXPECT_EQ(rebuilt.local_bd_type, 1);
    EXPECT_EQ(std::memcmp(rebuilt.resolved_remote_bd.addr, k.identity_addr, 6), 0);
    EXPECT_EQ(rebuilt.resolved_remote_bd.remote_bd_type, GAP_REMOTE_ADDR_LE_RANDOM);
}

TEST_F(LekitPatch, PrivacyCheckCauses)
{
    host_bt::bond::Keys no_irk = keys_for(1);
    no_irk.has_remote_irk = false;
    host_bt::bond::Keys zero_irk = keys_for(2);
    std::memset(zero_irk.remote_irk, 0, 16);
    T_LE_KEY_ENTRY *with = host_bt::bond::add(keys_for(3));
    T_LE_KEY_ENTRY *without = host_bt::bond::add(no_irk);
    T_LE_KEY_ENTRY *zero = host_bt::bond::add(zero_irk);
    T_LE_KEY_ENTRY unused = {};
    /* An entry claiming an IRK its slot does not hold. */
    T_LE_KEY_ENTRY claims = *without;
    claims.flags |= LE_KEY_STORE_REMOTE_IRK_BIT;
    const struct {
        T_LE_KEY_ENTRY *e;
        uint32_t cause;
    } cases[] = {{nullptr, 1}, {&unused, 1}, {without, 2}, {&claims, 4}, {zero, 5}};
    for (const auto &c : cases) {
        lekit_test::logs_clear();
        EXPECT_FALSE(le_check_privacy_bond(c.e)) << c.cause;
        const auto logs = lekit_test::logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].fmt, "le_check_privacy_bond: not privacy device, cause %d");
        EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{c.cause}));
    }
    lekit_test::logs_clear();
    EXPECT_TRUE(le_check_privacy_bond(with));
    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_check_privacy_bond: idx %d privacy device");
    EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{with->idx}));
}

TEST_F(LekitPatch, SecurityLevelOfALink)
{
    host_bt::bond::Keys k = keys_for(4);
    host_bt::bond::add(k);
    const uint8_t bonded = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE, k.addr, 0);
    const uint8_t other_addr[6] = {9, 9, 9, 9, 9, 9};
    const uint8_t stranger = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE, other_addr, 0);
    uint8_t level = 0xEE;
    EXPECT_EQ(le_bond_get_sec_level(bonded, &level), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(level, GAP_SEC_LEVEL_SC_AUTHEN);
    for (uint8_t id : {stranger, uint8_t(3), uint8_t(GAP_MAX_LINKS), uint8_t(0xFF)}) {
        level = 0xEE;
        EXPECT_EQ(le_bond_get_sec_level(id, &level), GAP_CAUSE_INVALID_PARAM) << int(id);
        EXPECT_EQ(level, 0);
    }
    EXPECT_EQ(le_bond_get_sec_level(bonded, nullptr), GAP_CAUSE_INVALID_PARAM);
    /* A bond without a local LTK has no level. */
    host_bt::bond::Keys nk = keys_for(6);
    nk.has_local_ltk = false;
    host_bt::bond::add(nk);
    const uint8_t no_ltk = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE, nk.addr, 0);
    EXPECT_EQ(le_bond_get_sec_level(no_ltk, &level), GAP_CAUSE_INVALID_PARAM);
}

TEST_F(LekitPatch, JustWorksConfirmation)
{
    const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t id = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE, addr, 1);
    for (uint8_t bad : {uint8_t(id + 1), uint8_t(GAP_MAX_LINKS), uint8_t(0xFF)})
        EXPECT_EQ(le_bond_just_work_confirm(bad, GAP_CFM_CAUSE_ACCEPT), GAP_CAUSE_NON_CONN);
    EXPECT_TRUE(host_bt::bond::just_works().empty());
    EXPECT_EQ(le_bond_just_work_confirm(id, GAP_CFM_CAUSE_REJECT), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(host_bt::bond::just_works().size(), 1u);
    EXPECT_EQ(std::memcmp(host_bt::bond::just_works()[0].addr, addr, 6), 0);
    EXPECT_EQ(host_bt::bond::just_works()[0].addr_type, 1);
    EXPECT_EQ(host_bt::bond::just_works()[0].cause, GAP_CFM_CAUSE_REJECT);
}

TEST_F(LekitPatch, StaticRandomAddress)
{
    /* Each octet from its own draw and position. */
    rand_queue = {0x11, 0x2200, 0x330000, 0x44000000, 0x55, 0x0600};
    uint8_t a[6];
    ASSERT_EQ(le_gen_rand_addr(GAP_RAND_ADDR_STATIC, a), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 6), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6}));
    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "le_gen_rand_addr: lekit, random addr C6:55:44:33:22:11, addr type 0");

    /* The two forbidden results are changed. */
    rand_queue = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(le_gen_rand_addr(GAP_RAND_ADDR_STATIC, a), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 6), (std::vector<uint8_t>{0x66, 0, 0, 0, 0, 0xC0}));
    rand_queue = {0xFF, 0xFF00, 0xFF0000, 0xFF000000, 0xFF, 0xFF00};
    ASSERT_EQ(le_gen_rand_addr(GAP_RAND_ADDR_STATIC, a), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 6), (std::vector<uint8_t>{0x66, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    /* Whatever the draws, the two top bits are set. */
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(le_gen_rand_addr(GAP_RAND_ADDR_STATIC, a), GAP_CAUSE_SUCCESS);
        EXPECT_EQ(a[5] & 0xC0, 0xC0);
    }
    EXPECT_EQ(le_gen_rand_addr(GAP_RAND_ADDR_STATIC, nullptr), GAP_CAUSE_INVALID_PARAM);
}

TEST_F(LekitPatch, OtherRandomAddressesComeFromTheStack)
{
    uint8_t a[6];
    ASSERT_EQ(le_gen_rand_addr(GAP_RAND_ADDR_RESOLVABLE, a), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(a[5] & 0xC0, 0x40);
    uint8_t hash[3];
    host_bt::bond::ah(host_bt::bond::local_irk(), a + 3, hash);
    EXPECT_EQ(std::memcmp(hash, a, 3), 0);
    ASSERT_EQ(le_gen_rand_addr(GAP_RAND_ADDR_NON_RESOLVABLE, a), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(a[5] & 0xC0, 0x00);
    host_bt::bond::gen_rand_addr_fail_next();
    EXPECT_EQ(le_gen_rand_addr(GAP_RAND_ADDR_RESOLVABLE, a), GAP_CAUSE_SEND_REQ_FAILED);
}

TEST_F(LekitPatch, LocalOobDataFromAGivenSeed)
{
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i)
        seed[i] = uint8_t(i + 1);
    uint8_t rand_value[16];
    for (int i = 0; i < 16; ++i)
        rand_value[i] = uint8_t(0xF0 - i);
    T_GAP_LE_LOCAL_OOB_DATA oob;
    std::memset(&oob, 0, sizeof(oob));
    ASSERT_EQ(le_bond_sc_local_oob_init(seed, rand_value, &oob), GAP_CAUSE_SUCCESS);
    uint8_t pk[64], sk[32];
    ASSERT_TRUE(ecc_make_key(pk, sk, seed));
    EXPECT_EQ(std::memcmp(oob.local_pk, pk, 64), 0);
    EXPECT_EQ(std::memcmp(oob.local_sk, sk, 32), 0);
    uint8_t confirm[16];
    bt_crypto_f4(pk, pk, rand_value, 0, confirm);
    EXPECT_EQ(std::memcmp(oob.confirm, confirm, 16), 0);
    EXPECT_EQ(std::memcmp(oob.rand, rand_value, 16), 0);
    ASSERT_EQ(host_bt::bond::local_oob().size(), 1u);
    EXPECT_EQ(std::memcmp(&host_bt::bond::local_oob()[0], &oob, sizeof(oob)), 0);
    /* Nothing of the key pair is logged. */
    for (const auto &l : lekit_test::logs())
        EXPECT_EQ(l.text.find("sk"), std::string::npos);
}

TEST_F(LekitPatch, LocalOobSeedFromThePlatformsRandomSource)
{
    /* Octet k of each word from bits 8k..8k+7 of its own draw. */
    std::vector<uint32_t> draws;
    uint8_t expect_seed[32];
    for (int i = 0; i < 32; ++i) {
        const uint32_t d = 0x01010101u * uint32_t(i + 1) ^ 0xA5000000u;
        draws.push_back(d);
        expect_seed[i] = uint8_t(d >> (8 * (i % 4)));
    }
    host_bt::bond::random_values(draws);
    const uint64_t calls = host_bt::bond::random_calls();
    uint8_t r[16] = {1};
    T_GAP_LE_LOCAL_OOB_DATA oob;
    ASSERT_TRUE(btif_le_sc_local_oob_init(nullptr, r, &oob));
    EXPECT_EQ(host_bt::bond::random_calls() - calls, 32u);
    uint8_t pk[64], sk[32];
    ASSERT_TRUE(ecc_make_key(pk, sk, expect_seed));
    EXPECT_EQ(std::memcmp(oob.local_sk, sk, 32), 0);

    EXPECT_FALSE(btif_le_sc_local_oob_init(nullptr, r, nullptr));
    host_bt::bond::sm_fail_next();
    EXPECT_EQ(le_bond_sc_local_oob_init(nullptr, r, &oob), GAP_CAUSE_SEND_REQ_FAILED);
    /* A seed that is no private key. */
    uint8_t zero[32] = {};
    EXPECT_EQ(le_bond_sc_local_oob_init(zero, r, &oob), GAP_CAUSE_SEND_REQ_FAILED);
}

TEST_F(LekitPatch, PeerOobDataGoesToTheStack)
{
    T_GAP_LE_PEER_OOB_DATA peer;
    std::memset(&peer, 0x3C, sizeof(peer));
    EXPECT_EQ(le_bond_sc_peer_oob_init(&peer), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(host_bt::bond::peer_oob().size(), 1u);
    EXPECT_EQ(std::memcmp(&host_bt::bond::peer_oob()[0], &peer, sizeof(peer)), 0);
    host_bt::bond::sm_fail_next();
    EXPECT_EQ(le_bond_sc_peer_oob_init(&peer), GAP_CAUSE_SEND_REQ_FAILED);
}

TEST_F(LekitPatch, SoftwareResetNeedsAdvertisingOnly)
{
    struct Case {
        const char *name;
        uint8_t init, adv, scan, conn;
        bool link;
        T_GAP_CAUSE expect;
    };
    const Case cases[] = {
        {"advertising", 1, 2, 0, 0, false, GAP_CAUSE_SUCCESS},
        {"stack not ready", 0, 2, 0, 0, false, GAP_CAUSE_INVALID_STATE},
        {"not advertising", 1, 0, 0, 0, false, GAP_CAUSE_INVALID_STATE},
        {"scanning", 1, 2, 2, 0, false, GAP_CAUSE_INVALID_STATE},
        {"initiating", 1, 2, 0, 1, false, GAP_CAUSE_INVALID_STATE},
        {"a link", 1, 2, 0, 0, true, GAP_CAUSE_INVALID_STATE},
    };
    for (const Case &c : cases) {
        host_bt::reset();
        host_rtos::reset();
        lekit_init();
        gap_device_state.gap_init_state = c.init;
        gap_device_state.gap_adv_state = c.adv;
        gap_device_state.gap_scan_state = c.scan;
        gap_device_state.gap_conn_state = c.conn;
        if (c.link)
            host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
        EXPECT_EQ(gap_sw_reset_req(GAP_SW_RESET_WHEN_ADV), c.expect) << c.name;
        EXPECT_EQ(host_bt::requests().size(), c.expect == GAP_CAUSE_SUCCESS ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(gap_sw_reset_req(0), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(gap_sw_reset_req(2), GAP_CAUSE_INVALID_PARAM);
    host_bt::refuse_next(BTIF_MSG_SW_RESET_RSP);
    EXPECT_EQ(gap_sw_reset_req(GAP_SW_RESET_WHEN_ADV), GAP_CAUSE_INVALID_STATE);
}

TEST_F(LekitPatch, SoftwareResetAnswer)
{
    le_register_app_cb(app_cb);
    gap_device_state.gap_init_state = 1;
    gap_device_state.gap_adv_state = GAP_ADV_STATE_ADVERTISING;
    gap_device_state.gap_adv_sub_state = 1;
    ASSERT_EQ(gap_sw_reset_req(GAP_SW_RESET_WHEN_ADV), GAP_CAUSE_SUCCESS);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(gap_device_state.gap_adv_state, GAP_ADV_STATE_IDLE);
    EXPECT_EQ(gap_device_state.gap_adv_sub_state, 0);
    ASSERT_EQ(host_bt::app_msgs().size(), 1u);
    T_GAP_DEV_STATE_CHANGE c;
    std::memcpy(&c, &host_bt::app_msgs()[0].u.param, sizeof(c));
    EXPECT_EQ(c.cause, 252);
    EXPECT_EQ(app_causes, (std::vector<std::pair<uint8_t, uint16_t>>{{GAP_MSG_GAP_SW_RESET, 0}}));

    /* A failed reset only reports its cause. */
    app_causes.clear();
    host_bt::clear_app_msgs();
    gap_device_state.gap_adv_state = GAP_ADV_STATE_ADVERTISING;
    host_bt::fail_next(BTIF_MSG_SW_RESET_RSP, 0x011F);
    ASSERT_EQ(gap_sw_reset_req(GAP_SW_RESET_WHEN_ADV), GAP_CAUSE_SUCCESS);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(gap_device_state.gap_adv_state, GAP_ADV_STATE_ADVERTISING);
    EXPECT_TRUE(host_bt::app_msgs().empty());
    EXPECT_EQ(app_causes, (std::vector<std::pair<uint8_t, uint16_t>>{{GAP_MSG_GAP_SW_RESET, 0x011F}}));
}

TEST_F(LekitPatch, DisconnectionCompletion)
{
    const uint8_t id = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
    const uint16_t link_id = gap_link_table[id].link_id;
    gap_link_table[id].p_buffer = os_mem_alloc(RAM_TYPE_DATA_ON, 40);
    const size_t live = host_rtos::heap_live_count();

    /* A failed response leaves the link alone. */
    T_BTIF_LE_DISCONN_RSP failed{link_id, 0x010C, 0x16};
    host_bt::deliver(BTIF_MSG_LE_DISCONN_RSP, &failed, sizeof(failed));
    EXPECT_TRUE(gap_link_table[id].is_used);
    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "patch_le_link_handle_disconnect_rsp: cause 0x%x");
    EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{0x010C}));

    host_bt::clear_app_msgs();
    T_BTIF_LE_DISCONN_RSP ok{link_id, 0, 0x16};
    host_bt::deliver(BTIF_MSG_LE_DISCONN_RSP, &ok, sizeof(ok));
    EXPECT_FALSE(gap_link_table[id].is_used);
    EXPECT_EQ(host_rtos::heap_live_count(), live - 1); /* the held buffer was freed */
    ASSERT_EQ(host_bt::app_msgs().size(), 2u);
    T_GAP_CONN_STATE_CHANGE c;
    std::memcpy(&c, &host_bt::app_msgs()[0].u.param, sizeof(c));
    EXPECT_EQ(c.conn_id, id);
    EXPECT_EQ(c.new_state, GAP_CONN_STATE_DISCONNECTED);
    EXPECT_EQ(c.disc_cause, 0x16);
    EXPECT_EQ(host_bt::app_msgs()[1].subtype, GAP_MSG_LE_DEV_STATE_CHANGE);

    /* Unknown links: logged; an indication is still confirmed. */
    lekit_test::logs_clear();
    T_BTIF_LE_DISCONN_IND ind{0x0EEE, 0x13};
    host_bt::deliver(BTIF_MSG_LE_DISCONN_IND, &ind, sizeof(ind));
    EXPECT_TRUE(logged("patch_le_link_disconnected: not find link"));
    EXPECT_EQ(host_bt::disconn_cfms(), (std::vector<uint16_t>{0x0EEE}));
}

TEST_F(LekitPatch, CancelledMasterConnectionEndsInitiating)
{
    const uint8_t id = host_bt::link_create(GAP_CONN_STATE_CONNECTING, GAP_LINK_ROLE_MASTER);
    gap_link_table[id].link_id = 0;
    gap_link_table[id].conn_state = GAP_CONN_STATE_DISCONNECTING;
    gap_device_state.gap_conn_state = GAP_CONN_DEV_STATE_INITIATING;
    patch_le_link_disconnected(0, 0x02);
    EXPECT_EQ(gap_device_state.gap_conn_state, GAP_CONN_DEV_STATE_IDLE);
    /* A slave link going down does not touch the initiating state. */
    const uint8_t s = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
    gap_device_state.gap_conn_state = GAP_CONN_DEV_STATE_INITIATING;
    patch_le_link_disconnected(gap_link_table[s].link_id, 0x13);
    EXPECT_EQ(gap_device_state.gap_conn_state, GAP_CONN_DEV_STATE_INITIATING);
}

}  // namespace
