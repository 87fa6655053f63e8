/*
 * Log stream: how a log transport puts log records on a byte stream (a UART, a file),
 * and how the log reader (logdecode) takes them off it.
 *
 * Every record is one frame; all numbers are little-endian:
 *
 *   offset  size  field
 *   0       2     sync octets 0xA5 0x5A
 *   2       2     length L: octets from offset 4 up to the check sequence (kind to the
 *                 end of the body), TRACE_STREAM_HEAD_LEN - 4 <= L <= TRACE_STREAM_MAX_LEN
 *   4       1     kind (below)
 *   5       1     sequence number, one more for every frame (wraps at 256)
 *   6       8     time of the record in microseconds
 *   14      4     info word of the record (COMBINE_TRACE_INFO, trace.h)
 *   18      L-14  body
 *   4+L     2     CRC-16/CCITT-FALSE (polynomial 0x1021, initial value 0xFFFF) over
 *                 offsets 2 to 3+L (length, kind, sequence, time, info word, body)
 *
 * Bodies by kind:
 *   TRACE_STREAM_FORMAT  (log_buffer): address of the format text (4), argument count
 *                        n (1, at most TRACE_STREAM_MAX_ARGS), n arguments (4 each).
 *   TRACE_STREAM_TEXT    (log_direct): the formatted text, without a terminating zero.
 *   TRACE_STREAM_BUFFER  (trace_binary): the value trace_binary returned (4), the octets.
 *   TRACE_STREAM_FORMAT_TEXT: address (4) and the format text found there (without a
 *                        terminating zero). A program whose format texts are not in an
 *                        image the reader has (a host build) announces each text before
 *                        its first use; the info word is 0.
 *
 * A text or buffer longer than the frame can carry is cut to TRACE_STREAM_MAX_LEN. The
 * reader resynchronises on the sync octets after a damaged frame, so a lost or garbled
 * octet costs the frames it touches and no more.
 */
#ifndef PLATFORM_TRACE_STREAM_H
#define PLATFORM_TRACE_STREAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define TRACE_STREAM_SYNC0 0xA5u
#define TRACE_STREAM_SYNC1 0x5Au

#define TRACE_STREAM_FORMAT      1u
#define TRACE_STREAM_TEXT        2u
#define TRACE_STREAM_BUFFER      3u
#define TRACE_STREAM_FORMAT_TEXT 4u

/* Octets before the body, and the check sequence after it. */
#define TRACE_STREAM_HEAD_LEN 18u
#define TRACE_STREAM_CRC_LEN  2u
/* Largest length field: the body takes at most TRACE_STREAM_MAX_LEN - 14 octets. */
#define TRACE_STREAM_MAX_LEN  1038u
#define TRACE_STREAM_MAX_BODY (TRACE_STREAM_MAX_LEN - (TRACE_STREAM_HEAD_LEN - 4u))
#define TRACE_STREAM_MAX_ARGS 20u

/* CRC-16/CCITT-FALSE, continued from crc (start with 0xFFFF). */
static inline uint16_t trace_stream_crc16(uint16_t crc, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
    {
        crc = (uint16_t)(crc ^ ((uint16_t)p[i] << 8));
        for (int b = 0; b < 8; b++)
        {
            crc = (uint16_t)((crc & 0x8000u) ? (((uint32_t)crc << 1) ^ 0x1021u) : ((uint32_t)crc << 1));
        }
    }
    return crc;
}

/* Writes the TRACE_STREAM_HEAD_LEN octets in front of a body of body_len octets
 * (body_len at most TRACE_STREAM_MAX_BODY). */
static inline void trace_stream_head(uint8_t head[TRACE_STREAM_HEAD_LEN], uint8_t kind, uint8_t seq,
                                     uint64_t time_us, uint32_t info, size_t body_len)
{
    const uint32_t len = (uint32_t)(TRACE_STREAM_HEAD_LEN - 4u + body_len);
    head[0] = TRACE_STREAM_SYNC0;
    head[1] = TRACE_STREAM_SYNC1;
    head[2] = (uint8_t)len;
    head[3] = (uint8_t)(len >> 8);
    head[4] = kind;
    head[5] = seq;
    for (int i = 0; i < 8; i++)
    {
        head[6 + i] = (uint8_t)(time_us >> (8 * i));
    }
    for (int i = 0; i < 4; i++)
    {
        head[14 + i] = (uint8_t)(info >> (8 * i));
    }
}

/* The check sequence of a frame with this head and body. */
static inline void trace_stream_tail(uint8_t tail[TRACE_STREAM_CRC_LEN],
                                     const uint8_t head[TRACE_STREAM_HEAD_LEN], const uint8_t *body,
                                     size_t body_len)
{
    uint16_t crc = trace_stream_crc16(0xFFFFu, head + 2, TRACE_STREAM_HEAD_LEN - 2u);
    crc = trace_stream_crc16(crc, body, body_len);
    tail[0] = (uint8_t)crc;
    tail[1] = (uint8_t)(crc >> 8);
}

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_TRACE_STREAM_H */
