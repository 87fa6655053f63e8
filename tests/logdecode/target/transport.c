/* A log transport for the demo: every record goes as one frame of the kit's log stream
 * (platform/trace_stream.h) to the host file "log.stream" through semihosting. The demo
 * has no clock: record n is stamped n milliseconds. log_direct formats %d, %u, %x, %c and
 * %s itself. */
#include <stdarg.h>
#include <stdint.h>

#include "platform/trace.h"
#include "platform/trace_stream.h"
#include "semihost.h"

static int stream_handle = -1;
static uint8_t stream_seq;
static uint32_t next_buffer = 1;

int logdemo_stream_open(void)
{
    stream_handle = semihost_open_write("log.stream");
    return stream_handle >= 0;
}

void logdemo_stream_close(void)
{
    semihost_close(stream_handle);
}

static void frame(uint8_t kind, uint32_t info, const uint8_t *body, size_t n)
{
    uint8_t head[TRACE_STREAM_HEAD_LEN], tail[TRACE_STREAM_CRC_LEN];
    if (n > TRACE_STREAM_MAX_BODY)
    {
        n = TRACE_STREAM_MAX_BODY;
    }
    const uint64_t time_us = (uint64_t)stream_seq * 1000u;
    trace_stream_head(head, kind, stream_seq++, time_us, info, n);
    trace_stream_tail(tail, head, body, n);
    semihost_write(stream_handle, head, sizeof(head));
    semihost_write(stream_handle, body, n);
    semihost_write(stream_handle, tail, sizeof(tail));
}

static size_t put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
    return 4;
}

void log_buffer(uint32_t info, const char *p_fmt, uint32_t param_num, ...)
{
    uint8_t body[5 + 4 * TRACE_STREAM_MAX_ARGS];
    size_t n = put32(body, (uint32_t)(uintptr_t)p_fmt);
    if (param_num > TRACE_STREAM_MAX_ARGS)
    {
        param_num = TRACE_STREAM_MAX_ARGS;
    }
    body[n++] = (uint8_t)param_num;
    va_list ap;
    va_start(ap, param_num);
    for (uint32_t i = 0; i < param_num; i++)
    {
        n += put32(body + n, va_arg(ap, uint32_t));
    }
    va_end(ap);
    frame(TRACE_STREAM_FORMAT, info, body, n);
}

static size_t put_text(char *out, size_t at, size_t room, const char *s)
{
    while (*s != '\0' && at < room)
    {
        out[at++] = *s++;
    }
    return at;
}

static size_t put_number(char *out, size_t at, size_t room, uint32_t v, unsigned base, int negative)
{
    char digits[12];
    size_t n = 0;
    do
    {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    if (negative && at < room)
    {
        out[at++] = '-';
    }
    while (n > 0 && at < room)
    {
        out[at++] = digits[--n];
    }
    return at;
}

void log_direct(uint32_t info, const char *p_fmt, ...)
{
    char text[160];
    size_t n = 0;
    va_list ap;
    va_start(ap, p_fmt);
    for (const char *f = p_fmt; *f != '\0' && n < sizeof(text); f++)
    {
        if (*f != '%' || f[1] == '\0')
        {
            text[n++] = *f;
            continue;
        }
        f++;
        switch (*f)
        {
        case 'd':
        {
            const int32_t v = va_arg(ap, int32_t);
            n = put_number(text, n, sizeof(text), v < 0 ? 0u - (uint32_t)v : (uint32_t)v, 10,
                           v < 0);
            break;
        }
        case 'u':
            n = put_number(text, n, sizeof(text), va_arg(ap, uint32_t), 10, 0);
            break;
        case 'x':
            n = put_number(text, n, sizeof(text), va_arg(ap, uint32_t), 16, 0);
            break;
        case 'c':
            text[n++] = (char)va_arg(ap, int);
            break;
        case 's':
            n = put_text(text, n, sizeof(text), va_arg(ap, const char *));
            break;
        default:
            text[n++] = *f;
            break;
        }
    }
    va_end(ap);
    frame(TRACE_STREAM_TEXT, info, (const uint8_t *)text, n);
}

uint32_t trace_binary(uint32_t info, uint16_t length, const void *p_data)
{
    uint8_t body[4 + 64];
    const uint32_t handle = next_buffer++;
    size_t n = put32(body, handle);
    const uint8_t *p = p_data;
    for (uint16_t i = 0; i < length && n < sizeof(body); i++)
    {
        body[n++] = p[i];
    }
    frame(TRACE_STREAM_BUFFER, info, body, n);
    return handle;
}
