/*
 * Logging of the lekit library: formatted records of trace module MODULE_GAP
 * (info word 0x21103500 | level), format texts kept in ".TRACE".
 */
#ifndef LEKIT_LOG_H
#define LEKIT_LOG_H

#include <stdint.h>

#include "platform/trace.h"

#define LEKIT_PRINT(level, fmt, ...)                                                               \
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_GAP, level, fmt, ##__VA_ARGS__)

#define LEKIT_PRINT_ERROR(fmt, ...) LEKIT_PRINT(LEVEL_ERROR, fmt, ##__VA_ARGS__)
#define LEKIT_PRINT_WARN(fmt, ...)  LEKIT_PRINT(LEVEL_WARN, fmt, ##__VA_ARGS__)
#define LEKIT_PRINT_INFO(fmt, ...)  LEKIT_PRINT(LEVEL_INFO, fmt, ##__VA_ARGS__)
#define LEKIT_PRINT_TRACE(fmt, ...) LEKIT_PRINT(LEVEL_TRACE, fmt, ##__VA_ARGS__)

/* Text form of a device address, most significant octet first: "xx:xx:xx:xx:xx:xx". */
#define LEKIT_BDADDR_TEXT_LEN 18

static inline void lekit_bdaddr_text(const uint8_t *bd_addr, char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; ++i)
    {
        const uint8_t octet = bd_addr[5 - i];
        text[3 * i] = hex[octet >> 4];
        text[3 * i + 1] = hex[octet & 0x0F];
        text[3 * i + 2] = i < 5 ? ':' : '\0';
    }
}

/* A record whose only argument is a device address for a "%s" conversion. The text
 * exists only on the device, so it is formatted there and sent as a direct record. */
#define LEKIT_PRINT_INFO_BDADDR(fmt, bd_addr)                                                      \
    do                                                                                             \
    {                                                                                              \
        char lekit_addr_text_[LEKIT_BDADDR_TEXT_LEN];                                              \
        lekit_bdaddr_text((bd_addr), lekit_addr_text_);                                            \
        log_direct(COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_DIRECT, MODULE_GAP, LEVEL_INFO), fmt,   \
                   lekit_addr_text_);                                                              \
    } while (0)

#endif /* LEKIT_LOG_H */
