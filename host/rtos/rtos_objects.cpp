/*
 * Host RTOS queue objects: message queues, mutexes and counting semaphores. Each
 * object's control block and item storage is one block of the data heap; the handle
 * points at the control block, whose waiting count sits where the chip's RTOS keeps
 * it (OS_QUEUE_MESSAGES_WAITING_OFFSET).
 */
#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "os/os_msg.h"
#include "os/os_sync.h"
#include "rtos_internal.h"

namespace host_rtos {
namespace detail {
namespace {

// Implements message queues, mutexes and counting semaphores as one zeroed data-heap block each, a
// QueueHeader followed for queues by a ring of uxLength items of uxItemSize octets. A side map
// from handle to ObjectInfo holds each live object's kind and a mutex's holder; header() accepts a
// handle only when that map has it with the asked kind, so unknown or mistyped handles are refused
// before memory is read. create() allocates and registers, destroy() unregisters, detaches tasks
// and frees. No call here waits: a full, empty or held object makes the call return false at once.
enum class Kind : uint32_t { queue = 1, mutex = 2, semaphore = 3 };

struct QueueHeader {
    // Padding that puts the waiting count at the RTOS's offset, which the static_assert below
    // checks.
    uint8_t reserved[OS_QUEUE_MESSAGES_WAITING_OFFSET];
    volatile uint32_t uxMessagesWaiting; /* items, or the count of a semaphore */
    uint32_t uxLength;                   /* capacity, or the maximum count */
    uint32_t uxItemSize;
    uint32_t head;                       /* index of the oldest item */
    Kind kind;
};
static_assert(offsetof(QueueHeader, uxMessagesWaiting) == OS_QUEUE_MESSAGES_WAITING_OFFSET,
              "waiting count at the RTOS's offset");

// Rounds the header size up to 16, so a 36-octet header puts items at 48.
constexpr size_t kItemsOffset = (sizeof(QueueHeader) + 15) & ~static_cast<size_t>(15);

struct ObjectInfo {
    Kind kind;
    // holder and held are used only by mutexes and start empty for every object.
    Task *holder = nullptr; /* mutex */
    bool held = false;
};

std::map<void *, ObjectInfo> &objects()
{
    static std::map<void *, ObjectInfo> o;
    return o;
}

QueueHeader *header(void *h, Kind kind)
{
    auto it = objects().find(h);
    if (it == objects().end() || it->second.kind != kind)
        return nullptr;
    // The handle is the header itself; the map only vouches for it.
    return static_cast<QueueHeader *>(h);
}

uint8_t *item(QueueHeader *q, uint32_t index)
{
    // The index wraps by length, so head plus waiting may pass it: with length 4, head 3 and 2
    // waiting, the next slot is 5 % 4 = 1.
    return reinterpret_cast<uint8_t *>(q) + kItemsOffset +
           static_cast<size_t>(index % q->uxLength) * q->uxItemSize;
}

void *create(Kind kind, uint32_t length, uint32_t item_size, const char *func, uint32_t line)
{
    // The division check refuses a length times item size that overflows; an item size of 0 gives
    // a header-only block.
    size_t storage = static_cast<size_t>(length) * item_size;
    if (item_size != 0 && storage / item_size != length)
        return nullptr;
    // The zeroed allocation starts every header field not set below at 0, with head at 0 and the
    // object empty.
    void *p = heap_alloc(RAM_TYPE_DATA_ON, kItemsOffset + storage, func, line, true);
    if (p == nullptr)
        return nullptr;
    QueueHeader *q = new (p) QueueHeader{};
    q->uxLength = length;
    q->uxItemSize = item_size;
    q->kind = kind;
    objects()[p] = ObjectInfo{kind};
    return p;
}

bool destroy(void *h, Kind kind)
{
    if (header(h, kind) == nullptr)
        return false;
    // Unregistered before the memory goes back, so the handle is refused by every later call.
    objects().erase(h);
    tasks_forget_queue(h);
    heap_free(h);
    return true;
}

}  // namespace

void objects_reset()
{
    /* The heap that held them is discarded with the objects. */
    objects().clear();
}

size_t queue_waiting(void *queue)
{
    QueueHeader *q = header(queue, Kind::queue);
    // Reads 0 for anything that is not a live queue.
    return q ? q->uxMessagesWaiting : 0;
}

bool queue_valid(void *queue)
{
    return header(queue, Kind::queue) != nullptr;
}

}  // namespace detail
}  // namespace host_rtos

using namespace host_rtos::detail;

