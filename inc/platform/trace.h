/*
 * Log transport of the chip.
 *
 * A formatted record is sent with log_buffer: a 32-bit info word (type, subtype,
 * module, level), the address of the format text and the arguments, each a 32-bit
 * value. The format text itself is never sent: it lives in the ".TRACE" section of the
 * image, where the log reader resolves it from the address. A buffer goes to the
 * transport with trace_binary, whose result is the argument of a "%b" conversion.
 * log_direct formats on the device and sends the text.
 */
#ifndef PLATFORM_TRACE_H
#define PLATFORM_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Info word: type << 24 | subtype << 16 | module << 8 | level. */
#define COMBINE_TRACE_INFO(type, subtype, module, level) \
    ((uint32_t)(((uint32_t)(type) << 24) | ((uint32_t)(subtype) << 16) | \
                ((uint32_t)(module) << 8) | (uint32_t)(level)))

#define TRACE_INFO_TYPE(info) (((uint32_t)(info) >> 24) & 0xFFu)
#define TRACE_INFO_SUBTYPE(info) (((uint32_t)(info) >> 16) & 0xFFu)
#define TRACE_INFO_MODULE(info) (((uint32_t)(info) >> 8) & 0xFFu)
#define TRACE_INFO_LEVEL(info) ((uint32_t)(info) & 0xFFu)

/* Trace types: the chip family. */
#define TYPE_ORVA3 32
#define TYPE_KESTO2 33

/* Subtypes. */
#define SUBTYPE_DIRECT 0
#define SUBTYPE_FORMAT 16
#define SUBTYPE_BDADDR 48
#define SUBTYPE_STRING 64
#define SUBTYPE_BINARY 80
#define SUBTYPE_INDEX 96

/* Trace modules. */
#define MODULE_APP 48
#define MODULE_GAP 53

/* Levels. */
#define LEVEL_ERROR 0
#define LEVEL_WARN 1
#define LEVEL_INFO 2
#define LEVEL_TRACE 3
#define LEVEL_NUM 4

/* Sends one formatted record: param_num 32-bit arguments follow. */
void log_buffer(uint32_t info, const char *p_fmt, uint32_t param_num, ...);

/* Formats on the device (printf conventions) and sends the text. */
void log_direct(uint32_t info, const char *p_fmt, ...);

/* Hands length octets to the transport; the result stands for them as the argument of a
 * "%b" conversion in a later record. */
uint32_t trace_binary(uint32_t info, uint16_t length, const void *p_data);

/* Storage of a format text: its own section, word-aligned, kept by the compiler even
 * when nothing refers to it. The image's linker script keeps the section as a whole
 * (see trace.ld beside this header). */
#define TRACE_DATA __attribute__((section(".TRACE"), aligned(4), used))

/* Number of arguments after fmt (0 to 20), counted at compile time. */
#define TRACE_ARGC(fmt, ...) \
    TRACE_ARGC_(fmt, ##__VA_ARGS__, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, \
                5, 4, 3, 2, 1, 0)
#define TRACE_ARGC_(fmt, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, \
                    a16, a17, a18, a19, a20, n, ...) n

/* Each argument as a 32-bit value, each preceded by a comma. */
#define TRACE_CAT(a, b) TRACE_CAT_(a, b)
#define TRACE_CAT_(a, b) a##b
#define TRACE_ARG32(a) ((uint32_t)(uintptr_t)(a))
#define TRACE_MAP_0()
#define TRACE_MAP_1(a) , TRACE_ARG32(a)
#define TRACE_MAP_2(a, ...) , TRACE_ARG32(a) TRACE_MAP_1(__VA_ARGS__)
#define TRACE_MAP_3(a, ...) , TRACE_ARG32(a) TRACE_MAP_2(__VA_ARGS__)
#define TRACE_MAP_4(a, ...) , TRACE_ARG32(a) TRACE_MAP_3(__VA_ARGS__)
#define TRACE_MAP_5(a, ...) , TRACE_ARG32(a) TRACE_MAP_4(__VA_ARGS__)
#define TRACE_MAP_6(a, ...) , TRACE_ARG32(a) TRACE_MAP_5(__VA_ARGS__)
#define TRACE_MAP_7(a, ...) , TRACE_ARG32(a) TRACE_MAP_6(__VA_ARGS__)
#define TRACE_MAP_8(a, ...) , TRACE_ARG32(a) TRACE_MAP_7(__VA_ARGS__)
#define TRACE_MAP_9(a, ...) , TRACE_ARG32(a) TRACE_MAP_8(__VA_ARGS__)
#define TRACE_MAP_10(a, ...) , TRACE_ARG32(a) TRACE_MAP_9(__VA_ARGS__)
#define TRACE_MAP_11(a, ...) , TRACE_ARG32(a) TRACE_MAP_10(__VA_ARGS__)
#define TRACE_MAP_12(a, ...) , TRACE_ARG32(a) TRACE_MAP_11(__VA_ARGS__)
#define TRACE_MAP_13(a, ...) , TRACE_ARG32(a) TRACE_MAP_12(__VA_ARGS__)
#define TRACE_MAP_14(a, ...) , TRACE_ARG32(a) TRACE_MAP_13(__VA_ARGS__)
#define TRACE_MAP_15(a, ...) , TRACE_ARG32(a) TRACE_MAP_14(__VA_ARGS__)
#define TRACE_MAP_16(a, ...) , TRACE_ARG32(a) TRACE_MAP_15(__VA_ARGS__)
#define TRACE_MAP_17(a, ...) , TRACE_ARG32(a) TRACE_MAP_16(__VA_ARGS__)
#define TRACE_MAP_18(a, ...) , TRACE_ARG32(a) TRACE_MAP_17(__VA_ARGS__)
#define TRACE_MAP_19(a, ...) , TRACE_ARG32(a) TRACE_MAP_18(__VA_ARGS__)
#define TRACE_MAP_20(a, ...) , TRACE_ARG32(a) TRACE_MAP_19(__VA_ARGS__)
#define TRACE_MAP(n, ...) TRACE_CAT(TRACE_MAP_, n)(__VA_ARGS__)

/* Sends one record with the info word and a format text literal kept in ".TRACE". */
#define TRACE_LOG(info, fmt, ...) \
    do { \
        static const char TRACE_DATA trace_fmt_[] = fmt; \
        log_buffer((info), trace_fmt_, TRACE_ARGC(fmt, ##__VA_ARGS__) \
                   TRACE_MAP(TRACE_ARGC(fmt, ##__VA_ARGS__), ##__VA_ARGS__)); \
    } while (0)

#define DBG_BUFFER(type, subtype, module, level, fmt, ...) \
    TRACE_LOG(COMBINE_TRACE_INFO(type, subtype, module, level), fmt, ##__VA_ARGS__)

#define DBG_DIRECT(fmt, ...) \
    log_direct(COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_DIRECT, 0, 0), fmt, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_TRACE_H */
