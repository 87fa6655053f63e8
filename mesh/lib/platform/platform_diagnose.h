/*
 * Mesh logging: the log switch (one row of module bits per level) and the macros every
 * mesh object logs with. A record goes to the log transport as an error-level
 * application record (info word 0x21103000); filtering by mesh level and module
 * happens only here. A format text is "!**", the module's name, a space and the
 * message, kept in the ".TRACE" section.
 *
 * A mesh object defines MM_ID (its module) before it uses the short forms.
 */
#ifndef PLATFORM_DIAGNOSE_H
#define PLATFORM_DIAGNOSE_H

#include <stdbool.h>
#include <stdint.h>

#include "platform/trace.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Sources of mesh log output. */
typedef enum
{
    MM_COMMON = 0,
    MM_GAP_SCHED = 1,
    MM_PB_ADV = 2,
    MM_PB_GATT = 3,
    MM_SERVICE = 4,
    MM_PROV = 5,
    MM_PROXY = 6,
    MM_BEACON = 7,
    MM_BEARER = 8,
    MM_NETWORK = 9,
    MM_TRANSPORT = 10,
    MM_FRND = 11,
    MM_HB = 12,
    MM_TRANS_PING = 13,
    MM_ACCESS = 14,
    MM_RPL = 15,
    MM_SECURITY = 16,
    MM_FLASH = 17,
    MM_MODEL = 18,
    MM_APP = 19,
    MM_NUM = 32
} mesh_module_t;

#define MESH_LOG_LEVEL_COUNT 4
#define MESH_LOG_LEVEL       LEVEL_TRACE
#define MESH_LOG_LEVEL_SIZE  ((MM_NUM + 31) / 32)

/* Info word of every mesh record: TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, LEVEL_ERROR. */
#define MESH_LOG_INFO        COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, LEVEL_ERROR)
/* Info word handed to trace_binary by LOG_DUMP. */
#define MESH_LOG_BINARY_INFO COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_BINARY, 0, 0)

/* Bit m of word m / 32 of row l enables module m at level l; all ones at start. */
extern uint32_t mesh_log_switch[MESH_LOG_LEVEL_COUNT][MESH_LOG_LEVEL_SIZE];

/* Copies MESH_LOG_LEVEL_SIZE words of module_bitmap into row level; false (nothing
 * changed) when level is not below MESH_LOG_LEVEL_COUNT. */
bool diag_level_set(uint8_t level, const uint32_t *module_bitmap);

/* The gate: one load and a bit test for constant module and level. */
#define MESH_LOG_ENABLED(module, level)                                                            \
    ((uint32_t)(level) <= (uint32_t)MESH_LOG_LEVEL && (uint32_t)(module) < (uint32_t)MM_NUM &&     \
     ((mesh_log_switch[(level)][(uint32_t)(module) / 32u] >> ((uint32_t)(module) % 32u)) & 1u))

#define LOG_PRINT(module, level, fmt, ...) LOG_PRINT_(module, level, fmt, ##__VA_ARGS__)
#define LOG_PRINT_(module, level, fmt, ...)                                                        \
    do                                                                                             \
    {                                                                                              \
        if (MESH_LOG_ENABLED(module, level))                                                       \
        {                                                                                          \
            TRACE_LOG(MESH_LOG_INFO, "!**" #module " " fmt, ##__VA_ARGS__);                        \
        }                                                                                          \
    } while (0)

#define LOG_DUMP(module, level, pdata, len) LOG_DUMP_(module, level, pdata, len)
#define LOG_DUMP_(module, level, pdata, len)                                                       \
    do                                                                                             \
    {                                                                                              \
        if (MESH_LOG_ENABLED(module, level))                                                       \
        {                                                                                          \
            TRACE_LOG(MESH_LOG_INFO, "!**" #module " %b",                                          \
                      trace_binary(MESH_LOG_BINARY_INFO, (uint16_t)(len), (pdata)));               \
        }                                                                                          \
    } while (0)

#define printe(fmt, ...) LOG_PRINT(MM_ID, LEVEL_ERROR, fmt, ##__VA_ARGS__)
#define printw(fmt, ...) LOG_PRINT(MM_ID, LEVEL_WARN, fmt, ##__VA_ARGS__)
#define printi(fmt, ...) LOG_PRINT(MM_ID, LEVEL_INFO, fmt, ##__VA_ARGS__)
#define printt(fmt, ...) LOG_PRINT(MM_ID, LEVEL_TRACE, fmt, ##__VA_ARGS__)

#define dprinte(pdata, len) LOG_DUMP(MM_ID, LEVEL_ERROR, pdata, len)
#define dprintw(pdata, len) LOG_DUMP(MM_ID, LEVEL_WARN, pdata, len)
#define dprinti(pdata, len) LOG_DUMP(MM_ID, LEVEL_INFO, pdata, len)
#define dprintt(pdata, len) LOG_DUMP(MM_ID, LEVEL_TRACE, pdata, len)

/* Generates no code; the expression is not evaluated. */
#define diag_assert(expr) ((void)sizeof((expr) ? 1 : 0))

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_DIAGNOSE_H */
