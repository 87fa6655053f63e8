/* Host RTOS core: virtual clock, event loop, tasks, timers, critical sections. */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "os/os_sched.h"
#include "os/os_sync.h"
#include "os/os_timer.h"
#include "platform/wdg.h"
#include "platform/plt_reg.h"
#include "platform_os.h"
#include "rtos_internal.h"
#include "sim_bus.h"

extern "C" {
TaskHandleList_t *pTaskHandleList = nullptr;
BOOL_PATCH_FUNC patch_vTaskSwitchContext = nullptr;
BOOL_PATCH_FUNC patch_osif_os_timer_create = nullptr;
}

namespace host_rtos {
namespace detail {
namespace {

/* Software timer counters, readable at OS_TIMER_COUNTER_ADDR. */
os_timer_counter_t timer_counter{};

constexpr uint32_t kUsCounterAddr = VENDOR_BASE_ADDRESS + PLT_TIME_US_COUNTER_OFFSET;
constexpr uint32_t kExcReturnNoFp = 0xFFFFFFFDu;
constexpr uint32_t kExcReturnFp = 0xFFFFFFEDu;

bool initialised = false;
bool registers_probed = false;

Kernel &raw_kernel()
{
    static Kernel k;
    return k;
}

Task *create_task(const char *name, TaskFn fn, void *param, uint32_t priority)
{
    Kernel &k = raw_kernel();
    int slot = -1;
    for (int i = 0; i < OS_TASK_LIST_SIZE; ++i) {
        if (k.task_list.xTaskHandle[i] == nullptr) {
            slot = i;
            break;
        }
    }
    if (slot < 0)
        return nullptr;
    auto t = std::make_unique<Task>();
    std::memset(&t->tcb, 0, sizeof(t->tcb));
    std::snprintf(t->tcb.pcTaskName, sizeof(t->tcb.pcTaskName), "%s", name ? name : "");
    t->name = name ? name : "";
    t->fn = fn;
    t->param = param;
    t->priority = priority;
    t->tcb.pxTopOfStack = t->stack;
    Task *raw = t.get();
    k.tasks.push_back(std::move(t));
    k.task_list.xTaskHandle[slot] = &raw->tcb;
    k.task_list.xTaskCount++;
    task_set_saved_frame(&raw->tcb, false, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn)));
    return raw;
}

void arm(Timer *t, Time at)
{
    Kernel &k = kernel();
    if (t->active)
        k.due.erase(t->key);
    t->key = DueKey{at, ++k.seq};
    t->active = true;
    k.due.emplace(t->key, Due{t, 0});
}

void disarm(Timer *t)
{
    if (t->active) {
        kernel().due.erase(t->key);
        t->active = false;
    }
}

Timer *timer_from(void **pp)
{
    if (pp == nullptr || *pp == nullptr)
        return nullptr;
    Timer *t = static_cast<Timer *>(*pp);
    return kernel().timers.count(t) ? t : nullptr;
}

void after_callback()
{
    Kernel &k = kernel();
    if (k.critical != 0) {
        k.unbalanced++;
        std::fprintf(stderr, "host_rtos: a callback returned inside a critical section (depth %u)\n",
                     k.critical);
        k.critical = 0;
    }
}

/* Runs the first due entry; the clock is already at or past its time. */
void fire_first()
{
    Kernel &k = kernel();
    auto it = k.due.begin();
    DueKey key = it->first;
    Due d = it->second;
    k.due.erase(it);
    if (d.timer) {
        Timer *t = d.timer;
        t->active = false;
        if (t->reload)
            arm(t, key.at + ms(t->period_ms));
        switch_to(k.timer_task);
        t->cb(t);
    } else {
        auto ev = k.events.find(d.event);
        if (ev == k.events.end())
            return;
        std::function<void()> fn = std::move(ev->second.second);
        k.events.erase(ev);
        k.current = nullptr;
        fn();
    }
    k.current = nullptr;
    after_callback();
}

Task *pick_ready()
{
    Task *best = nullptr;
    for (auto &t : kernel().tasks) {
        if (!t->ready || t->fn == nullptr)
            continue;
        if (!best || t->priority > best->priority ||
            (t->priority == best->priority && t->ready_seq < best->ready_seq))
            best = t.get();
    }
    return best;
}

void make_ready(Task *t)
{
    if (!t->ready) {
        t->ready = true;
        t->ready_seq = ++kernel().seq;
    }
}

void run_task(Task *t)
{
    Kernel &k = kernel();
    t->ready = false;
    uint64_t received_before = t->received;
    switch_to(t);
    t->fn(t->param);
    k.current = nullptr;
    after_callback();
    /* Still alive and made progress: stay ready while its queues hold items. */
    bool alive = false;
    for (auto &p : k.tasks)
        alive = alive || p.get() == t;
    if (!alive || t->received == received_before)
        return;
    for (void *q : t->queues) {
        if (queue_valid(q) && queue_waiting(q) > 0) {
            make_ready(t);
            break;
        }
    }
}

size_t run_ready_internal()
{
    Kernel &k = kernel();
    size_t n = 0;
    for (;;) {
        while (!k.due.empty() && k.due.begin()->first.at <= k.now) {
            fire_first();
            ++n;
        }
        Task *t = pick_ready();
        if (t == nullptr)
            break;
        run_task(t);
        ++n;
    }
    return n;
}

uint32_t counter_word()
{
    return static_cast<uint32_t>(timer_counter.uxTimerCreateCount) |
           (static_cast<uint32_t>(timer_counter.uxTimerDeleteCount) << 16);
}

}  // namespace

