/*
 * Tests the host RTOS heaps behind os_mem_alloc, os_mem_zalloc and os_mem_free, one heap per RAM
 * type. The checks walk the xStart free list and compare it with the xFreeBytesRemaining and
 * minimum-ever counters, and they cover first-fit reuse, null results on zero size or exhaustion,
 * alignment, a leak report grouped by calling function, injected allocation failures and counted
 * bad frees. The fixture sizes DATA_ON to 4096 and BUFFER_ON to 2048 before every test. Under
 * AddressSanitizer, death tests check that overruns and use after free abort the process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_rtos.h"
#include "os/os_kernel.h"
#include "os/os_mem.h"
#include "os/os_msg.h"
#include "sim_bus.h"

using namespace host_rtos;

namespace {

class Heap : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_bus::reset();
        Config c;
        c.heap_size[RAM_TYPE_DATA_ON] = 4096;
        c.heap_size[RAM_TYPE_BUFFER_ON] = 2048;
        reset(c);
    }
    /* Sizes of the blocks on a free list, walked the way diagnostics walk it. */
    static std::vector<uint32_t> free_sizes(int heap)
    {
        std::vector<uint32_t> v;
        // Follows pxNextFreeBlock from the list head until null. Zero-size entries are skipped, so
        // only blocks that hold free bytes are counted.
        for (BlockLink_t *b = xStart[heap].pxNextFreeBlock; b; b = b->pxNextFreeBlock)
            if (b->xBlockSize)
                v.push_back(b->xBlockSize);
        return v;
    }
    static uint32_t sum(const std::vector<uint32_t> &v)
    {
        uint32_t s = 0;
        for (uint32_t x : v)
            s += x;
        return s;
    }
};

TEST_F(Heap, CountersAndFreeListAgree)
{
    const uint32_t total = xHeapTotalSize[RAM_TYPE_DATA_ON];
    // The usable total is only checked to be above 4000 of the configured 4096, leaving room for
    // heap overhead.
    EXPECT_GT(total, 4000u);
    EXPECT_EQ(xFreeBytesRemaining[RAM_TYPE_DATA_ON], total);
    void *a = os_mem_alloc(RAM_TYPE_DATA_ON, 100);
    void *b = os_mem_alloc(RAM_TYPE_DATA_ON, 200);
    void *c = os_mem_alloc(RAM_TYPE_DATA_ON, 300);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(sum(free_sizes(RAM_TYPE_DATA_ON)), xFreeBytesRemaining[RAM_TYPE_DATA_ON]);
    EXPECT_EQ(os_mem_peek(RAM_TYPE_DATA_ON), xFreeBytesRemaining[RAM_TYPE_DATA_ON]);
    os_mem_free(b);
    // Freeing the middle block b leaves two free blocks: b's hole between a and c, and the space
    // after c.
    EXPECT_EQ(free_sizes(RAM_TYPE_DATA_ON).size(), 2u); /* a hole and the rest */
    EXPECT_EQ(sum(free_sizes(RAM_TYPE_DATA_ON)), xFreeBytesRemaining[RAM_TYPE_DATA_ON]);
    // The low-water mark is taken at peak use; frees must not raise it, as checked once all blocks
    // are back.
    uint32_t low = xMinimumEverFreeBytesRemaining[RAM_TYPE_DATA_ON];
    os_mem_free(a);
    os_mem_free(c);
    /* Everything back, merged into one block. */
    EXPECT_EQ(free_sizes(RAM_TYPE_DATA_ON), std::vector<uint32_t>{total});
    EXPECT_EQ(xFreeBytesRemaining[RAM_TYPE_DATA_ON], total);
    EXPECT_EQ(xMinimumEverFreeBytesRemaining[RAM_TYPE_DATA_ON], low);
    EXPECT_LT(low, total);
    /* The other heap was not touched. */
    EXPECT_EQ(xFreeBytesRemaining[RAM_TYPE_BUFFER_ON], xHeapTotalSize[RAM_TYPE_BUFFER_ON]);
}

TEST_F(Heap, FirstFitReusesAHole)
{
    void *a = os_mem_alloc(RAM_TYPE_DATA_ON, 64);
    void *b = os_mem_alloc(RAM_TYPE_DATA_ON, 64);
    os_mem_free(a);
    void *c = os_mem_alloc(RAM_TYPE_DATA_ON, 32);
    // First fit: the 32-octet request lands in the 64-octet hole left by a, ahead of b, rather
    // than in the space after b.
    EXPECT_EQ(c, a);
    os_mem_free(b);
    os_mem_free(c);
}

