/*
 * Flash programming algorithm interface of the Keil MDK debugger: the device
 * descriptor the debugger reads from the algorithm image (section "DevDscr") and the
 * entry points it calls after loading the image into target RAM.
 *
 * The descriptor layout is fixed by the debugger (little-endian, 4256 octets):
 *   0 Vers, 2 DevName[128], 130 DevType, 132 DevAdr, 136 szDev, 140 szPage, 144 Res,
 *   148 valEmpty (+3 padding), 152 toProg, 156 toErase, 160 sectors[SECTOR_NUM].
 */
#ifndef FLASH_OS_H
#define FLASH_OS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define VERS           1               /* interface version of this algorithm */
#define FLASH_DRV_VERS (0x0100 + VERS) /* value of FlashDevice.Vers */

#define SECTOR_NUM 512   /* entries of the sector table */
#define PAGE_MAX   65536 /* largest programming page the debugger may pass */

/* Device types (FlashDevice.DevType). */
#define UNKNOWN  0
#define ONCHIP   1
#define EXT8BIT  2
#define EXT16BIT 3
#define EXT32BIT 4
#define EXTSPI   5

/* End marker of the sector table: {szSector, AddrSector}. */
#define SECTOR_END 0xFFFFFFFFu, 0xFFFFFFFFu

/* A run of equal sectors: sectors of szSector bytes from offset AddrSector (relative to
 * DevAdr) up to the next entry's offset or the device end. */
struct FlashSectors
{
    uint32_t szSector;
    uint32_t AddrSector;
};

struct FlashDevice
{
    uint16_t Vers;     /* FLASH_DRV_VERS */
    char DevName[128]; /* device name, zero-filled */
    uint16_t DevType;  /* one of the device types above */
    uint32_t DevAdr;   /* start address of the device */
    uint32_t szDev;    /* size of the device in bytes */
    uint32_t szPage;   /* programming page size in bytes */
    uint32_t Res;      /* reserved, 0 */
    uint8_t valEmpty;  /* value of an erased byte */
    uint32_t toProg;   /* time-out of programming one page, ms */
    uint32_t toErase;  /* time-out of erasing one sector, ms */
    struct FlashSectors sectors[SECTOR_NUM];
};

/* The device descriptor of this algorithm. */
extern const struct FlashDevice FlashDevice;

/* Entry points. All return 0 for success except Verify, which returns the address one
 * past the last byte that matched (adr + sz when all did). fnc of Init and UnInit:
 * 1 erase, 2 program, 3 verify. */
int Init(uint32_t adr, uint32_t clk, uint32_t fnc);
int UnInit(uint32_t fnc);
int EraseChip(void);
int EraseSector(uint32_t adr);
int ProgramPage(uint32_t adr, uint32_t sz, unsigned char *buf);
int BlankCheck(uint32_t adr, uint32_t sz, uint8_t pat);
uint32_t Verify(uint32_t adr, uint32_t sz, unsigned char *buf);

#ifdef __cplusplus
}
#endif

#endif /* FLASH_OS_H */
