/* Heap snapshot: counters and free-block sizes of both RTOS heaps, read in place. */
#include "trace_fixture.h"

#include <cstdint>
#include <cstdlib>

#include <unistd.h>

#include "os/os_kernel.h"
#include "os/os_mem.h"
#include "os/os_sync.h"
#include "os/system_trace/trace_heap.h"

using namespace host_rtos;

namespace {

using HeapSnapshot = TraceTest;

std::vector<uint32_t> recorded(const HEAP_INFO &h)
{
    return std::vector<uint32_t>(h.free_size_list.size, h.free_size_list.size + h.free_size_list.number);
}

/* Twenty free blocks in the data heap: A0 B0 A1 B1 ... A19 B19 rest, then A0..A18
 * freed (each kept apart by a live B) and the rest left free. The size of each A is
 * measured from the heap's own free-octet counter. */
TEST_F(HeapSnapshot, FreeListOfTwentyBlocksReportsTheFirstSixteen)
{
    void *a[20] = {};
    void *b[20] = {};
    std::vector<uint32_t> a_size;
    for (int i = 0; i < 20; ++i) {
        uint32_t before = xFreeBytesRemaining[RAM_TYPE_DATA_ON];
        a[i] = os_mem_alloc(RAM_TYPE_DATA_ON, 40 + 24 * static_cast<size_t>(i));
        ASSERT_NE(a[i], nullptr);
        a_size.push_back(before - xFreeBytesRemaining[RAM_TYPE_DATA_ON]);
        b[i] = os_mem_alloc(RAM_TYPE_DATA_ON, 16);
        ASSERT_NE(b[i], nullptr);
    }
    for (int i = 0; i < 19; ++i)
        os_mem_free(a[i]);
    /* The fixture really holds twenty free blocks (a walk of the list up to its end
     * marker). */
    size_t free_blocks = 0;
    for (BlockLink_t *blk = xStart[RAM_TYPE_DATA_ON].pxNextFreeBlock; blk && blk->xBlockSize;
         blk = blk->pxNextFreeBlock)
        ++free_blocks;
    ASSERT_EQ(free_blocks, 20u);

    trace_heap();

    const HEAP_INFO &h = heap_info[RAM_TYPE_DATA_ON];
    EXPECT_EQ(h.total_size, xHeapTotalSize[RAM_TYPE_DATA_ON]);
    EXPECT_EQ(h.curr_remain_size, xFreeBytesRemaining[RAM_TYPE_DATA_ON]);
    EXPECT_EQ(h.minimum_ever_free_size, xMinimumEverFreeBytesRemaining[RAM_TYPE_DATA_ON]);
    EXPECT_LT(h.minimum_ever_free_size, h.curr_remain_size);
    EXPECT_EQ(h.free_size_list.number, 16u);
    EXPECT_EQ(recorded(h), std::vector<uint32_t>(a_size.begin(), a_size.begin() + 16));

    /* The buffer heap, untouched: one free block of its whole size. */
    const HEAP_INFO &buf = heap_info[RAM_TYPE_BUFFER_ON];
    EXPECT_EQ(buf.total_size, xHeapTotalSize[RAM_TYPE_BUFFER_ON]);
    EXPECT_EQ(buf.curr_remain_size, buf.total_size);
    EXPECT_EQ(buf.free_size_list.number, 1u);
    EXPECT_EQ(buf.free_size_list.size[0], buf.total_size);

    /* All freed again: the blocks merge back into one, and no size of the earlier
     * snapshot is left behind. */
    os_mem_free(a[19]);
    for (void *p : b)
        os_mem_free(p);
    trace_heap();
    EXPECT_EQ(h.free_size_list.number, 1u);
    EXPECT_EQ(h.free_size_list.size[0], h.total_size);
    for (int i = 1; i < TRACE_HEAP_MAX_NUMBER_IN_BLOCK_LIST; ++i)
        EXPECT_EQ(h.free_size_list.size[i], 0u) << i;
    EXPECT_EQ(critical_depth(), 0u);
}

/* A free list laid by hand in place of the buffer heap's: block sizes with the heap
 * and allocation bits set around them, zero-sized blocks inside the list. */
struct HandList {
    BlockLink_t blocks[24];
    BlockLink_t end;
};

void lay_list(HandList &l, const std::vector<uint32_t> &sizes)
{
    std::memset(&l, 0, sizeof(l));
    BlockLink_t *prev = &xStart[RAM_TYPE_BUFFER_ON];
    for (size_t i = 0; i < sizes.size(); ++i) {
        BlockLink_t *b = &l.blocks[i];
        b->xBlockSize = sizes[i] & 0x0FFFFFFFu;
        b->xRamType = 7;
        b->xAllocateBit = 1;
        prev->pxNextFreeBlock = b;
        prev = b;
    }
    l.end.xBlockSize = 0;
    l.end.pxNextFreeBlock = nullptr;
    prev->pxNextFreeBlock = &l.end;
}

TEST_F(HeapSnapshot, CountsNonZeroBlocksUpToSixteen)
{
    struct Case {
        std::vector<uint32_t> sizes;
        std::vector<uint32_t> want;
    };
    std::vector<uint32_t> twenty, first16;
    for (uint32_t i = 0; i < 20; ++i)
        twenty.push_back(0x100u + i);
    first16.assign(twenty.begin(), twenty.begin() + 16);
    std::vector<uint32_t> seventeen(twenty.begin(), twenty.begin() + 17);
    std::vector<uint32_t> sixteen = first16;
    std::vector<uint32_t> zeros_between = {0, 0x40, 0, 0x80, 0};
    std::vector<uint32_t> with_zeros;
    for (uint32_t i = 0; i < 20; ++i) {
        with_zeros.push_back(i % 4 == 0 ? 0u : 0x200u + i);
    }
    std::vector<uint32_t> with_zeros_want;
    for (uint32_t s : with_zeros)
        if (s != 0 && with_zeros_want.size() < 16)
            with_zeros_want.push_back(s);
    const Case cases[] = {
        {{}, {}},
        {{0x0FFFFFF0u}, {0x0FFFFFF0u}},
        {zeros_between, {0x40, 0x80}},
        {sixteen, first16},
        {seventeen, first16},
        {twenty, first16},
        {with_zeros, with_zeros_want},
    };
    static HandList list;
    for (const Case &c : cases) {
        lay_list(list, c.sizes);
        xHeapTotalSize[RAM_TYPE_BUFFER_ON] = 0x1000;
        xFreeBytesRemaining[RAM_TYPE_BUFFER_ON] = 0x800;
        xMinimumEverFreeBytesRemaining[RAM_TYPE_BUFFER_ON] = 0x400;
        trace_heap();
        const HEAP_INFO &h = heap_info[RAM_TYPE_BUFFER_ON];
        EXPECT_EQ(h.free_size_list.number, c.want.size());
        EXPECT_EQ(recorded(h), c.want) << c.sizes.size() << " blocks";
        EXPECT_EQ(h.total_size, 0x1000u);
        EXPECT_EQ(h.curr_remain_size, 0x800u);
        EXPECT_EQ(h.minimum_ever_free_size, 0x400u);
    }
    /* The data heap is read from its own list. */
    EXPECT_EQ(heap_info[RAM_TYPE_DATA_ON].free_size_list.number, 1u);
    EXPECT_EQ(heap_info[RAM_TYPE_DATA_ON].free_size_list.size[0], xHeapTotalSize[RAM_TYPE_DATA_ON]);
}

/* A damaged free list: the walk is bounded by a total step count, so a list that cycles
 * or runs on through zero-size blocks ends with the RTOS lock released. */
struct LongList {
    BlockLink_t blocks[TRACE_HEAP_MAX_WALK_STEPS + 8];
};

void lay_cycle(LongList &l, const std::vector<uint32_t> &sizes)
{
    std::memset(&l, 0, sizeof(l));
    BlockLink_t *prev = &xStart[RAM_TYPE_BUFFER_ON];
    for (size_t i = 0; i < sizes.size(); ++i) {
        l.blocks[i].xBlockSize = sizes[i];
        prev->pxNextFreeBlock = &l.blocks[i];
        prev = &l.blocks[i];
    }
    prev->pxNextFreeBlock = &l.blocks[0]; /* back to the first: never NULL */
}

TEST_F(HeapSnapshot, CycleOfZeroSizeBlocksEnds)
{
    static LongList list;
    /* Run in a child with an alarm: a walk that never ends is a failure, not a hang. */
    EXPECT_EXIT(
        {
            lay_cycle(list, {0, 0, 0});
            alarm(5);
            trace_heap();
            std::_Exit(heap_info[RAM_TYPE_BUFFER_ON].free_size_list.number == 0 &&
                               critical_depth() == 0
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HeapSnapshot, WalkIsBoundedByATotalStepCount)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> sizes; /* laid as a cycle */
        std::vector<uint32_t> want;
    };
    const uint32_t steps = TRACE_HEAP_MAX_WALK_STEPS;
    std::vector<uint32_t> zeros_then_size(steps, 0);
    zeros_then_size.push_back(0x40); /* the block after the last step */
    std::vector<uint32_t> zeros_within(steps - 1, 0);
    zeros_within.push_back(0x50); /* reached by the last step */
    const Case cases[] = {
        {"zero-size cycle", {0, 0}, {}},
        {"cycle through one sized block", {0, 0x30, 0}, std::vector<uint32_t>(16, 0x30)},
        {"sized block beyond the bound", zeros_then_size, {}},
        {"sized block at the bound", zeros_within, {0x50}},
    };
    static LongList list;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lay_cycle(list, c.sizes);
        trace_heap();
        const HEAP_INFO &h = heap_info[RAM_TYPE_BUFFER_ON];
        EXPECT_EQ(recorded(h), c.want);
        EXPECT_EQ(critical_depth(), 0u);
    }
}

TEST_F(HeapSnapshot, NestsInsideACallersCriticalSection)
{
    uint32_t outer = os_lock();
    trace_heap();
    EXPECT_EQ(critical_depth(), 1u);
    os_unlock(outer);
    EXPECT_EQ(critical_depth(), 0u);
    EXPECT_EQ(heap_info[RAM_TYPE_DATA_ON].curr_remain_size, xFreeBytesRemaining[RAM_TYPE_DATA_ON]);
}

}  // namespace
