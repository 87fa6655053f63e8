/* Format texts of log records: kept whole, never loaded into the chip. The log reader
 * takes them from the image by the addresses the records carry.
 * Use: pass -T trace.ld (or INCLUDE it) beside the image's own linker script. */
SECTIONS
{
  .TRACE 0x80000000 (INFO) :
  {
    KEEP(*(.TRACE))
  }
}
INSERT AFTER .comment;
