/*
 * Host RTOS heaps: first-fit allocation with coalescing of neighbours over one arena
 * per heap, free lists kept in address order and ending in a block of size 0, the way
 * the chip's RTOS keeps them (so diagnostics can walk them in place).
 *
 * Under AddressSanitizer everything in an arena except the octets a caller asked for
 * and the headers of free blocks is poisoned: an overrun into the next block's header,
 * a read of freed memory or of the padding after a block is reported.
 */
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

#include "rtos_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Keeps one arena per RAM type and allocates from it first-fit, walking a free list that starts at
// xStart[i] and ends at a size-0 marker in the arena's last header. Freed blocks go back in
// address order and merge with free neighbours they touch. heap_reset must run first: it unmaps
// old arenas, clears the bookkeeping and makes each arena one free block. heap_alloc checks for
// injected failures, carves a block with alloc_in and records it in the live map with a serial
// number. heap_free takes only pointers found in that map and inside an arena, and the map feeds
// the counters and the leak report.
#define HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// Functions that touch headers lying in poisoned memory carry this, so their own reads and writes
// are not reported.
#define HEAP_NO_ASAN __attribute__((no_sanitize_address))
#else
// Without AddressSanitizer the poison calls evaluate their arguments and do nothing, so the heap
// code reads the same either way.
#define HEAP_POISON(p, n) ((void)(p), (void)(n))
#define HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#define HEAP_NO_ASAN
#endif

extern "C" {
// Per-heap figures and list heads with C linkage, indexed by RAM type; xStart[i] heads a list and
// is never a block inside the arena.
uint32_t xHeapTotalSize[RAM_TYPE_NUM];
uint32_t xFreeBytesRemaining[RAM_TYPE_NUM];
uint32_t xMinimumEverFreeBytesRemaining[RAM_TYPE_NUM];
BlockLink_t xStart[RAM_TYPE_NUM];
}

