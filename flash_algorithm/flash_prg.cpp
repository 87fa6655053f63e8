/*
 * Entry points of the flash algorithm. The pseudo device has no storage: every
 * operation succeeds at once without reading or writing any memory, so the debugger
 * can "program" and "verify" a region that never reaches the chip.
 *
 * The image is loaded at an address chosen by the debugger and holds no pointers: the
 * code uses no data, so it runs wherever it is placed.
 */
#include "flash_os.h"

#define PRG_CODE __attribute__((section("PrgCode")))

extern "C"
{

/* Data section of the algorithm: the debugger sets up its static base here. The code
 * keeps no state, so it holds a single zero word. */
__attribute__((section("PrgData"), used)) uint32_t flashalgo_prg_data = 0;

PRG_CODE int Init(uint32_t adr, uint32_t clk, uint32_t fnc)
{
    (void)adr;
    (void)clk;
    (void)fnc;
    return 0;
}

PRG_CODE int UnInit(uint32_t fnc)
{
    (void)fnc;
    return 0;
}

PRG_CODE int EraseChip(void)
{
    return 0;
}

PRG_CODE int EraseSector(uint32_t adr)
{
    (void)adr;
    return 0;
}

PRG_CODE int ProgramPage(uint32_t adr, uint32_t sz, unsigned char *buf)
{
    (void)adr;
    (void)sz;
    (void)buf;
    return 0;
}

PRG_CODE int BlankCheck(uint32_t adr, uint32_t sz, uint8_t pat)
{
    (void)adr;
    (void)sz;
    (void)pat;
    return 0;
}

/* Every byte "matches": the end address of the range (modulo 2^32, as on the 32-bit
 * target) tells the debugger that verification succeeded. */
PRG_CODE uint32_t Verify(uint32_t adr, uint32_t sz, unsigned char *buf)
{
    (void)buf;
    return adr + sz;
}

} /* extern "C" */
