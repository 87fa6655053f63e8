/*
 * eFuse entries in the format the boot code maps into the logical map.
 *
 * Entries follow each other from physical position 0; an octet 0xFF where a header is
 * expected ends the used part. An entry patches words (2 octets) of one section of 8
 * logical octets. Short header (section below 16): section << 4 | word map. Long header:
 * (section & 7) << 5 | 0x0F, then (section >> 3) << 4 | word map. A cleared bit i of the
 * word map means that word i follows (low octet first).
 */
#ifndef ZM740X_LIB_EFUSE_INT_H
#define ZM740X_LIB_EFUSE_INT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define EFUSE_HEADER_END       0xFFu
#define EFUSE_LONG_HEADER_MASK 0x1Fu
#define EFUSE_LONG_HEADER_MARK 0x0Fu
#define EFUSE_SHORT_HEADER_MAX 0x80u /* logical positions below use the short header */

/* Counts the entries of the section at logical position offset with word map en_map in
 * the first size physical octets; true when the scan completed. */
bool get_efuse_logic_item_cnt(uint16_t size, uint16_t offset, uint8_t en_map, uint8_t *match_cnt);

/* Appends one entry holding the word of the logical position otp_index, taken from the
 * RAM copy of the logical map, below physical position size; true when written. */
bool write_efuse_bank_data(uint16_t size, uint16_t otp_index);

#ifdef __cplusplus
}
#endif

#endif /* ZM740X_LIB_EFUSE_INT_H */