Kernel &kernel()
{
    if (!initialised)
        reset();
    return raw_kernel();
}

Task *task_of(TaskHandle_t h)
{
    if (h == nullptr)
        return nullptr;
    for (auto &t : kernel().tasks)
        if (&t->tcb == h)
            return t.get();
    return nullptr;
}

void switch_to(Task *t)
{
    kernel().current = t;
    if (patch_vTaskSwitchContext)
        patch_vTaskSwitchContext();
}

void queue_got_item(void *queue)
{
    for (auto &t : kernel().tasks)
        if (std::find(t->queues.begin(), t->queues.end(), queue) != t->queues.end())
            make_ready(t.get());
}

void queue_item_received(void *queue)
{
    Task *cur = kernel().current;
    if (cur && std::find(cur->queues.begin(), cur->queues.end(), queue) != cur->queues.end())
        cur->received++;
}

void tasks_forget_queue(void *queue)
{
    for (auto &t : kernel().tasks)
        t->queues.erase(std::remove(t->queues.begin(), t->queues.end(), queue), t->queues.end());
}

}  // namespace detail

using namespace detail;

void reset(const Config &cfg)
{
    initialised = true;
    Kernel &k = raw_kernel();
    k.due.clear();
    k.events.clear();
    k.timers.clear();
    k.timer_store.clear();
    k.tasks.clear();
    k.task_list = TaskHandleList_t{};
    k.cfg = cfg;
    k.now = cfg.start;
    k.seq = 0;
    k.next_event = 1;
    k.current = nullptr;
    k.critical = 0;
    k.unbalanced = 0;
    k.resets = 0;
    k.reset_hook = nullptr;
    k.loop_depth = 0;
    timer_counter = os_timer_counter_t{};
    pTaskHandleList = &k.task_list;
    patch_vTaskSwitchContext = nullptr;
    patch_osif_os_timer_create = nullptr;
    objects_reset();
    heap_reset(cfg);
    k.timer_task = create_task("Tmr Svc", nullptr, nullptr, 0xFFFFFFFFu);
    map_registers();
}

const Config &config()
{
    return kernel().cfg;
}

