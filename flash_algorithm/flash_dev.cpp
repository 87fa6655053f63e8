/*
 * Device descriptor of the "ZM740x LOG TRACE" pseudo device: a 16 MiB window at
 * 0x08000000 that the debugger may program like a serial flash, while nothing written
 * to it ever reaches the chip. Used to let a debug session load an image region (such
 * as the log trace strings) that exists only on the host side.
 */
#include <stddef.h>

#include "flash_os.h"

static_assert(offsetof(struct FlashDevice, DevName) == 2, "DevName offset");
static_assert(offsetof(struct FlashDevice, DevType) == 130, "DevType offset");
static_assert(offsetof(struct FlashDevice, DevAdr) == 132, "DevAdr offset");
static_assert(offsetof(struct FlashDevice, szDev) == 136, "szDev offset");
static_assert(offsetof(struct FlashDevice, szPage) == 140, "szPage offset");
static_assert(offsetof(struct FlashDevice, Res) == 144, "Res offset");
static_assert(offsetof(struct FlashDevice, valEmpty) == 148, "valEmpty offset");
static_assert(offsetof(struct FlashDevice, toProg) == 152, "toProg offset");
static_assert(offsetof(struct FlashDevice, toErase) == 156, "toErase offset");
static_assert(offsetof(struct FlashDevice, sectors) == 160, "sectors offset");
static_assert(sizeof(struct FlashDevice) == 4256, "descriptor size");

extern "C" __attribute__((section("DevDscr"), used)) const struct FlashDevice FlashDevice = {
    FLASH_DRV_VERS,
    "ZM740x LOG TRACE",
    EXTSPI,
    0x08000000u, /* DevAdr */
    0x01000000u, /* szDev: 16 MiB */
    0x2000u,     /* szPage: 8 KiB */
    0u,          /* Res */
    0x00u,       /* valEmpty */
    100u,        /* toProg, ms per page */
    3000u,       /* toErase, ms per sector */
    {
        {0x40000u, 0x0u}, /* 256 KiB sectors from offset 0 */
        {SECTOR_END},
    },
};
