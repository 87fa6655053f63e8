/*
 * Flash controller (SPIC) register model for user-mode transfers, over the NOR flash
 * model.
 *
 * While the controller is disabled (SSIENR 0) writes to the data register queue octets
 * in the 64-octet transmit FIFO (an 8-, 16- or 32-bit write queues 1, 2 or 4 octets, low
 * octet first). Enabling it runs one transfer: the queued octets are sent; in receive
 * mode (CTRLR0 bits 9-8 = 3) the dummy cycles of AUTO_LENGTH bits 11-0 follow and then
 * CTRLR1 octets are received into the receive FIFO, which data-register reads drain
 * (status bit 3 set while it holds octets). Disabling empties both FIFOs. The transfer
 * finishes at once (status bit 0 never reads busy).
 */
#ifndef SPIC_MODEL_H
#define SPIC_MODEL_H

#include <cstdint>
#include <vector>

namespace spic_model {

constexpr uint32_t kBase = 0x40080000u;

struct Transfer {
    bool receive;
    std::vector<uint8_t> sent;
    uint32_t received; /* octets asked for */
    uint32_t dummy_cycles;
};

/* Maps the registers (again after sim_bus::reset()) and clears them. */
void reset();

const std::vector<Transfer> &transfers();
void clear_transfers();
/* Octets lost to a full FIFO since reset. */
uint32_t overflows();
uint32_t reg(uint32_t offset);
void set_reg(uint32_t offset, uint32_t value);

}  // namespace spic_model

#endif