void map_registers()
{
    /* Mapped already (and not forgotten by sim_bus::reset)? A probe read reaches our
     * handler then, and the mappings do not pile up over many resets. (A test that
     * records accesses across a reset sees the probe as one read of the counter.) */
    registers_probed = false;
    (void)plt_reg_read32(kUsCounterAddr);
    if (registers_probed)
        return;
    sim_bus::map(
        kUsCounterAddr, 4,
        [](uint32_t addr, unsigned) {
            registers_probed = true;
            return us_counter() >> (8 * (addr - kUsCounterAddr));
        },
        [](uint32_t, unsigned, uint32_t) {});
    sim_bus::map(
        OS_TIMER_COUNTER_ADDR, 4,
        [](uint32_t addr, unsigned) { return counter_word() >> (8 * (addr - OS_TIMER_COUNTER_ADDR)); },
        [](uint32_t addr, unsigned width, uint32_t value) {
            uint32_t word = counter_word();
            unsigned shift = 8 * (addr - OS_TIMER_COUNTER_ADDR);
            for (unsigned i = 0; i < width && shift + 8 * i < 32; ++i) {
                uint32_t byte_shift = shift + 8 * i;
                word = (word & ~(0xFFu << byte_shift)) | (((value >> (8 * i)) & 0xFFu) << byte_shift);
            }
            timer_counter.uxTimerCreateCount = static_cast<uint16_t>(word);
            timer_counter.uxTimerDeleteCount = static_cast<uint16_t>(word >> 16);
        });
}

Time now()
{
    return kernel().now;
}

void advance(Time d)
{
    kernel().now += d;
}

uint32_t tick_ms()
{
    return static_cast<uint32_t>(now() / ms(1));
}

uint32_t us_counter()
{
    /* 40 MHz: one count every 25 ns. */
    return static_cast<uint32_t>(now() / 25u) & PLT_TIME_US_COUNTER_MASK;
}

EventId schedule_at(Time t, std::function<void()> fn)
{
    Kernel &k = kernel();
    t = std::max(t, k.now);
    EventId id = k.next_event++;
    DueKey key{t, ++k.seq};
    k.events.emplace(id, std::make_pair(key, std::move(fn)));
    k.due.emplace(key, Due{nullptr, id});
    return id;
}

EventId schedule_after(Time delay, std::function<void()> fn)
{
    return schedule_at(now() + delay, std::move(fn));
}

bool cancel(EventId id)
{
    Kernel &k = kernel();
    auto it = k.events.find(id);
    if (it == k.events.end())
        return false;
    k.due.erase(it->second.first);
    k.events.erase(it);
    return true;
}

std::optional<Time> next_due()
{
    Kernel &k = kernel();
    for (auto &t : k.tasks)
        if (t->ready && t->fn)
            return k.now;
    if (k.due.empty())
        return std::nullopt;
    return std::max(k.due.begin()->first.at, k.now);
}

size_t run_ready()
{
    Kernel &k = kernel();
    if (k.loop_depth > 0)
        return 0;
    k.loop_depth++;
    size_t n = run_ready_internal();
    k.loop_depth--;
    return n;
}

size_t run_until(Time t)
{
    Kernel &k = kernel();
    if (k.loop_depth > 0)
        return 0;
    k.loop_depth++;
    size_t n = 0;
    for (;;) {
        n += run_ready_internal();
        if (k.due.empty() || k.due.begin()->first.at > t)
            break;
        k.now = std::max(k.now, k.due.begin()->first.at);
    }
    k.now = std::max(k.now, t);
    k.loop_depth--;
    return n;
}

size_t run_for(Time d)
{
    return run_until(now() + d);
}

bool run_until_idle(Time horizon)
{
    Kernel &k = kernel();
    Time limit = k.now + horizon;
    for (;;) {
        std::optional<Time> next = next_due();
        if (!next)
            return true;
        if (*next > limit)
            return false;
        run_until(*next);
        if (k.loop_depth > 0)
            return false;
    }
}

