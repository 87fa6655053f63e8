#include "cpu_nvic.h"

#include <cstdio>
#include <map>

#include "host_rtos.h"

namespace cpu_nvic {
namespace {

struct Irq {
    Handler handler = nullptr;
    Line line;
    uint8_t priority = 0;
    bool enabled = false;
    uint32_t handled = 0;
};

struct Core {
    uint32_t basepri = 0;
    bool disabled = false;
    uint32_t mask_changes = 0;
    bool in_handler = false;
    bool delivering = false;
    std::map<int, Irq> irqs;
};

Core &core()
{
    static Core c;
    return c;
}

bool masked(const Irq &irq)
{
    const Core &c = core();
    if (c.disabled || c.in_handler || host_rtos::critical_depth() > 0)
        return true;
    return c.basepri != 0 && static_cast<uint32_t>(irq.priority) * 32u >= c.basepri;
}

}  // namespace

void reset_masks()
{
    core().basepri = 0;
    core().disabled = false;
}

void reset()
{
    core() = Core{};
}

uint32_t basepri()
{
    return core().basepri;
}

bool irq_disabled()
{
    return core().disabled;
}

uint32_t mask_changes()
{
    return core().mask_changes;
}

void set_vector(int irq, Handler handler)
{
    core().irqs[irq].handler = handler;
}

void set_line(int irq, Line line)
{
    core().irqs[irq].line = std::move(line);
}

void configure(int irq, uint8_t priority, bool enable)
{
    Irq &i = core().irqs[irq];
    i.priority = priority;
    i.enabled = enable;
    deliver();
}

bool enabled(int irq)
{
    return core().irqs[irq].enabled;
}

uint8_t priority(int irq)
{
    return core().irqs[irq].priority;
}

bool deliver()
{
    Core &c = core();
    if (c.delivering || c.in_handler)
        return true;
    c.delivering = true;
    bool held = false;
    for (unsigned rounds = 0;; ++rounds) {
        Irq *best = nullptr;
        held = false;
        for (auto &entry : c.irqs) {
            Irq &i = entry.second;
            if (!i.enabled || !i.handler || !i.line || !i.line())
                continue;
            if (masked(i)) {
                held = true;
                continue;
            }
            if (!best || i.priority < best->priority)
                best = &i;
        }
        if (!best)
            break;
        if (rounds > 100000) {
            std::fprintf(stderr, "cpu_nvic: a handler does not clear its interrupt\n");
            break;
        }
        c.in_handler = true;
        ++best->handled;
        best->handler();
        c.in_handler = false;
    }
    c.delivering = false;
    return held;
}

bool in_interrupt()
{
    return core().in_handler;
}

uint32_t handled(int irq)
{
    return core().irqs[irq].handled;
}

}  // namespace cpu_nvic

extern "C" {

uint32_t plt_cpu_basepri_get(void)
{
    return cpu_nvic::basepri();
}

void plt_cpu_basepri_set(uint32_t value)
{
    cpu_nvic::core().basepri = value & 0xFFu;
    ++cpu_nvic::core().mask_changes;
    cpu_nvic::deliver();
}

void plt_cpu_irq_disable(void)
{
    cpu_nvic::core().disabled = true;
    ++cpu_nvic::core().mask_changes;
}

void plt_cpu_irq_enable(void)
{
    cpu_nvic::core().disabled = false;
    ++cpu_nvic::core().mask_changes;
    cpu_nvic::deliver();
}
}