TEST_F(Heap, ExhaustionAndZeroSizeGiveNull)
{
    EXPECT_EQ(os_mem_alloc(RAM_TYPE_DATA_ON, 0), nullptr);
    // 5000 octets is more than the whole 4096-octet DATA_ON heap.
    EXPECT_EQ(os_mem_alloc(RAM_TYPE_DATA_ON, 5000), nullptr);
    std::vector<void *> blocks;
    // Fills the 2048-octet BUFFER_ON heap with 100-octet blocks until a request fails; what is
    // left must be less than two more requests' worth.
    while (void *p = os_mem_alloc(RAM_TYPE_BUFFER_ON, 100))
        blocks.push_back(p);
    EXPECT_GE(blocks.size(), 10u);
    EXPECT_LT(os_mem_peek(RAM_TYPE_BUFFER_ON), 200u);
    for (void *p : blocks)
        os_mem_free(p);
    EXPECT_EQ(heap_live_count(), 0u);
}

TEST_F(Heap, ZallocZeroFillsAReusedBlock)
{
    uint8_t *a = static_cast<uint8_t *>(os_mem_alloc(RAM_TYPE_DATA_ON, 48));
    std::memset(a, 0xCC, 48);
    os_mem_free(a);
    uint8_t *z = static_cast<uint8_t *>(os_mem_zalloc(RAM_TYPE_DATA_ON, 48));
    ASSERT_EQ(z, a);
    for (int i = 0; i < 48; ++i)
        EXPECT_EQ(z[i], 0);
    os_mem_free(z);
}

TEST_F(Heap, BlocksAreAlignedForAnyType)
{
    for (size_t n : {1u, 3u, 7u, 13u, 31u}) {
        void *p = os_mem_alloc(RAM_TYPE_DATA_ON, n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    }
}

// Allocations made here are reported under this function's name, which separates them from those
// made in TestBody.
void *leaky_helper(size_t n)
{
    return os_mem_alloc(RAM_TYPE_DATA_ON, n);
}

TEST_F(Heap, LeakReportNamesTheCallers)
{
    EXPECT_EQ(heap_leak_report(), "");
    void *a = leaky_helper(10);
    void *b = leaky_helper(20);
    void *c = os_mem_alloc(RAM_TYPE_BUFFER_ON, 5);
    os_mem_free(a);
    // b (20 octets) and c (5 octets) are still live: 2 blocks and 25 octets.
    EXPECT_EQ(heap_live_count(), 2u);
    EXPECT_EQ(heap_live_bytes(), 25u);
    EXPECT_EQ(heap_live_bytes(RAM_TYPE_BUFFER_ON), 5u);
    std::string r = heap_leak_report();
    EXPECT_NE(r.find("2 live block(s), 25 octet(s)"), std::string::npos) << r;
    EXPECT_NE(r.find("DATA_ON leaky_helper:"), std::string::npos) << r;
    // Allocation serials count from 1: a is #1, b is #2 and c is #3. With a freed, the
    // leaky_helper group's first live allocation is #2.
    EXPECT_NE(r.find("1 block(s), 20 octet(s), first allocation #2"), std::string::npos) << r;
    EXPECT_NE(r.find("BUFFER_ON TestBody:"), std::string::npos) << r;
    auto live = heap_live_blocks();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].serial, 2u);
    EXPECT_EQ(live[1].size, 5u);
    os_mem_free(b);
    os_mem_free(c);
    EXPECT_EQ(heap_leak_report(), "");
}

