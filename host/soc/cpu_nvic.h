/*
 * The core's interrupt masks (inc/platform/plt_cpu.h) and a small interrupt controller.
 *
 * Peripheral models own level-sensitive interrupt lines: a line is a function telling
 * whether the peripheral asks for service now. deliver() runs the handler of every
 * enabled line that asks, highest urgency (lowest priority value) first, each in
 * interrupt context, until no line asks or only masked ones do. A line is masked while
 * interrupts are disabled, while the base priority is non-zero and not above the line's
 * priority value (priority p is the value p * 32), while the host RTOS is inside a
 * critical section (os_lock), and while a handler runs (no nesting). Lowering a mask
 * delivers what it held back.
 */
#ifndef CPU_NVIC_H
#define CPU_NVIC_H

#include <cstdint>
#include <functional>

#include "platform/plt_cpu.h"

namespace cpu_nvic {

using Handler = void (*)(void);
using Line = std::function<bool()>;

/* Base priority 0 and interrupts enabled. */
void reset_masks();
/* Masks, lines, vectors and counts. */
void reset();

uint32_t basepri();
bool irq_disabled();
/* Changes of either mask since reset. */
uint32_t mask_changes();

void set_vector(int irq, Handler handler);
void set_line(int irq, Line line);
/* NVIC_Init: priority (0 to 7) and enable. */
void configure(int irq, uint8_t priority, bool enable);
bool enabled(int irq);
uint8_t priority(int irq);

/* Runs the handlers that may run now; true when a line still asks (held back by a
 * mask). */
bool deliver();

bool in_interrupt();
uint32_t handled(int irq); /* handler runs since reset */

}  // namespace cpu_nvic

#endif