namespace host_rtos {
namespace detail {
namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
// Relies on kAlign being a power of two; with kAlign 16, round_up(20) is (20 + 15) & ~15 = 32.
constexpr size_t round_up(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }
// Payloads start kHeader octets after their header, so rounding keeps every payload aligned to
// kAlign.
constexpr size_t kHeader = round_up(sizeof(BlockLink_t));
// A split keeps its remainder as a separate free block only when it is larger than this, so small
// leftovers stay with the allocation.
constexpr size_t kMinBlock = 2 * kHeader;
// set_size keeps 28 bits of a size, so no block may pass this; with kAlign 16 it is 0x0FFFFFF0.
constexpr size_t kMaxBlock = 0x0FFFFFFFu & ~(kAlign - 1); /* 28-bit block size */

// end points at the end marker in the arena's last kHeader octets; every free list of that heap
// stops there.
struct Arena {
    uint8_t *base = nullptr;
    size_t size = 0;
    BlockLink_t *end = nullptr;
};

// live maps each payload pointer to its record; attempts counts every heap_alloc call, including
// refused and injected ones, while serial counts only successful allocations.
struct HeapState {
    Arena arena[RAM_TYPE_NUM];
    std::map<void *, Block> live;
    uint64_t attempts = 0;
    uint64_t serial = 0;
    uint64_t fail_at = 0;      /* attempt number to fail once; 0: none */
    uint64_t fail_beyond = 0;  /* attempts above this fail; 0: none */
    // A threshold of 0 is meaningful (fail every later call), so arming is kept in a separate
    // flag.
    bool fail_beyond_set = false;
    uint64_t injected = 0;
    uint64_t bad_frees = 0;
};

// Built on first use, so the state exists whatever order static initialisation runs in.
HeapState &hs()
{
    static HeapState s;
    return s;
}

uint8_t *bytes(BlockLink_t *b)
{
    return reinterpret_cast<uint8_t *>(b);
}

HEAP_NO_ASAN size_t size_of(const BlockLink_t *b)
{
    return static_cast<size_t>(b->xBlockSize);
}

HEAP_NO_ASAN void set_size(BlockLink_t *b, size_t size)
{
    // Sizes wider than 28 bits would wrap, so callers clamp to kMaxBlock first.
    b->xBlockSize = static_cast<uint32_t>(size) & 0x0FFFFFFFu;
}

HEAP_NO_ASAN void mark_free(BlockLink_t *b)
{
    // Poisons the whole block and only then reopens its header, so list walks can read it while
    // any use of the freed payload is reported.
    HEAP_POISON(bytes(b), size_of(b));
    HEAP_UNPOISON(bytes(b), sizeof(BlockLink_t));
}

HEAP_NO_ASAN void mark_used(BlockLink_t *b, size_t asked)
{
    HEAP_POISON(bytes(b), size_of(b));
    // The header stays poisoned and only the first asked octets are opened, so the rounding
    // padding is reported as well.
    HEAP_UNPOISON(bytes(b) + kHeader, asked);
}

/* Puts a block into the address-ordered free list of heap i, merging it with the
 * free neighbours it touches. */
HEAP_NO_ASAN void insert_free(int i, BlockLink_t *b)
{
    // Stops at the last free block below b, or at the head when b is lowest; the end marker lies
    // above every block, so the walk never passes it.
    BlockLink_t *it = &xStart[i];
    while (it->pxNextFreeBlock != nullptr && it->pxNextFreeBlock < b)
        it = it->pxNextFreeBlock;
    BlockLink_t *end = hs().arena[i].end;
    /* Merge with the block before. */
    if (it != &xStart[i] && bytes(it) + size_of(it) == bytes(b)) {
        set_size(it, size_of(it) + size_of(b));
        b = it;
    }
    /* Merge with the block after (never the end marker). */
    BlockLink_t *next = it->pxNextFreeBlock;
    // Example: a free block of 64 octets at offset 0 touching a free block of 128 at offset 64
    // becomes one block of 192 that takes over the neighbour's link.
    if (next != end && next != nullptr && bytes(b) + size_of(b) == bytes(next)) {
        set_size(b, size_of(b) + size_of(next));
        b->pxNextFreeBlock = next->pxNextFreeBlock;
    } else {
        b->pxNextFreeBlock = next;
    }
    // If b merged into its predecessor it is that predecessor, which already links onward; only a
    // separate block needs linking in.
    if (it != b)
        it->pxNextFreeBlock = b;
    b->xAllocateBit = 0;
    b->xRamType = static_cast<uint32_t>(i);
    // Re-poisoning the merged whole also hides the header of any neighbour it absorbed.
    mark_free(b);
}

HEAP_NO_ASAN void *alloc_in(int i, size_t asked)
{
    Arena &a = hs().arena[i];
    // Refuses zero and any request whose block would pass the 28-bit limit; the subtraction also
    // keeps asked + kHeader from overflowing.
    if (asked == 0 || asked > kMaxBlock - kHeader)
        return nullptr;
    // With kHeader 16 and kAlign 16, asked 20 gives round_up(36) = 48.
    size_t wanted = round_up(asked + kHeader);
    // A quick refusal against the total free octets; fragmentation can still make the walk below
    // find nothing.
    if (wanted > xFreeBytesRemaining[i])
        return nullptr;
    BlockLink_t *prev = &xStart[i];
    BlockLink_t *b = prev->pxNextFreeBlock;
    // First fit: takes the lowest-addressed block big enough, and the end marker stops the walk.
    while (b != a.end && size_of(b) < wanted) {
        prev = b;
        b = b->pxNextFreeBlock;
    }
    if (b == a.end)
        return nullptr;
    // b leaves the list before splitting, so insert_free places the remainder without meeting b.
    prev->pxNextFreeBlock = b->pxNextFreeBlock;
    // b is at least wanted, so this cannot underflow; a leftover of kMinBlock or less stays inside
    // b and counts as used.
    if (size_of(b) - wanted > kMinBlock) {
        BlockLink_t *rest = reinterpret_cast<BlockLink_t *>(bytes(b) + wanted);
        // The remainder's header lies in b's poisoned space, so it is opened before being written.
        HEAP_UNPOISON(rest, sizeof(BlockLink_t));
        set_size(rest, size_of(b) - wanted);
        rest->pxNextFreeBlock = nullptr;
        set_size(b, wanted);
        insert_free(i, rest);
    }
    // Subtracts the whole block, header and padding included, which free_in adds back unchanged.
    xFreeBytesRemaining[i] -= static_cast<uint32_t>(size_of(b));
    xMinimumEverFreeBytesRemaining[i] = std::min(xMinimumEverFreeBytesRemaining[i], xFreeBytesRemaining[i]);
    b->xAllocateBit = 1;
    b->xRamType = static_cast<uint32_t>(i);
    b->pxNextFreeBlock = nullptr;
    mark_used(b, asked);
    return bytes(b) + kHeader;
}

HEAP_NO_ASAN void free_in(int i, void *p)
{
    // The header sits kHeader octets before the payload alloc_in returned.
    BlockLink_t *b = reinterpret_cast<BlockLink_t *>(static_cast<uint8_t *>(p) - kHeader);
    xFreeBytesRemaining[i] += static_cast<uint32_t>(size_of(b));
    // mark_used left the header poisoned, so it is opened before insert_free reads and rewrites
    // it.
    HEAP_UNPOISON(b, sizeof(BlockLink_t));
    insert_free(i, b);
}

// Finds the arena whose address range holds p, or -1; arenas with no mapping are skipped.
int heap_of(void *p)
{
    for (int i = 0; i < RAM_TYPE_NUM; ++i) {
        Arena &a = hs().arena[i];
        uint8_t *q = static_cast<uint8_t *>(p);
        if (a.base && q >= a.base && q < a.base + a.size)
            return i;
    }
    return -1;
}

HEAP_NO_ASAN void init_arena(int i, size_t size)
{
    Arena &a = hs().arena[i];
    // kMaxBlock is already aligned, so rounding after this clamp cannot exceed it; the floor
    // leaves room for the end marker and a usable block.
    size = std::min(size, kMaxBlock);
    size = std::max(round_up(size), 2 * kMinBlock);
    /* Anonymous pages read as zero and take memory only once written, so a node's
     * heap costs what it uses, not the arena's size (many nodes run in one process). */
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    a.base = m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
    if (a.base == nullptr) {
        std::fprintf(stderr, "host_rtos: cannot reserve a heap of %zu octets\n", size);
        // A heap that cannot be reserved is fatal, since every later call would index an arena
        // with no memory.
        std::abort();
    }
    a.size = size;
    a.end = reinterpret_cast<BlockLink_t *>(a.base + size - kHeader);
    a.end->xBlockSize = 0;
    a.end->pxNextFreeBlock = nullptr;
    a.end->xAllocateBit = 0;
    a.end->xRamType = static_cast<uint32_t>(i);
    BlockLink_t *first = reinterpret_cast<BlockLink_t *>(a.base);
    // The first block spans everything but the end marker, so the reported total size excludes the
    // marker's header.
    set_size(first, size - kHeader);
    first->pxNextFreeBlock = a.end;
    first->xAllocateBit = 0;
    first->xRamType = static_cast<uint32_t>(i);
    xStart[i].pxNextFreeBlock = first;
    xStart[i].xBlockSize = 0;
    xStart[i].xRamType = static_cast<uint32_t>(i);
    xStart[i].xAllocateBit = 0;
    xHeapTotalSize[i] = first->xBlockSize;
    xFreeBytesRemaining[i] = first->xBlockSize;
    xMinimumEverFreeBytesRemaining[i] = first->xBlockSize;
    // Poisons the whole arena, then reopens the only two headers a list walk reads.
    HEAP_POISON(a.base, size);
    HEAP_UNPOISON(first, sizeof(BlockLink_t));
    HEAP_UNPOISON(a.end, sizeof(BlockLink_t));
}

void release_arenas()
{
    for (Arena &a : hs().arena) {
        if (a.base) {
            // Poisoning lives in ASan's shadow memory and outlasts munmap, so it is lifted first
            // or a later mapping at the same addresses would be reported.
            HEAP_UNPOISON(a.base, a.size);
            munmap(a.base, a.size);
        }
        // Resetting base makes heap_of skip this slot until it is rebuilt.
        a = Arena{};
    }
}

const char *heap_name(int i)
{
    // Any index other than RAM_TYPE_DATA_ON is named BUFFER_ON.
    return i == RAM_TYPE_DATA_ON ? "DATA_ON" : "BUFFER_ON";
}

/* Frees the arenas at exit so a leak checker sees no host memory left behind. */
struct ArenaGuard {
    ~ArenaGuard() { release_arenas(); }
} arena_guard;

}  // namespace

void heap_reset(const Config &cfg)
{
    // Old arenas and records go together, so a pointer from before the reset is afterwards counted
    // as a bad free.
    release_arenas();
    HeapState &s = hs();
    s.live.clear();
    s.attempts = 0;
    s.serial = 0;
    s.fail_at = 0;
    s.fail_beyond = 0;
    s.fail_beyond_set = false;
    s.injected = 0;
    s.bad_frees = 0;
    for (int i = 0; i < RAM_TYPE_NUM; ++i)
        init_arena(i, cfg.heap_size[i]);
}

void *heap_alloc(RAM_TYPE type, size_t size, const char *func, uint32_t line, bool zero)
{
    kernel();
    HeapState &s = hs();
    // Counted before any check, so failure injection numbers every call, even ones refused below.
    uint64_t attempt = ++s.attempts;
    // Example: heap_fail_nth(3) at 10 attempts sets fail_at 13, so call 13 fails once and disarms
    // it; heap_fail_after(2) at 10 lets calls 11 and 12 through and fails every call from 13 on.
    if ((s.fail_at != 0 && attempt == s.fail_at) || (s.fail_beyond_set && attempt > s.fail_beyond)) {
        if (attempt == s.fail_at)
            s.fail_at = 0;
        s.injected++;
        return nullptr;
    }
    int i = static_cast<int>(type);
    if (i < 0 || i >= RAM_TYPE_NUM)
        return nullptr;
    void *p = alloc_in(i, size);
    if (p == nullptr)
        return nullptr;
    // Clears only the asked octets, the only part mark_used opened.
    if (zero)
        std::memset(p, 0, size);
    // A null function name is stored as "?"; serial rises only here, on success.
    s.live[p] = Block{type, size, func ? func : "?", line, ++s.serial};
    return p;
}

void heap_free(void *p)
{
    kernel();
    // Freeing null does nothing and is not counted as a bad free.
    if (p == nullptr)
        return;
    HeapState &s = hs();
    auto it = s.live.find(p);
    int i = heap_of(p);
    // A pointer not in the live map, including one already freed, is counted and reported, and the
    // heap is left untouched.
    if (it == s.live.end() || i < 0) {
        s.bad_frees++;
        std::fprintf(stderr, "host_rtos: os_mem_free(%p): not a live heap block\n", p);
        return;
    }
    s.live.erase(it);
    free_in(i, p);
}

}  // namespace detail

