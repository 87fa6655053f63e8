/* State shared by the parts of the host RTOS. */
#ifndef HOST_RTOS_INTERNAL_H
#define HOST_RTOS_INTERNAL_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host_rtos.h"

namespace host_rtos {
namespace detail {

/* Key of the due set: time, then the order of arming. */
struct DueKey {
    Time at;
    uint64_t seq;
    bool operator<(const DueKey &o) const { return std::tie(at, seq) < std::tie(o.at, o.seq); }
};

struct Timer {
    std::string name;
    uint32_t id = 0;
    uint32_t period_ms = 0;
    bool reload = false;
    void (*cb)(void *) = nullptr;
    bool active = false;
    DueKey key{};
};

struct Task {
    TCB_t tcb;  /* first: the task handle points here */
    std::string name;
    TaskFn fn = nullptr;
    void *param = nullptr;
    uint32_t priority = 0;
    bool ready = false;
    uint64_t ready_seq = 0;
    uint64_t received = 0;           /* items received from its queues */
    std::vector<void *> queues;
    uint32_t stack[64] = {};         /* holds the saved context */
};

/* Due entries: a timer or a scheduled event. */
struct Due {
    Timer *timer = nullptr;
    EventId event = 0;
};

struct Kernel {
    Config cfg;
    Time now = 0;
    uint64_t seq = 0;
    std::map<DueKey, Due> due;
    std::unordered_map<EventId, std::pair<DueKey, std::function<void()>>> events;
    EventId next_event = 1;

    std::unordered_set<Timer *> timers;
    std::vector<std::unique_ptr<Timer>> timer_store;

    std::vector<std::unique_ptr<Task>> tasks;
    TaskHandleList_t task_list{};
    Task *timer_task = nullptr;
    Task *current = nullptr;

    uint32_t critical = 0;
    uint32_t unbalanced = 0;

    uint32_t resets = 0;
    std::function<void(int, int)> reset_hook;

    int loop_depth = 0;
};

Kernel &kernel();
Task *task_of(TaskHandle_t h);
/* Makes t the running context, then calls the task-switch hook. */
void switch_to(Task *t);
/* A queue bound to tasks got an item. */
void queue_got_item(void *queue);
/* Items received from a queue by the running task. */
void queue_item_received(void *queue);
/* A deleted queue leaves the tasks bound to it. */
void tasks_forget_queue(void *queue);

/* Heap and queue parts. */
void heap_reset(const Config &cfg);
void objects_reset();
void *heap_alloc(RAM_TYPE type, size_t size, const char *func, uint32_t line, bool zero);
void heap_free(void *p);
size_t queue_waiting(void *queue);
bool queue_valid(void *queue);

}  // namespace detail
}  // namespace host_rtos

#endif
