/*
 * Tests the intrusive singly linked list plt_list_t. Any record whose first member is the next
 * pointer can be an element, and the head holds first, last and count. Push appends, pop removes
 * from the front, insert links after a given element or at the front when the position is null,
 * and delete unlinks an element given its predecessor. Every fixture starts from eight items whose
 * links hold garbage, and check_invariants verifies the head after operations. A long random
 * sequence is also compared with a std::list model.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <list>
#include <random>

#include "platform_list.h"

namespace {

/* A record linked by the list: the link is its first member. */
struct Item {
    // This is the first member, so a pointer to an Item is also a pointer to its plt_list_e_t
    // link; the reinterpret_casts throughout rely on this layout.
    Item *pnext;
    int value;
};

class ListTest : public ::testing::Test {
protected:
    plt_list_t list{};
    Item items[8] = {};
    void SetUp() override
    {
        for (int i = 0; i < 8; ++i) {
            items[i].value = i;
            // The list must write the link of every item it pushes or inserts, or the tail would
            // not end in null.
            items[i].pnext = reinterpret_cast<Item *>(0x1); /* garbage the list must overwrite */
        }
    }
    std::vector<int> values() const
    {
        std::vector<int> v;
        const plt_list_e_t *e = list.pfirst;
        // Walks at most count elements and stops on a null link, so a broken chain gives a short
        // vector instead of a crash.
        for (uint32_t i = 0; i < list.count && e; ++i, e = e->pnext)
            v.push_back(reinterpret_cast<const Item *>(e)->value);
        return v;
    }
    /* The invariants every operation keeps. */
    void check_invariants() const
    {
        if (list.count == 0) {
            EXPECT_EQ(list.pfirst, nullptr);
            EXPECT_EQ(list.plast, nullptr);
            return;
        }
        ASSERT_NE(list.plast, nullptr);
        EXPECT_EQ(list.plast->pnext, nullptr);
        const plt_list_e_t *e = list.pfirst;
        // Following count - 1 links from first must land on last; for example, count 3 takes two
        // steps.
        for (uint32_t i = 1; i < list.count; ++i)
            e = e->pnext;
        EXPECT_EQ(e, list.plast);
    }
    void push(int i) { plt_list_push(&list, &items[i]); }
};

TEST_F(ListTest, PushOntoEmptyMakesFirstAndLast)
{
    push(0);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(list.pfirst, reinterpret_cast<plt_list_e_t *>(&items[0]));
    EXPECT_EQ(list.plast, reinterpret_cast<plt_list_e_t *>(&items[0]));
    EXPECT_EQ(items[0].pnext, nullptr);
}

TEST_F(ListTest, PushAppendsInOrder)
{
    for (int i = 0; i < 4; ++i)
        push(i);
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 3}));
    check_invariants();
}

TEST_F(ListTest, PopOnlyElementEmptiesTheListAndPopAgainReturnsNull)
{
    push(3);
    EXPECT_EQ(plt_list_pop(&list), &items[3]);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.pfirst, nullptr);
    EXPECT_EQ(list.plast, nullptr);
    EXPECT_EQ(plt_list_pop(&list), nullptr);
    EXPECT_EQ(list.count, 0u);
}

TEST_F(ListTest, PopTakesFromTheFrontAndLeavesThePoppedLinkAlone)
{
    push(0);
    push(1);
    push(2);
    EXPECT_EQ(plt_list_pop(&list), &items[0]);
    // Pop does not reset the popped element's link, so a caller reusing the element cannot assume
    // it is null.
    EXPECT_EQ(items[0].pnext, &items[1]); /* not cleared */
    EXPECT_EQ(values(), (std::vector<int>{1, 2}));
    check_invariants();
}

TEST_F(ListTest, EmptinessIsDecidedByCountAlone)
{
    /* A head whose count is 0 is empty whatever its pointers say. */
    list.pfirst = reinterpret_cast<plt_list_e_t *>(&items[5]);
    // Count is 0, so pop returns null even though pfirst points at items[5], and the push below
    // replaces that stale pointer.
    EXPECT_EQ(plt_list_pop(&list), nullptr);
    push(1);
    EXPECT_EQ(list.pfirst, reinterpret_cast<plt_list_e_t *>(&items[1]));
    EXPECT_EQ(values(), (std::vector<int>{1}));
}

TEST_F(ListTest, InsertWithNullPositionIntoEmptyList)
{
    plt_list_insert(&list, nullptr, &items[4]);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(list.pfirst, reinterpret_cast<plt_list_e_t *>(&items[4]));
    EXPECT_EQ(list.plast, reinterpret_cast<plt_list_e_t *>(&items[4]));
    check_invariants();
}

struct InsertCase {
    const char *name;
    int position; /* index into the list 0,1,2 or -1 for the front */
    std::vector<int> expected;
    // True only when inserting after the current tail, which must move last to the new element.
    bool moves_last;
    friend std::ostream &operator<<(std::ostream &o, const InsertCase &c) { return o << c.name; }
};

class ListInsert : public ListTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(ListInsert, KeepsOrderAndTail)
{
    const InsertCase &c = GetParam();
    push(0);
    push(1);
    push(2);
    // A null position means insert at the front.
    void *pos = c.position < 0 ? nullptr : &items[c.position];
    plt_list_insert(&list, pos, &items[7]);
    EXPECT_EQ(values(), c.expected);
    EXPECT_EQ(list.count, 4u);
    // Only the after_tail case may move last to items[7].
    EXPECT_EQ(list.plast == reinterpret_cast<plt_list_e_t *>(&items[7]), c.moves_last);
    check_invariants();
}