using namespace detail;

std::vector<Block> heap_live_blocks()
{
    kernel();
    std::vector<Block> v;
    for (auto &kv : hs().live)
        v.push_back(kv.second);
    // Serial order is allocation order, because the map itself is ordered by address.
    std::sort(v.begin(), v.end(), [](const Block &a, const Block &b) { return a.serial < b.serial; });
    return v;
}

size_t heap_live_count(int heap)
{
    kernel();
    size_t n = 0;
    for (auto &kv : hs().live)
        n += (heap < 0 || kv.second.heap == heap) ? 1 : 0;
    return n;
}

size_t heap_live_bytes(int heap)
{
    kernel();
    size_t n = 0;
    for (auto &kv : hs().live)
        n += (heap < 0 || kv.second.heap == heap) ? kv.second.size : 0;
    return n;
}

uint64_t heap_alloc_count()
{
    kernel();
    return hs().attempts;
}

// Returns an empty string when nothing is live; otherwise groups blocks by heap, function and
// line, listed in that key order.
std::string heap_leak_report()
{
    kernel();
    if (hs().live.empty())
        return std::string();
    struct Sum {
        size_t count = 0;
        size_t bytes = 0;
        uint64_t first = 0;
    };
    std::map<std::tuple<int, std::string, uint32_t>, Sum> by_caller;
    size_t total = 0;
    for (auto &kv : hs().live) {
        const Block &b = kv.second;
        Sum &s = by_caller[std::make_tuple(static_cast<int>(b.heap), b.func, b.line)];
        // The count check makes a group's first block set first, which then keeps the smallest
        // serial.
        if (s.count == 0 || b.serial < s.first)
            s.first = b.serial;
        s.count++;
        s.bytes += b.size;
        total += b.size;
    }
    std::ostringstream out;
    out << "heap: " << hs().live.size() << " live block(s), " << total << " octet(s)\n";
    for (auto &kv : by_caller) {
        out << "  " << heap_name(std::get<0>(kv.first)) << " " << std::get<1>(kv.first) << ":"
            << std::get<2>(kv.first) << ": " << kv.second.count << " block(s), " << kv.second.bytes
            << " octet(s), first allocation #" << kv.second.first << "\n";
    }
    return out.str();
}

