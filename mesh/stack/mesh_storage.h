/*
 * Storage engine of the mesh stack: a log of records in a window of page-erasable flash
 * (NOR: erasing sets every bit of a page, programming only clears bits), reached
 * through mesh_flash_if_t (mesh_stack.h).
 *
 * The window is two banks of equal size. The active bank is the one whose header is
 * intact and whose generation is the newer; records are appended behind the last one.
 * When a write does not fit, the last value of every item is copied into the other
 * bank, its header is programmed last with the next generation, that bank becomes
 * active and the old one is erased (a cut before that leaves two valid banks, and the
 * newer generation wins).
 *
 * Layout (multi-octet fields little-endian):
 *
 *   bank header, 16 octets
 *     0  "KMSH"
 *     4  u16 format version (MESH_STORAGE_VERSION)
 *     6  u16 header size (16)
 *     8  u32 generation
 *    12  u32 CRC-32 of octets 0-11
 *   then records, each 16 octets + payload
 *     0  u8  0xA5
 *     1  u8  item type
 *     2  u16 entry index
 *     4  u16 payload length n
 *     6  u8  flags: bit 0 set when the next record belongs to the same write
 *     7  u8  commit: 0x00 on the last record of a complete write, 0xFF otherwise
 *     8  u32 CRC-32 of octets 0-6
 *    12  payload, n octets
 *  12+n  u32 CRC-32 of octets 0-6 and the payload
 *
 * A write (one or more records) is programmed with its commit octet still erased, then
 * the commit octet of its last record is programmed: only committed writes count. A
 * power cut can only leave an uncommitted write at the end of the log, followed by
 * erased flash; it is left out when read (the state before that write), and the next
 * write first copies what is committed into the other bank. A cut while a bank is being
 * filled leaves that bank without a valid header, so the previous bank stays active.
 * Any other damage (a committed record that fails a check, data after the end of the
 * log, a foreign header or format version) refuses the whole window.
 *
 * CRC-32 is the one of IEEE 802.3 / zlib (reflected polynomial 0xEDB88320, initial and
 * final XOR 0xFFFFFFFF).
 */
#ifndef MESH_STORAGE_H
#define MESH_STORAGE_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_stack.h"

#ifdef __cplusplus
extern "C"
{
#endif

#define MESH_STORAGE_VERSION         2u
#define MESH_STORAGE_HEADER_SIZE     16u
#define MESH_STORAGE_RECORD_OVERHEAD 16u
#define MESH_STORAGE_RECORD_MARK     0xA5u
#define MESH_STORAGE_FLAG_MORE       0x01u

typedef enum
{
    MESH_STORAGE_STATE_DETACHED = 0,    /* no flash attached */
    MESH_STORAGE_STATE_EMPTY = 1,       /* erased window: nothing stored */
    MESH_STORAGE_STATE_OK = 2,          /* every write complete and intact */
    MESH_STORAGE_STATE_TORN = 3,        /* an unfinished last write is left out */
    MESH_STORAGE_STATE_CORRUPT = 4,     /* a check failed: refused */
    MESH_STORAGE_STATE_BAD_VERSION = 5, /* ours, a format version this reader does not know */
    MESH_STORAGE_STATE_NOT_OURS = 6     /* no storage header: refused */
} mesh_storage_state_t;

typedef struct
{
    mesh_storage_state_t state;
    uint8_t bank;         /* active bank */
    uint32_t generation;  /* of the active bank */
    uint32_t good_end;    /* offset in the bank behind the last committed write */
    uint32_t offset;      /* window offset where the damage or the torn write starts */
    uint32_t writes;      /* committed writes in the active bank */
    uint32_t compactions; /* banks filled by copying since attach */
} mesh_storage_info_t;

/* One record of a write. */
typedef struct
{
    uint8_t type;
    uint16_t index;
    const uint8_t *pdata;
    uint16_t len;
} mesh_storage_item_t;

/* A committed record: where its payload is in the window. */
typedef struct
{
    uint8_t type;
    uint16_t index;
    uint16_t len;
    uint32_t offset;
} mesh_storage_record_t;

/* Called for each committed record that holds the last value of its (type, index),
 * in log order; false stops the walk. */
typedef bool (*mesh_storage_visit_pf)(const mesh_storage_record_t *prec, void *ctx);

uint32_t mesh_storage_crc32(const uint8_t *pdata, uint32_t len, uint32_t crc);

/* Attaches the window (NULL detaches) and reads which bank is active and what it
 * holds; false when the geometry is unusable. Nothing is written. */
bool mesh_storage_mount(const mesh_flash_if_t *pflash);
void mesh_storage_info(mesh_storage_info_t *pinfo);
/* true when the stored items can be read (state EMPTY, OK or TORN). */
bool mesh_storage_readable(void);
/* Appends one write of count records; false when nothing was committed (no flash, a
 * flash failure, or the write does not fit even in an emptied bank). */
bool mesh_storage_write(const mesh_storage_item_t *pitems, uint8_t count);
/* Empties the storage in one step: a new bank with no record becomes active. */
bool mesh_storage_clear(void);
/* Walks the last value of every item; returns the number visited. */
uint32_t mesh_storage_walk(mesh_storage_visit_pf pf_visit, void *ctx);
/* Reads the payload of a record (at most max octets); false on a flash failure. */
bool mesh_storage_read(const mesh_storage_record_t *prec, uint8_t *pbuf, uint16_t max);
/* Length of the last value of (type, index) copied to pbuf (at most max octets), or
 * -1 when it is not stored. */
int32_t mesh_storage_find(uint8_t type, uint16_t index, uint8_t *pbuf, uint16_t max);

#ifdef __cplusplus
}
#endif

#endif /* MESH_STORAGE_H */
