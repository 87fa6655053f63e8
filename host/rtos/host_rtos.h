/*
 * Host RTOS: the chip's RTOS services (inc/os) over a virtual clock.
 *
 * Nothing sleeps. Time advances only when the event loop jumps to the next due timer
 * or scheduled event, so hours of device time run in milliseconds and every run is
 * reproducible. One instance per process (or per loaded copy of a node).
 *
 * The event loop, in each step: runs every timer callback and scheduled event that is
 * due, in time order (equal times in the order they were started or scheduled), then
 * the ready tasks (highest priority first, equal priorities in the order they became
 * ready), and when nothing is due or ready jumps the clock to the next due entry.
 *
 * Waits never block: a receive from an empty queue, a take of a held mutex or of an
 * empty semaphore answers false at once, whatever the wait. os_delay advances the
 * clock without running anything else.
 *
 * The heaps are first-fit allocators with coalescing over arenas of a configurable
 * size; they account every live block to its caller (function and line), report
 * leaks, and can be told to fail allocations. Timers come from a fixed pool. Queues,
 * mutexes and semaphores take their control blocks from the data heap, as on the chip.
 */
#ifndef HOST_RTOS_H
#define HOST_RTOS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/os_kernel.h"
#include "os/os_mem.h"

namespace host_rtos {

/* Virtual time in nanoseconds. */
using Time = uint64_t;

constexpr Time ns(uint64_t v) { return v; }
constexpr Time us(uint64_t v) { return v * 1000u; }
constexpr Time ms(uint64_t v) { return v * 1000000u; }
constexpr Time sec(uint64_t v) { return v * 1000000000u; }
constexpr Time hours(uint64_t v) { return v * 3600u * 1000000000u; }

struct Config {
    size_t heap_size[RAM_TYPE_NUM] = {128 * 1024, 32 * 1024};
    uint32_t max_timers = 32;   /* the RTOS's software timer pool */
    Time start = 0;             /* virtual time after reset */
};

/* Forgets every object (timers, queues, tasks, events, heap blocks, patch hooks) and
 * starts again at cfg.start with fresh heaps. Also (re)maps the registers below. */
void reset(const Config &cfg = Config());
const Config &config();

/* Maps the microsecond counter (VENDOR_BASE_ADDRESS + 0x17C) and the timer counters
 * (OS_TIMER_COUNTER_ADDR) into the simulated address space; needed again after
 * sim_bus::reset(). */
void map_registers();

/* ---- clock ---- */
Time now();
uint32_t tick_ms();        /* os_sys_time_get */
uint32_t us_counter();     /* raw 26-bit value of the 40 MHz counter */
/* Moves the clock forward without running anything, as os_delay does, for models of
 * time the CPU spends (a busy wait on a peripheral). */
void advance(Time d);

/* ---- event loop ---- */
using EventId = uint64_t;
/* Runs fn at virtual time t (not before now). */
EventId schedule_at(Time t, std::function<void()> fn);
EventId schedule_after(Time delay, std::function<void()> fn);
bool cancel(EventId id);

/* Time of the next timer or event, if any (tasks ready now count as now). */
std::optional<Time> next_due();
/* Runs what is due now and the ready tasks without moving the clock. Returns the
 * number of callbacks, events and task runs. */
size_t run_ready();
/* Runs everything due up to and including t, then leaves the clock at t. */
size_t run_until(Time t);
size_t run_for(Time d);
/* Runs until nothing is pending or the next entry lies beyond now + horizon; returns
 * true when it went idle. */
bool run_until_idle(Time horizon = hours(24 * 365));

/* ---- tasks ---- */
using TaskFn = void (*)(void *param);
/* Creates a task in the task list (at most OS_TASK_LIST_SIZE, the timer task
 * included); its handler runs whenever the task is ready. NULL when the list is full. */
TaskHandle_t task_create(const char *name, TaskFn fn, void *param, uint32_t priority);
void task_delete(TaskHandle_t task);
/* A send to the queue makes the task ready; after a run that received from one of its
 * queues it stays ready while they hold items. */
void task_bind_queue(TaskHandle_t task, void *queue);
void task_notify(TaskHandle_t task);
/* The task (or the timer task) whose code runs now; NULL outside the event loop. */
TaskHandle_t current_task();
TaskHandle_t timer_task();
/* Writes the task's saved context at pxTopOfStack: r4-r11 and the exception return
 * value (bit 4 clear when fp_context, then 16 floating-point words), then the hardware
 * frame with lr and pc. */
void task_set_saved_frame(TaskHandle_t task, bool fp_context, uint32_t lr, uint32_t pc);

/* ---- objects, for tests and tracing ---- */
size_t timer_count();                   /* timers that exist */
size_t active_timer_count();
uint32_t critical_depth();              /* nesting of os_lock */
uint32_t unbalanced_critical_sections(); /* callbacks that returned inside os_lock */
const std::string &timer_name(void *timer);

/* ---- heaps ---- */
struct Block {
    RAM_TYPE heap;
    size_t size;           /* octets asked for */
    std::string func;
    uint32_t line;
    uint64_t serial;       /* allocation number since reset, from 1 */
};
std::vector<Block> heap_live_blocks();
size_t heap_live_count(int heap = -1);  /* -1: both heaps */
size_t heap_live_bytes(int heap = -1);
/* Allocations attempted since reset (failed ones included). */
uint64_t heap_alloc_count();
/* Empty when nothing is live; otherwise one line per caller with count and octets. */
std::string heap_leak_report();
/* Fails the n-th allocation attempt from now (n >= 1), once. */
void heap_fail_nth(uint64_t n);
/* Lets n more allocation attempts through, then fails every one after them. */
void heap_fail_after(uint64_t n);
void heap_fail_clear();
uint64_t heap_injected_failures();
/* Frees of pointers that are not live blocks (double free, foreign pointer). */
uint64_t heap_bad_frees();

/* ---- system ---- */
/* WDG_SystemReset calls land here: counted, then the hook (if any) runs. */
uint32_t system_reset_count();
void set_system_reset_hook(std::function<void(int mode, int reason)> hook);

}  // namespace host_rtos

/* Entry points for a driver that loads a node as a shared object and owns the
 * overall clock. */
extern "C" {
uint64_t host_rtos_now(void);
/* 1 and *t set when something is pending, else 0. */
int host_rtos_next_due(uint64_t *t);
size_t host_rtos_run_until(uint64_t t);
}

#endif
