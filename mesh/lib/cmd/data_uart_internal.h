/*
 * The console's formatter, reachable for tests. Not part of the application interface.
 */
#ifndef DATA_UART_INTERNAL_H
#define DATA_UART_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define SPRINTF_BUF_LEN 20 /* most characters of one conversion */

/* One argument word: 32 bits on the chip; wide enough for a pointer on any build. */
typedef intptr_t data_uart_arg_t;

/* Formats fmt with the argument words dp[0 .. dp_count - 1] (missing words read 0).
 * With buf NULL every character goes to the UART and the result is 0. Otherwise at most
 * buf_len - 1 characters are stored in buf, which is closed with a zero octet (when
 * buf_len is not 0); the result is the number of characters stored. */
uint32_t data_uart_vsprintf(char *buf, uint32_t buf_len, const char *fmt, const data_uart_arg_t *dp,
                            uint32_t dp_count);

/* Waits until the transmitter is empty, then sends one octet; returns ch. */
int32_t data_uart_send_char(int32_t ch);

#ifdef __cplusplus
}
#endif

#endif /* DATA_UART_INTERNAL_H */
