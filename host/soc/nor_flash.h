/*
 * Serial NOR flash chip model: what the SPI bus sees of a real part.
 *
 *  - JEDEC identification (0x9F) and an SFDP table (0x5A; JEDEC basic flash parameter
 *    table, density from the size).
 *  - Status register 1 with the write-in-progress (bit 0), write-enable-latch (bit 1) and
 *    block-protect bits; status register 2 (0x35). Every program, erase and status write
 *    needs the write enable latch (0x06); an accepted one clears it, a refused one leaves
 *    it set. Operations complete at once (write-in-progress reads 0).
 *  - Block protection from the bottom of the array: level L of N protects the lowest
 *    size >> (N - L) octets (style PowerOfTwo), the lower half for levels 1 to N - 1
 *    (Half), or everything for any non-zero level (AllOrNone); level N protects all.
 *    Programs and erases touching a protected octet are refused as a whole.
 *  - Erase sets octets to 0xFF (4 KB 0x20, 64 KB 0xD8, chip 0xC7/0x60); page program
 *    (0x02) only clears bits (new = old & data) and wraps inside its 256-octet page.
 *  - XTX parts (manufacturer 0x0B): security registers read with 0x48 (address and one
 *    dummy octet), programmed with 0x42, erased with 0x44; register r spans addresses
 *    r * 0x1000 to r * 0x1000 + sec_reg_size - 1. Bit 2 of status register 2 (written
 *    with 0x01 and two octets) locks them all and can never be cleared.
 *  - MXIC parts (0xC2): secured OTP mode entered with 0xB1 and left with 0xC1; in it,
 *    reads (0x03, 0x0B and the memory map) and page programs reach the OTP area, erases
 *    are refused. The security register (0x2B) has bit 0 (factory lock of the first
 *    mxic_factory_len octets) and bit 1 (lock-down, set with 0x2F, never cleared).
 *  - Other makers know neither command set.
 *
 * The main array is mapped into the simulated address space at 0x00800000 and at the
 * uncached alias 0x01800000. With an image file the array is loaded from it at power-on
 * and every change is written through, so contents survive between runs.
 *
 * A power cut can be armed: each programmed octet, each erased block of erase_step
 * octets and each status-register write is one step; when the allowance runs out in the
 * middle of a command the rest of it is not done and the chip answers nothing until
 * power_restore().
 */
#ifndef NOR_FLASH_H
#define NOR_FLASH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nor_flash {

constexpr uint32_t kMapBase = 0x00800000u;
constexpr uint32_t kUncachedAlias = 0x01000000u;

enum class BpStyle
{
    PowerOfTwo,
    Half,
    AllOrNone
};

struct Config {
    uint8_t manu_id = 0x0B;
    uint8_t mem_type = 0x40;
    uint8_t capacity = 0x14;
    uint32_t size = 1u << 20;
    uint8_t bp_levels = 4;
    uint8_t bp_mask = 0x1C; /* status register 1 bits holding the level */
    BpStyle bp_style = BpStyle::PowerOfTwo;
    uint32_t sec_reg_count = 4;
    uint32_t sec_reg_size = 1024;
    uint32_t mxic_otp_size = 1024;
    uint32_t mxic_factory_len = 16;
    std::vector<uint8_t> sfdp; /* empty: built from the size */
    std::string image_path;    /* empty: the array lives in memory only */
    uint32_t erase_step = 256;
};

/* Configurations of the two supported makers and of an unsupported one. */
Config xtx_config();
Config mxic_config();
Config other_config();

/* Powers a new chip up (array from the image file when there is one, else erased) and
 * maps it into the simulated address space (again after sim_bus::reset()). */
void power_on(const Config &config);
const Config &config();
void map_into_bus();

/* One transaction with chip select low: tx octets sent (command first), then rx_len
 * octets read. False when the chip is unpowered (nothing happens). */
bool transact(const uint8_t *tx, size_t tx_len, uint8_t *rx, size_t rx_len);

/* ---- fixtures and observation (no bus traffic, no power check) ---- */
std::vector<uint8_t> read(uint32_t offset, uint32_t len);
void load(uint32_t offset, const std::vector<uint8_t> &data); /* raw, bypasses rules */
uint8_t status1();
uint8_t status2();
void set_status(uint8_t sr1, uint8_t sr2);
uint8_t bp_level();
uint32_t protected_end();                         /* octets [0, end) are protected */
std::vector<uint8_t> sec_reg(uint32_t index);     /* XTX security register */
std::vector<uint8_t> mxic_otp();
uint8_t mxic_security_register();
bool in_otp_mode();
std::vector<uint8_t> sfdp_table();

/* Commands seen since power_on (also those refused), for tests of what touched the chip. */
struct Command {
    uint8_t opcode;
    uint32_t addr;    /* when the command carries one */
    size_t data_len;  /* octets after the address (and dummy) */
    bool accepted;    /* false: refused (protection, lock, no write enable, unpowered) */
};
const std::vector<Command> &commands();
void clear_commands();
uint32_t programs();   /* accepted program commands */
uint32_t erases();     /* accepted erase commands */

/* ---- power ---- */
void cut_power_after(uint64_t steps);
void cancel_power_cut();
bool powered();
uint64_t steps_done(); /* steps since power_on or power_restore */
void power_restore();  /* power back: status volatile bits and OTP mode reset */

}  // namespace nor_flash

#endif
