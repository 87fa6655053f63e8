/*
 * UART0 model (registers at 0x40012000, interrupt 12) behind the peripheral drivers of
 * inc/platform/zm740x_peripheral.h, with the clock, pin-multiplexing and pad state those
 * drivers set.
 *
 * Registers: divisor (DLL/DLH while LCR bit 7 is set), interrupt enables, interrupt
 * identification / FIFO control, line control and status, over-sampling ratio (STSR bits
 * 7-4) and adjustment (SPR bits 26-16), and the data register (offset 0x24). The baud rate
 * is 40 MHz / (div * (ovsr + 5 + ones(ovsr_adj) / 11)); a character (8N1) takes ten bit
 * times of the host RTOS's virtual clock.
 *
 * Receiving: fed octets arrive one character time apart, in the 16-octet receive FIFO;
 * an octet arriving at a full FIFO is lost and raises the overrun flag. Transmitting:
 * octets written to the 16-octet transmit FIFO leave one character time apart and are
 * collected (and handed to a sink, e.g. a pseudo-terminal). A read of the line status
 * while the transmitter is still busy stands for a busy-wait: the virtual clock moves on
 * to the next change (an octet sent or received), so a polling sender makes progress
 * and receives meanwhile, as on the chip.
 *
 * The interrupt line follows the 16550 rules: line status (overrun) first, then
 * received data at the trigger level, then a receive timeout (data below the trigger
 * level and nothing for four character times), then an empty transmitter. Interrupts
 * are delivered through cpu_nvic in interrupt context. Nothing is received unless the
 * clock is on, the receive pin is routed to UART0_RX and its pad is in pin-mux mode
 * and powered; octets sent meanwhile are counted as lost.
 */
#ifndef UART_MODEL_H
#define UART_MODEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace uart_model {

constexpr uint32_t kBase = 0x40012000u;
constexpr int kIrq = 12;
constexpr size_t kFifoDepth = 16;

/* Power-on state: registers, FIFOs, clocks, pins and pads; maps the registers and the
 * interrupt line; the vector is the firmware's UART0_Handler when it is linked. Needs
 * the host RTOS (its clock and event loop) to be reset first. */
void reset();

/* Octets on the receive wire, arriving one character time apart after what is already
 * on its way. */
void feed(const uint8_t *data, size_t len);
void feed(const std::string &text);

/* Octets that have left the transmitter so far, taken (and forgotten) by the caller. */
std::vector<uint8_t> take_output();
/* Every octet leaving the transmitter also goes to the sink. */
void set_tx_sink(std::function<void(uint8_t)> sink);

/* Runs the host RTOS until every fed octet arrived and the transmitter is empty. */
void drain();

double baud();
uint64_t char_time_ns();
bool receiving(); /* clock, pin and pad set up for receiving */
bool clock_on();

uint32_t lost();            /* octets lost: overrun or not receiving */
uint32_t overruns();
size_t rx_level();
size_t max_rx_level();      /* deepest the receive FIFO has been since reset */
/* Raw register values, without side effects: divisor (offsets 0 and 4), FIFO control
 * (8), line control, SPR, STSR; and the interrupt enables. */
uint32_t reg(uint32_t offset);
uint32_t interrupt_enables();

/* Pin and pad state set by the drivers. */
struct Pad {
    int mode = -1; /* -1: never configured */
    int power = 0;
    int pull = 0;
    int output_enable = 0;
    int output = 0;
};
int pin_function(uint8_t pin); /* -1: none */
Pad pad(uint8_t pin);

/* For the host drivers: the UART's clock (off holds it in reset), pins and pads. */
void set_clock(bool on);
void set_pin(uint8_t pin, int func);
void set_pad(uint8_t pin, const Pad &pad);

}  // namespace uart_model

#endif
