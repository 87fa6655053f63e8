/*
 * Simulated address space of the host build. Device code reaches it through
 * inc/platform/plt_reg.h; host models and tests use this header.
 *
 * Unmapped addresses behave as plain little-endian RAM that reads zero until written.
 * A model can claim an address range with handlers (a register with side effects, a
 * counter derived from the virtual clock, a read-only eFuse copy). Every access can be
 * recorded so tests can check exact register sequences.
 */
#ifndef SIM_BUS_H
#define SIM_BUS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim_bus {

struct Access {
    bool write;
    uint32_t addr;
    unsigned width; /* 1, 2 or 4 octets */
    uint32_t value;
};

using ReadFn = std::function<uint32_t(uint32_t addr, unsigned width)>;
using WriteFn = std::function<void(uint32_t addr, unsigned width, uint32_t value)>;

/* Forgets all memory, mappings and the access record. */
void reset();

/* Claims [base, base + size): reads and writes in it go to the handlers instead of RAM.
 * A null handler falls back to RAM for that direction. Later mappings take precedence. */
void map(uint32_t base, uint32_t size, ReadFn read, WriteFn write);

/* Plain RAM access that bypasses mappings and the record (for models and fixtures). */
void poke(uint32_t addr, const void *data, size_t len);
void peek(uint32_t addr, void *data, size_t len);

/* Access record. */
void record(bool on);
const std::vector<Access> &accesses();
void clear_accesses();

}  // namespace sim_bus

#endif
