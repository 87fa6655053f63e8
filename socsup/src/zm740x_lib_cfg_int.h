/*
 * Configuration item store: the signed block of items in flash that the chip's boot
 * code applies to its configuration structure. Each item overrides the bits chosen by
 * its mask at an offset of that structure.
 *
 * Area (little-endian): signature (4 octets), config_len (2 octets), then config_len
 * octets of items back to back; an item is offset (2), len (1), len octets of data and
 * len octets of mask. The area starts 1 KB into its 4 KB flash sector and holds at most
 * ZM740X_CONFIG_SIZE octets; octets after the last item are 0xFF.
 *
 * The area pointer is an address in the chip's flash map; it is read through the
 * register access layer.
 */
#ifndef ZM740X_LIB_CFG_INT_H
#define ZM740X_LIB_CFG_INT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define ZM740X_CONFIG_HEADER_SIGNATURE 0x8721d1a5u
#define SIGNATURE_CONFIG               ZM740X_CONFIG_HEADER_SIGNATURE
#define ZM740X_CONFIG_SIZE             3072u  /* area octets, header included */
#define CFG_HEADER_SIZE                0x400u /* sector octets in front of the area */
#define CFG_AREA_HEADER_LEN            6u     /* signature and config_len on flash */
#define CFG_SECTOR_SIZE                0x1000u

typedef struct
{
    uint32_t signature;
    uint16_t config_len;
} T_CFG_HEADER;

typedef struct
{
    uint16_t offset;
    uint8_t len;
} T_CFG_ITEM_HEADER;

typedef struct
{
    T_CFG_ITEM_HEADER header;
    uint8_t *data;
    uint8_t *mask;
} T_CFG_ITEM;

/* True when an item with the same offset, len and mask is in the area; its position
 * from the start of the area is stored to *item_pos (when not NULL). */
bool cfg_find_item(T_CFG_HEADER *p_cfg_hdr, T_CFG_ITEM *p_cfg_item, uint16_t *item_pos);

/* Adds the item, or replaces the data of the same item; true when the area was
 * rewritten. */
bool cfg_add_item(T_CFG_HEADER *p_cfg_hdr, T_CFG_ITEM *p_cfg_item);

/* True when the item is absent afterwards. */
bool cfg_del_item(T_CFG_HEADER *p_cfg_hdr, T_CFG_ITEM *p_cfg_item);

#ifdef __cplusplus
}
#endif

#endif /* ZM740X_LIB_CFG_INT_H */