TaskHandle_t task_create(const char *name, TaskFn fn, void *param, uint32_t priority)
{
    kernel();
    Task *t = create_task(name, fn, param, priority);
    return t ? &t->tcb : nullptr;
}

void task_delete(TaskHandle_t task)
{
    Kernel &k = kernel();
    Task *t = task_of(task);
    if (t == nullptr || t == k.timer_task)
        return;
    for (int i = 0; i < OS_TASK_LIST_SIZE; ++i) {
        if (k.task_list.xTaskHandle[i] == task) {
            k.task_list.xTaskHandle[i] = nullptr;
            k.task_list.xTaskCount--;
        }
    }
    if (k.current == t)
        k.current = nullptr;
    k.tasks.erase(std::remove_if(k.tasks.begin(), k.tasks.end(),
                                 [t](const std::unique_ptr<Task> &p) { return p.get() == t; }),
                  k.tasks.end());
}

void task_bind_queue(TaskHandle_t task, void *queue)
{
    Task *t = task_of(task);
    if (t == nullptr || !queue_valid(queue))
        return;
    if (std::find(t->queues.begin(), t->queues.end(), queue) == t->queues.end())
        t->queues.push_back(queue);
    if (queue_waiting(queue) > 0)
        make_ready(t);
}

void task_notify(TaskHandle_t task)
{
    Task *t = task_of(task);
    if (t)
        make_ready(t);
}

TaskHandle_t current_task()
{
    Task *t = kernel().current;
    return t ? &t->tcb : nullptr;
}

TaskHandle_t timer_task()
{
    return &kernel().timer_task->tcb;
}

void task_set_saved_frame(TaskHandle_t task, bool fp_context, uint32_t lr, uint32_t pc)
{
    Task *t = task_of(task);
    if (t == nullptr)
        return;
    uint32_t *w = t->stack;
    std::memset(t->stack, 0, sizeof(t->stack));
    for (uint32_t r = 4; r <= 11; ++r)
        w[r - 4] = r * 0x01010101u; /* r4..r11 */
    w[8] = fp_context ? kExcReturnFp : kExcReturnNoFp;
    size_t frame = fp_context ? 25 : 9;
    for (uint32_t s = 0; frame == 25 && s < 16; ++s)
        w[9 + s] = 0x5F000000u | (16 + s); /* s16..s31 */
    w[frame + 0] = 0; /* r0 */
    w[frame + 1] = 1;
    w[frame + 2] = 2;
    w[frame + 3] = 3;
    w[frame + 4] = 12;
    w[frame + 5] = lr;
    w[frame + 6] = pc;
    w[frame + 7] = 0x01000000u; /* xPSR, thumb */
    t->tcb.pxTopOfStack = t->stack;
}

size_t timer_count()
{
    return kernel().timers.size();
}

size_t active_timer_count()
{
    size_t n = 0;
    for (Timer *t : kernel().timers)
        n += t->active ? 1 : 0;
    return n;
}

uint32_t critical_depth()
{
    return kernel().critical;
}

uint32_t unbalanced_critical_sections()
{
    return kernel().unbalanced;
}

const std::string &timer_name(void *timer)
{
    static const std::string none;
    Timer *t = static_cast<Timer *>(timer);
    return kernel().timers.count(t) ? t->name : none;
}

uint32_t system_reset_count()
{
    return kernel().resets;
}

void set_system_reset_hook(std::function<void(int mode, int reason)> hook)
{
    kernel().reset_hook = std::move(hook);
}

}  // namespace host_rtos

using namespace host_rtos;
using namespace host_rtos::detail;