extern "C" {

bool os_msg_queue_create_intern(void **pp_handle, uint32_t msg_num, uint32_t msg_size,
                                const char *p_func, uint32_t file_line)
{
    // Zero counts or sizes are refused, and the handle is written only on success.
    if (pp_handle == nullptr || msg_num == 0 || msg_size == 0)
        return false;
    void *h = create(Kind::queue, msg_num, msg_size, p_func, file_line);
    if (h == nullptr)
        return false;
    *pp_handle = h;
    return true;
}

bool os_msg_queue_delete_intern(void *p_handle, const char *, uint32_t)
{
    return destroy(p_handle, Kind::queue);
}

bool os_msg_queue_peek_intern(void *p_handle, uint32_t *p_msg_num, const char *, uint32_t)
{
    QueueHeader *q = header(p_handle, Kind::queue);
    if (q == nullptr || p_msg_num == nullptr)
        return false;
    *p_msg_num = q->uxMessagesWaiting;
    return true;
}

bool os_msg_send_intern(void *p_handle, void *p_msg, uint32_t, const char *, uint32_t)
{
    QueueHeader *q = header(p_handle, Kind::queue);
    if (q == nullptr || p_msg == nullptr || q->uxMessagesWaiting >= q->uxLength)
        return false;
    // Appends at the slot after the newest item; the timeout argument is ignored, so a full queue
    // fails at once.
    std::memcpy(item(q, q->head + q->uxMessagesWaiting), p_msg, q->uxItemSize);
    q->uxMessagesWaiting = q->uxMessagesWaiting + 1;
    queue_got_item(p_handle);
    return true;
}

bool os_msg_recv_intern(void *p_handle, void *p_msg, uint32_t, const char *, uint32_t)
{
    QueueHeader *q = header(p_handle, Kind::queue);
    if (q == nullptr || p_msg == nullptr || q->uxMessagesWaiting == 0)
        return false;
    std::memcpy(p_msg, item(q, q->head), q->uxItemSize);
    // Takes the oldest item at head, then moves head on with wrap-around.
    q->head = (q->head + 1) % q->uxLength;
    q->uxMessagesWaiting = q->uxMessagesWaiting - 1;
    queue_item_received(p_handle);
    return true;
}

bool os_mutex_create(void **pp_handle)
{
    if (pp_handle == nullptr)
        return false;
    // A mutex has one slot of size 0, so only the header is allocated; its count of 1 mirrors the
    // free state.
    void *h = create(Kind::mutex, 1, 0, "os_mutex_create", 0);
    if (h == nullptr)
        return false;
    static_cast<QueueHeader *>(h)->uxMessagesWaiting = 1; /* free */
    *pp_handle = h;
    return true;
}

bool os_mutex_delete(void *p_handle)
{
    return destroy(p_handle, Kind::mutex);
}

bool os_mutex_take(void *p_handle, uint32_t)
{
    QueueHeader *q = header(p_handle, Kind::mutex);
    if (q == nullptr)
        return false;
    ObjectInfo &info = objects()[p_handle];
    // Not recursive: a second take fails even for the holder.
    if (info.held)
        return false;
    info.held = true;
    info.holder = kernel().current;
    q->uxMessagesWaiting = 0;
    return true;
}

bool os_mutex_give(void *p_handle)
{
    QueueHeader *q = header(p_handle, Kind::mutex);
    if (q == nullptr)
        return false;
    ObjectInfo &info = objects()[p_handle];
    // Only the task that took the mutex may give it back.
    if (!info.held || info.holder != kernel().current)
        return false;
    info.held = false;
    info.holder = nullptr;
    q->uxMessagesWaiting = 1;
    return true;
}

bool os_sem_create(void **pp_handle, uint32_t init_count, uint32_t max_count)
{
    if (pp_handle == nullptr || max_count == 0 || init_count > max_count)
        return false;
    // uxLength holds the maximum count, which os_sem_give checks against.
    void *h = create(Kind::semaphore, max_count, 0, "os_sem_create", 0);
    if (h == nullptr)
        return false;
    static_cast<QueueHeader *>(h)->uxMessagesWaiting = init_count;
    *pp_handle = h;
    return true;
}

bool os_sem_delete(void *p_handle)
{
    return destroy(p_handle, Kind::semaphore);
}

bool os_sem_take(void *p_handle, uint32_t)
{
    QueueHeader *q = header(p_handle, Kind::semaphore);
    // Fails at once when the count is 0 rather than waiting.
    if (q == nullptr || q->uxMessagesWaiting == 0)
        return false;
    q->uxMessagesWaiting = q->uxMessagesWaiting - 1;
    return true;
}

bool os_sem_give(void *p_handle)
{
    QueueHeader *q = header(p_handle, Kind::semaphore);
    // Giving at the maximum count fails and leaves the count unchanged.
    if (q == nullptr || q->uxMessagesWaiting >= q->uxLength)
        return false;
    q->uxMessagesWaiting = q->uxMessagesWaiting + 1;
    return true;
}

}  // extern "C"
