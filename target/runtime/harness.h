/*
 * A tiny assertion harness for the target test programs: no framework, just checks that
 * count failures and a final verdict line the runner looks for.
 */
#ifndef TARGET_HARNESS_H
#define TARGET_HARNESS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned th_checks;
extern unsigned th_failures;

void th_fail(const char *file, int line, const char *what);
/* true when the two octet strings are equal; prints both otherwise. */
int th_mem_eq(const char *file, int line, const char *what, const void *got, const void *want,
              size_t len);
/* Parses lower-case or upper-case hex into out (at most cap octets); returns the count. */
size_t th_hex(const char *hex, uint8_t *out, size_t cap);
/* Prints the verdict line and returns the program's exit status. */
int th_finish(const char *name);

/* Instruction-count markers: the counting plugin starts counting when the program
 * executes th_mark_begin and stops at th_mark_end; the label names the measurement. */
void th_mark_begin(const char *label);
void th_mark_end(const char *label);

#ifdef __cplusplus
}
#endif

#define TH_CHECK(cond)                                                                             \
    do                                                                                             \
    {                                                                                              \
        th_checks++;                                                                               \
        if (!(cond))                                                                               \
        {                                                                                          \
            th_fail(__FILE__, __LINE__, #cond);                                                    \
        }                                                                                          \
    } while (0)

#define TH_CHECK_MEM(got, want, len) th_mem_eq(__FILE__, __LINE__, #got, (got), (want), (len))

#endif /* TARGET_HARNESS_H */
