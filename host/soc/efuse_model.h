/*
 * eFuse model behind the ROM primitives of socsup/src/efuse_device.h.
 *
 * A fuse can only be blown, never restored: an unprogrammed octet reads 0xFF, and
 * programming the value v blows the fuses of v's zero bits, so the octet then reads
 * old & v. Programming needs the programming supply (efuse_write_enable); without it a
 * write is refused.
 *
 * At power-on the boot code maps the entries into the logical map and copies it to RAM
 * at OTP_ADDR (0x00200164): starting from the chip's defaults, every entry from physical
 * position 0 replaces the words its map names (a later entry for the same word wins),
 * up to the first header octet 0xFF. The read-protection register (0x40058F28) is mapped
 * too.
 */
#ifndef EFUSE_MODEL_H
#define EFUSE_MODEL_H

#include <cstdint>
#include <vector>

namespace efuse_model {

constexpr uint32_t kMirrorBase = 0x00200164u;
constexpr uint32_t kProtectReg = 0x40058F28u;

struct Config {
    uint16_t physical_size = 0x200;
    uint16_t logical_size = 0x200;
    std::vector<uint8_t> logical_defaults; /* empty: all 0xFF */
};

/* A new, unprogrammed eFuse, then boot(). */
void reset(const Config &config = Config());
/* Power-on mapping into the RAM copy (again after sim_bus::reset()). */
void boot();

/* Factory programming, bypassing the supply (blows bits like a write). */
void program(uint16_t position, const std::vector<uint8_t> &octets);
uint8_t physical(uint16_t position);
std::vector<uint8_t> physical_all();
/* The logical map the boot code would build now. */
std::vector<uint8_t> logical_map();
/* Octet of the RAM copy. */
uint8_t mirror(uint16_t logical_position);

void set_protect_register(uint32_t value);
bool write_enabled();
/* Calls of efuse_write_enable(true) since reset. */
uint32_t enable_calls();

struct Write {
    uint16_t position;
    uint8_t value;
    bool accepted;
};
const std::vector<Write> &writes();

/* Reads of this physical position fail (-1: none). */
void fail_reads_at(int position);

}  // namespace efuse_model

#endif
