/* The runner's due-node queue: earliest time first, ties by node index, one entry per
 * node, entries moved and removed in place. */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "due_queue.h"

namespace
{

using Entry = std::pair<uint64_t, uint32_t>; /* time, id */

/* Takes every entry out in order. */
std::vector<Entry> drain(sim::DueQueue &q)
{
    std::vector<Entry> out;
    while (!q.empty())
    {
        out.emplace_back(q.top_time(), q.top_id());
        q.remove(q.top_id());
    }
    return out;
}

struct Op
{
    enum Kind
    {
        Set,
        Remove
    } kind;
    uint32_t id;
    uint64_t at;
};

struct Case
{
    const char *name;
    size_t capacity;
    std::vector<Op> ops;
    std::vector<Entry> expect; /* the order the entries come out in */
};

TEST(DueQueue, OrderAfterOperations)
{
    const std::vector<Case> cases = {
        {"ties go by index",
         4,
         {{Op::Set, 3, 5}, {Op::Set, 1, 5}, {Op::Set, 2, 5}},
         {{5, 1}, {5, 2}, {5, 3}}},
        {"moved earlier",
         3,
         {{Op::Set, 0, 10}, {Op::Set, 1, 20}, {Op::Set, 2, 30}, {Op::Set, 2, 1}},
         {{1, 2}, {10, 0}, {20, 1}}},
        {"moved later",
         3,
         {{Op::Set, 0, 10}, {Op::Set, 1, 20}, {Op::Set, 2, 30}, {Op::Set, 0, 25}},
         {{20, 1}, {25, 0}, {30, 2}}},
        {"set again to the same time",
         2,
         {{Op::Set, 0, 7}, {Op::Set, 1, 3}, {Op::Set, 0, 7}},
         {{3, 1}, {7, 0}}},
        {"removed from the middle",
         5,
         {{Op::Set, 0, 1},
          {Op::Set, 1, 2},
          {Op::Set, 2, 3},
          {Op::Set, 3, 4},
          {Op::Set, 4, 5},
          {Op::Remove, 1, 0}},
         {{1, 0}, {3, 2}, {4, 3}, {5, 4}}},
        {"removing an absent id changes nothing",
         3,
         {{Op::Set, 2, 9},
          {Op::Remove, 0, 0},
          {Op::Remove, 2, 0},
          {Op::Remove, 2, 0},
          {Op::Set, 1, 4}},
         {{4, 1}}},
        {"ids past the capacity are ignored",
         2,
         {{Op::Set, 5, 1}, {Op::Set, 1, 2}, {Op::Remove, 9, 0}},
         {{2, 1}}},
        /* The last entry, moved into a removed place, can belong above it. */
        {"moved-up replacement",
         8,
         {{Op::Set, 0, 1},
          {Op::Set, 1, 2},
          {Op::Set, 2, 50},
          {Op::Set, 3, 3},
          {Op::Set, 4, 4},
          {Op::Set, 5, 60},
          {Op::Set, 6, 70},
          {Op::Set, 7, 5},
          {Op::Remove, 5, 0}},
         {{1, 0}, {2, 1}, {3, 3}, {4, 4}, {5, 7}, {50, 2}, {70, 6}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        sim::DueQueue q;
        q.resize(c.capacity);
        for (const Op &op : c.ops)
        {
            if (op.kind == Op::Set)
                q.set(op.id, op.at);
            else
                q.remove(op.id);
            ASSERT_TRUE(q.consistent());
        }
        EXPECT_EQ(q.size(), c.expect.size());
        for (const Entry &e : c.expect)
        {
            ASSERT_TRUE(q.contains(e.second));
            EXPECT_EQ(q.time_of(e.second), e.first);
        }
        EXPECT_EQ(drain(q), c.expect);
    }
}

/* Long random runs against an ordered set of (time, id) as the model. */
TEST(DueQueue, MatchesOrderedSetModel)
{
    for (uint32_t capacity : {1u, 2u, 7u, 64u, 1000u})
    {
        SCOPED_TRACE(capacity);
        sim::DueQueue q;
        q.resize(capacity);
        std::set<Entry> model;
        std::map<uint32_t, uint64_t> at;
        uint64_t x = 0x243F6A8885A308D3ull ^ capacity;
        auto next = [&x]() {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        uint64_t now = 0;
        for (int step = 0; step < 20000; ++step)
        {
            const uint64_t r = next();
            const uint32_t id = static_cast<uint32_t>(r % capacity);
            switch ((r >> 32) % 4)
            {
            case 0:
            case 1:
            {
                /* Few distinct times, so ties are common. */
                const uint64_t t = now + (r >> 40) % 16;
                if (at.count(id))
                    model.erase({at[id], id});
                at[id] = t;
                model.insert({t, id});
                q.set(id, t);
                break;
            }
            case 2:
                if (at.count(id))
                {
                    model.erase({at[id], id});
                    at.erase(id);
                }
                q.remove(id);
                break;
            default:
                if (!model.empty())
                {
                    const Entry first = *model.begin();
                    ASSERT_EQ(q.top_time(), first.first);
                    ASSERT_EQ(q.top_id(), first.second);
                    model.erase(model.begin());
                    at.erase(first.second);
                    q.remove(first.second);
                    now = first.first;
                }
                break;
            }
            ASSERT_TRUE(q.consistent());
            ASSERT_EQ(q.size(), model.size());
            ASSERT_EQ(q.empty(), model.empty());
            if (!model.empty())
            {
                ASSERT_EQ(q.top_time(), model.begin()->first);
                ASSERT_EQ(q.top_id(), model.begin()->second);
            }
        }
        EXPECT_EQ(drain(q), std::vector<Entry>(model.begin(), model.end()));
    }
}

TEST(DueQueue, ClearEmptiesAndAllowsReuse)
{
    sim::DueQueue q;
    q.resize(3);
    q.set(0, 5);
    q.set(2, 1);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.contains(0));
    EXPECT_FALSE(q.contains(2));
    q.set(2, 8);
    q.set(0, 8);
    EXPECT_EQ(drain(q), (std::vector<Entry>{{8, 0}, {8, 2}}));
}

} // namespace
