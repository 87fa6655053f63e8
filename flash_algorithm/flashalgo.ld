/*
 * Layout of the flash algorithm image (.FLM) as the debugger's loader expects it:
 * code in PrgCode from address 0, then the data in PrgData, then the device
 * descriptor in DevDscr. The loader copies PrgCode and PrgData to target RAM at an
 * address of its choice and reads DevDscr on the host only.
 */
ENTRY(Init)

PHDRS
{
    code PT_LOAD FLAGS(5);  /* R X */
    data PT_LOAD FLAGS(6);  /* R W */
    dscr PT_LOAD FLAGS(4);  /* R */
}

SECTIONS
{
    PrgCode 0x0 :
    {
        *(PrgCode)
        *(.text .text.*)
        *(.rodata .rodata.*)
    } :code

    PrgData ALIGN(4) :
    {
        *(PrgData)
        *(.data .data.*)
        *(.bss .bss.* COMMON)
    } :data

    DevDscr ALIGN(4) :
    {
        KEEP(*(DevDscr))
    } :dscr

    /* No unwinder runs in the algorithm. */
    /DISCARD/ :
    {
        *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*)
    }
}