TEST_F(Heap, FailNthFailsExactlyThatAllocation)
{
    // Only the third allocation from now fails; later ones succeed again.
    heap_fail_nth(3);
    std::vector<void *> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(os_mem_alloc(RAM_TYPE_DATA_ON, 16));
    EXPECT_NE(got[0], nullptr);
    EXPECT_NE(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_NE(got[3], nullptr);
    EXPECT_NE(got[4], nullptr);
    EXPECT_EQ(heap_injected_failures(), 1u);
    // The allocation count includes the injected failure, giving 5.
    EXPECT_EQ(heap_alloc_count(), 5u);
    for (void *p : got)
        os_mem_free(p);
    EXPECT_EQ(heap_bad_frees(), 0u); /* freeing the null result is fine */
}

TEST_F(Heap, FailAfterFailsEveryLaterAllocationUntilCleared)
{
    // The count spans both heaps: the DATA_ON and BUFFER_ON requests below use up the two allowed
    // successes.
    heap_fail_after(2);
    void *a = os_mem_alloc(RAM_TYPE_DATA_ON, 8);
    void *b = os_mem_alloc(RAM_TYPE_BUFFER_ON, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    void *q = nullptr;
    EXPECT_FALSE(os_msg_queue_create(&q, 2, 4)); /* control blocks come from the heap */
    EXPECT_EQ(q, nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(os_mem_zalloc(RAM_TYPE_DATA_ON, 8), nullptr);
    // One failure from the queue creation plus four from the zallocs gives 5.
    EXPECT_EQ(heap_injected_failures(), 5u);
    heap_fail_clear();
    void *c = os_mem_alloc(RAM_TYPE_DATA_ON, 8);
    EXPECT_NE(c, nullptr);
    os_mem_free(a);
    os_mem_free(b);
    os_mem_free(c);
}

/* Sweeping the failure point over every allocation of an operation: the way a module's
 * tests show that each failure path cleans up. */
bool two_step_operation(void **out)
{
    void *first = os_mem_alloc(RAM_TYPE_DATA_ON, 32);
    if (!first)
        return false;
    void *second = os_mem_alloc(RAM_TYPE_DATA_ON, 64);
    // The first block is freed on this path, so a failure at the second allocation leaks nothing.
    if (!second) {
        os_mem_free(first);
        return false;
    }
    os_mem_free(first);
    *out = second;
    return true;
}

TEST_F(Heap, FaultSweepOverAnOperation)
{
    uint64_t before = heap_alloc_count();
    void *r = nullptr;
    ASSERT_TRUE(two_step_operation(&r));
    os_mem_free(r);
    // First counts the allocations of one successful run (2), then fails each of them in turn and
    // checks that nothing stays live.
    uint64_t n = heap_alloc_count() - before;
    ASSERT_EQ(n, 2u);
    for (uint64_t k = 1; k <= n; ++k) {
        heap_fail_nth(k);
        void *out = nullptr;
        EXPECT_FALSE(two_step_operation(&out)) << k;
        EXPECT_EQ(heap_live_count(), 0u) << heap_leak_report();
    }
}

TEST_F(Heap, BadFreesAreCountedNotApplied)
{
    int local = 0;
    void *a = os_mem_alloc(RAM_TYPE_DATA_ON, 16);
    os_mem_free(a);
    os_mem_free(a);      /* double free */
    os_mem_free(&local); /* not from a heap */
    EXPECT_EQ(heap_bad_frees(), 2u);
    // Neither bad free changes the heap: free bytes still equal the whole heap.
    EXPECT_EQ(xFreeBytesRemaining[RAM_TYPE_DATA_ON], xHeapTotalSize[RAM_TYPE_DATA_ON]);
}

TEST_F(Heap, SizeIsConfigurable)
{
    Config c;
    c.heap_size[RAM_TYPE_DATA_ON] = 64 * 1024;
    reset(c);
    EXPECT_GT(xHeapTotalSize[RAM_TYPE_DATA_ON], 60000u);
    EXPECT_NE(os_mem_alloc(RAM_TYPE_DATA_ON, 50000), nullptr);
    EXPECT_EQ(config().heap_size[RAM_TYPE_DATA_ON], 64u * 1024);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(HeapDeathTest, OverrunPastABlockIsCaught)
{
    // A plain TEST, not the fixture, so the heap is reset here first.
    reset();
    EXPECT_DEATH(
        {
            volatile uint8_t *p = static_cast<uint8_t *>(os_mem_alloc(RAM_TYPE_DATA_ON, 10));
            p[10] = 1;
        },
        "AddressSanitizer");
}

TEST(HeapDeathTest, UseAfterFreeIsCaught)
{
    reset();
    EXPECT_DEATH(
        {
            volatile uint8_t *p = static_cast<uint8_t *>(os_mem_alloc(RAM_TYPE_DATA_ON, 32));
            os_mem_free(const_cast<uint8_t *>(p));
            (void)p[4];
        },
        "AddressSanitizer");
}
#endif

}  // namespace
