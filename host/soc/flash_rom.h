/*
 * Host substitute of the chip's ROM flash driver (socsup/src/flash_device.h) over the
 * NOR flash model, and of the flash controller registers the library drives itself.
 *
 * The driver speaks the flash's own commands: reads with 0x03 (0x0B for split reads),
 * page programs (at most one 256-octet page each) and erases after a write enable, each
 * checked by reading the octets back: a program or an erase the flash refused (block
 * protection, a lock: the write enable latch stays set) or left undone (a power cut)
 * makes the operation false. Its lock
 * takes the flash semaphore when there is one, refuses to nest, and masks interrupts
 * like the chip's. flash_load_query_info fills the query table from the identification
 * of the part the model plays.
 */
#ifndef FLASH_ROM_H
#define FLASH_ROM_H

#include <cstdint>

#include "nor_flash.h"

namespace flash_rom {

/* Powers the flash model up with `config`, maps it and the controller registers, resets
 * the driver's globals (no semaphore, no hooks, lock free) and loads the query table.
 * Also resets the core's interrupt masks. */
void reset(const nor_flash::Config &config);

/* Driver knowledge reported by flash_get_flash_exist (FLASH_EXIST_QUERY_INFO after
 * reset). */
void set_exist_level(uint8_t level);

/* Calls of flash_load_query_info since reset. */
uint32_t query_reloads();

/* Driver locks taken (and refused) since reset. */
uint32_t locks_taken();
uint32_t locks_refused();

}  // namespace flash_rom

#endif