INSTANTIATE_TEST_SUITE_P(
    Positions, ListInsert,
    ::testing::Values(InsertCase{"front", -1, {7, 0, 1, 2}, false},
                      InsertCase{"after_head", 0, {0, 7, 1, 2}, false},
                      InsertCase{"middle", 1, {0, 1, 7, 2}, false},
                      InsertCase{"after_tail", 2, {0, 1, 2, 7}, true}),
    [](const ::testing::TestParamInfo<InsertCase> &i) { return std::string(i.param.name); });

struct DeleteCase {
    const char *name;
    int previous; /* -1: none */
    int removed;
    std::vector<int> expected;
    int last; /* expected tail value, -1 for none */
    friend std::ostream &operator<<(std::ostream &o, const DeleteCase &c) { return o << c.name; }
};

class ListDelete : public ListTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(ListDelete, UnlinksAndKeepsTail)
{
    const DeleteCase &c = GetParam();
    push(0);
    push(1);
    push(2);
    // Saved to show that delete leaves the removed element's own link untouched.
    Item *removed_next_before = items[c.removed].pnext;
    // The head is removed by passing no predecessor; otherwise the element just before the removed
    // one is passed.
    plt_list_delete(&list, c.previous < 0 ? nullptr : &items[c.previous], &items[c.removed]);
    EXPECT_EQ(values(), c.expected);
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(items[c.removed].pnext, removed_next_before); /* left as it was */
    ASSERT_NE(list.plast, nullptr);
    EXPECT_EQ(reinterpret_cast<Item *>(list.plast)->value, c.last);
    check_invariants();
}

INSTANTIATE_TEST_SUITE_P(
    Positions, ListDelete,
    ::testing::Values(DeleteCase{"head", -1, 0, {1, 2}, 2}, DeleteCase{"middle", 0, 1, {0, 2}, 2},
                      DeleteCase{"tail", 1, 2, {0, 1}, 1}),
    [](const ::testing::TestParamInfo<DeleteCase> &i) { return std::string(i.param.name); });

TEST_F(ListTest, DeleteOnlyElementLeavesFirstAndLastNull)
{
    push(5);
    // Removing the only element must clear both first and last, not only drop the count.
    plt_list_delete(&list, nullptr, &items[5]);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.pfirst, nullptr);
    EXPECT_EQ(list.plast, nullptr);
    /* Usable again. */
    push(6);
    EXPECT_EQ(values(), (std::vector<int>{6}));
    check_invariants();
}

/* Random operation sequences against a model: order, count and tail stay right. */
TEST_F(ListTest, RandomOperationsAgreeWithAModel)
{
    std::mt19937 rng(1234);
    // Sixty-four items with distinct values, so each value in the model identifies one item.
    Item pool[64] = {};
    for (int i = 0; i < 64; ++i)
        pool[i].value = i;
    std::list<int> model;
    // Marks the items now linked, so no item is pushed or inserted twice.
    std::vector<bool> in(64, false);
    for (int step = 0; step < 5000; ++step) {
        int op = static_cast<int>(rng() % 4);
        std::vector<int> free_ids;
        for (int i = 0; i < 64; ++i)
            if (!in[i])
                free_ids.push_back(i);
        // Impossible operations are remapped. With no free item, adding becomes a pop; with an
        // empty model, removing becomes a push. Both cannot hold at once, because all 64 items are
        // either linked or free.
        if ((op == 0 || op == 2) && free_ids.empty())
            op = 1;
        if ((op == 1 || op == 3) && model.empty())
            op = 0;
        if (op == 0) { /* push */
            int id = free_ids[rng() % free_ids.size()];
            plt_list_push(&list, &pool[id]);
            model.push_back(id);
            in[id] = true;
        } else if (op == 1) { /* pop */
            Item *e = static_cast<Item *>(plt_list_pop(&list));
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->value, model.front());
            in[model.front()] = false;
            model.pop_front();
        } else if (op == 2) { /* insert after a random element or at the front */
            int id = free_ids[rng() % free_ids.size()];
            // at ranges from 0 to size: 0 inserts at the front, and k inserts after the k-th
            // element. So at equal to size appends after the tail.
            size_t at = rng() % (model.size() + 1);
            if (at == 0) {
                plt_list_insert(&list, nullptr, &pool[id]);
                model.push_front(id);
            } else {
                auto it = std::next(model.begin(), static_cast<long>(at - 1));
                plt_list_insert(&list, &pool[*it], &pool[id]);
                model.insert(std::next(it), id);
            }
            in[id] = true;
        } else { /* delete a random element, with its predecessor */
            size_t at = rng() % model.size();
            auto it = std::next(model.begin(), static_cast<long>(at));
            // The predecessor is the element before the chosen one, or null when the head is
            // deleted.
            void *prev = at == 0 ? nullptr : &pool[*std::prev(it)];
            plt_list_delete(&list, prev, &pool[*it]);
            in[*it] = false;
            model.erase(it);
        }
        ASSERT_EQ(list.count, model.size());
        std::vector<int> got;
        const plt_list_e_t *e = list.pfirst;
        // Walks exactly count links and compares the values with the model in order.
        for (uint32_t i = 0; i < list.count; ++i, e = e->pnext)
            got.push_back(reinterpret_cast<const Item *>(e)->value);
        ASSERT_EQ(got, std::vector<int>(model.begin(), model.end())) << "step " << step;
        if (!model.empty()) {
            // The tail must be the model's last element and must end the chain; an empty list must
            // have both pointers null.
            ASSERT_EQ(reinterpret_cast<Item *>(list.plast)->value, model.back());
            ASSERT_EQ(list.plast->pnext, nullptr);
        } else {
            ASSERT_EQ(list.pfirst, nullptr);
            ASSERT_EQ(list.plast, nullptr);
        }
    }
}

}  // namespace
