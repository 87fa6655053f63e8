/* Log calls of a firmware, run on the emulated Cortex-M4: mesh records through the mesh
 * log macros (with the log switch), records of other trace modules and levels, a buffer
 * dump, a constant string argument, twenty arguments, and a direct text. */
#include <stdint.h>

#include "platform/trace.h"
#include "platform_diagnose.h"

#define MM_ID MM_BEACON

int logdemo_stream_open(void);
void logdemo_stream_close(void);

static const char beacon_kind[] = "secure network beacon";

int logdemo_main(void)
{
    static const uint8_t pdu[6] = {0x01, 0x00, 0x5a, 0xa5, 0xfe, 0x42};
    if (!logdemo_stream_open())
    {
        return 1;
    }
    printi("beacon_start: %s every %u ms", beacon_kind, 10000u);
    printw("iv index 0x%08x, flags %d", 0x12345678u, 3);
    printe("rejected: %d (expected %c)", -42, 'Z');
    dprintt(pdu, sizeof(pdu));
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_GAP, LEVEL_INFO, "gap: link %d up, mtu %u", 1,
               247);
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, LEVEL_TRACE,
               "twenty: %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5,
               6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);
    DBG_DIRECT("direct text %d of %s", 7, "seven");
    const uint32_t none[MESH_LOG_LEVEL_SIZE] = {0};
    diag_level_set(LEVEL_INFO, none);
    printi("this record is switched off");
    printw("still logged after %u switch", 1u);
    logdemo_stream_close();
    return 0;
}
