#include "harness.h"

#include <string.h>

unsigned th_checks;
unsigned th_failures;

/* Labels of the closed measurement windows, in order, printed by th_finish. */
#define TH_MARKS_MAX 32
static const char *th_marks[TH_MARKS_MAX];
static unsigned th_mark_count;

void th_fail(const char *file, int line, const char *what)
{
    th_failures++;
    printf("FAIL %s:%d: %s\n", file, line, what);
}

static void print_hex(const char *tag, const uint8_t *p, size_t len)
{
    printf("  %s ", tag);
    for (size_t i = 0; i < len; i++)
    {
        printf("%02x", p[i]);
    }
    printf("\n");
}

int th_mem_eq(const char *file, int line, const char *what, const void *got, const void *want,
              size_t len)
{
    th_checks++;
    if (memcmp(got, want, len) == 0)
    {
        return 1;
    }
    th_fail(file, line, what);
    print_hex("got ", (const uint8_t *)got, len);
    print_hex("want", (const uint8_t *)want, len);
    return 0;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

size_t th_hex(const char *hex, uint8_t *out, size_t cap)
{
    size_t n = 0;
    while (hex[0] != '\0' && hex[1] != '\0' && n < cap)
    {
        int hi = hex_digit(hex[0]);
        int lo = hex_digit(hex[1]);
        if (hi < 0 || lo < 0)
        {
            break;
        }
        out[n++] = (uint8_t)(hi << 4 | lo);
        hex += 2;
    }
    return n;
}

int th_finish(const char *name)
{
    for (unsigned i = 0; i < th_mark_count; i++)
    {
        printf("TARGET MARK %s\n", th_marks[i]);
    }
    if (th_checks == 0)
    {
        printf("TARGET FAIL %s: no checks ran\n", name);
        return 1;
    }
    if (th_failures != 0)
    {
        printf("TARGET FAIL %s: %u of %u checks failed\n", name, th_failures, th_checks);
        return 1;
    }
    printf("TARGET PASS %s: %u checks\n", name, th_checks);
    return 0;
}

/* Kept out of line and distinct so the counting plugin can find them by symbol. */
__attribute__((noinline, used)) void th_mark_begin(const char *label)
{
    __asm volatile("" ::"r"(label) : "memory");
}

__attribute__((noinline, used)) void th_mark_end(const char *label)
{
    __asm volatile("" ::"r"(label) : "memory");
    if (th_mark_count < TH_MARKS_MAX)
    {
        th_marks[th_mark_count++] = label;
    }
}