extern "C" {

uint64_t host_rtos_now(void)
{
    return now();
}

int host_rtos_next_due(uint64_t *t)
{
    std::optional<Time> n = next_due();
    if (!n)
        return 0;
    *t = *n;
    return 1;
}

size_t host_rtos_run_until(uint64_t t)
{
    return run_until(t);
}

/* ---- timers ---- */

bool os_timer_create(void **pp_handle, const char *p_timer_name, uint32_t timer_id,
                     uint32_t interval_ms, bool reload, void (*p_timer_callback)(void *))
{
    Kernel &k = kernel();
    if (patch_osif_os_timer_create) {
        bool ret = false;
        /* Installed through BOOL_PATCH_FUNC; called with the creation's arguments. The
         * cast goes through void (*)(void), the generic function pointer type. */
        auto hook = reinterpret_cast<OS_TIMER_CREATE_PATCH_FUNC>(
            reinterpret_cast<void (*)(void)>(patch_osif_os_timer_create));
        if (hook(pp_handle, p_timer_name, timer_id, interval_ms, reload, p_timer_callback, &ret))
            return ret;
    }
    if (pp_handle == nullptr || interval_ms == 0 || p_timer_callback == nullptr ||
        k.timers.size() >= k.cfg.max_timers)
        return false;
    auto t = std::make_unique<Timer>();
    t->name = p_timer_name ? p_timer_name : "";
    t->id = timer_id;
    t->period_ms = interval_ms;
    t->reload = reload;
    t->cb = p_timer_callback;
    Timer *raw = t.get();
    k.timer_store.push_back(std::move(t));
    k.timers.insert(raw);
    timer_counter.uxTimerCreateCount++;
    *pp_handle = raw;
    return true;
}

bool os_timer_start(void **pp_handle)
{
    Timer *t = timer_from(pp_handle);
    if (t == nullptr)
        return false;
    arm(t, now() + ms(t->period_ms));
    return true;
}

bool os_timer_restart(void **pp_handle, uint32_t interval_ms)
{
    Timer *t = timer_from(pp_handle);
    if (t == nullptr || interval_ms == 0)
        return false;
    t->period_ms = interval_ms;
    arm(t, now() + ms(interval_ms));
    return true;
}

bool os_timer_stop(void **pp_handle)
{
    Timer *t = timer_from(pp_handle);
    if (t == nullptr)
        return false;
    disarm(t);
    return true;
}

bool os_timer_delete(void **pp_handle)
{
    Kernel &k = kernel();
    Timer *t = timer_from(pp_handle);
    if (t == nullptr)
        return false;
    disarm(t);
    k.timers.erase(t);
    k.timer_store.erase(std::remove_if(k.timer_store.begin(), k.timer_store.end(),
                                       [t](const std::unique_ptr<Timer> &p) { return p.get() == t; }),
                        k.timer_store.end());
    timer_counter.uxTimerDeleteCount++;
    return true;
}

bool os_timer_state_get(void **pp_handle, uint32_t *p_timer_state)
{
    Timer *t = timer_from(pp_handle);
    if (t == nullptr || p_timer_state == nullptr)
        return false;
    *p_timer_state = t->active ? 1 : 0;
    return true;
}

bool os_timer_id_get(void **pp_handle, uint32_t *p_timer_id)
{
    Timer *t = timer_from(pp_handle);
    if (t == nullptr || p_timer_id == nullptr)
        return false;
    *p_timer_id = t->id;
    return true;
}

/* ---- scheduling, time, critical sections ---- */

void os_delay(uint32_t delay_ms)
{
    kernel().now += ms(delay_ms);
}

uint32_t os_sys_time_get(void)
{
    return tick_ms();
}

uint32_t os_lock(void)
{
    return kernel().critical++;
}

void os_unlock(uint32_t flags)
{
    kernel().critical = flags;
}

/* ---- watchdog ---- */

void WDG_SystemReset(T_WDG_MODE wdg_mode, T_SW_RESET_REASON reset_reason)
{
    Kernel &k = kernel();
    k.resets++;
    if (k.reset_hook)
        k.reset_hook(static_cast<int>(wdg_mode), static_cast<int>(reset_reason));
}

}  // extern "C"