void heap_fail_nth(uint64_t n)
{
    kernel();
    // Counts from the current attempt number, so n 1 fails the very next call; 0 disarms.
    hs().fail_at = n == 0 ? 0 : hs().attempts + n;
}

void heap_fail_after(uint64_t n)
{
    kernel();
    // With n 0 every later call fails until heap_fail_clear.
    hs().fail_beyond = hs().attempts + n;
    hs().fail_beyond_set = true;
}

void heap_fail_clear()
{
    kernel();
    hs().fail_at = 0;
    // fail_beyond keeps its value but is ignored until heap_fail_after arms it again.
    hs().fail_beyond_set = false;
}

uint64_t heap_injected_failures()
{
    kernel();
    return hs().injected;
}

uint64_t heap_bad_frees()
{
    kernel();
    return hs().bad_frees;
}

}  // namespace host_rtos

using namespace host_rtos;
using namespace host_rtos::detail;

extern "C" {

void *os_mem_alloc_intern(RAM_TYPE ram_type, size_t size, const char *p_func, uint32_t file_line)
{
    return heap_alloc(ram_type, size, p_func, file_line, false);
}

void *os_mem_zalloc_intern(RAM_TYPE ram_type, size_t size, const char *p_func, uint32_t file_line)
{
    return heap_alloc(ram_type, size, p_func, file_line, true);
}

void os_mem_free(void *p_block)
{
    heap_free(p_block);
}

size_t os_mem_peek(RAM_TYPE ram_type)
{
    kernel();
    int i = static_cast<int>(ram_type);
    // Free octets include block headers and padding; an out-of-range type reads 0.
    return (i >= 0 && i < RAM_TYPE_NUM) ? xFreeBytesRemaining[i] : 0;
}

}  // extern "C"
