/*
 * Data UART console: UART0 as a byte console for the application. Received octets go
 * to the application's callback from the interrupt, one at a time, neither buffered nor
 * interpreted; octets and strings are sent by polling. A switchable debug print with a
 * small formatter and a hexadecimal dump write to the same UART.
 */
#ifndef DATA_UART_H
#define DATA_UART_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Called in interrupt context with each received octet: it must not block. */
typedef void (*pf_send_msg_from_isr_t)(uint8_t data);

typedef enum
{
    DATA_UART_BAUDRATE_1200 = 0,
    DATA_UART_BAUDRATE_9600 = 1,
    DATA_UART_BAUDRATE_19200 = 2,
    DATA_UART_BAUDRATE_38400 = 3,
    DATA_UART_BAUDRATE_115200 = 4,
    DATA_UART_BAUDRATE_921600 = 5,
    DATA_UART_BAUDRATE_1000000 = 6,
    DATA_UART_BAUDRATE_2000000 = 7,
    DATA_UART_BAUDRATE_NUM = 8
} data_uart_baudrate_t;

/* Pins, interrupt and 115200 baud; debug output on. */
void data_uart_init(uint32_t tx_pin, uint32_t rx_pin, pf_send_msg_from_isr_t pf_send);

/* A selector of DATA_UART_BAUDRATE_NUM or more changes nothing. */
void data_uart_baudrate(data_uart_baudrate_t baudrate);

/* Sends len octets, waiting for the transmitter before each; returns len. */
uint32_t data_uart_send_string(const uint8_t *data, uint32_t len);

/* Debug output on or off. */
void data_uart_debug_switch(bool flg);

/* Formatted debug output straight to the UART while the switch is on. After '%':
 *   s          a zero-terminated string, unchanged;
 *   [0][w]x X  hexadecimal: without a width the value without leading zeros, with width
 *              w the low w digits, leading zeros as spaces (zeros with the 0 flag);
 *   [0][w]p P  the same after "0x" / "0X";
 *   [0][w]d    signed decimal, padded between the sign and the digits to the width;
 *   c          the low octet of the argument;
 *   any other character (also '%') is printed itself and takes no argument.
 * A conversion gives at most 20 characters. Arguments are 32-bit values (a string or
 * pointer argument is a pointer); at most DATA_UART_DEBUG_MAX_ARGS are used. */
#define DATA_UART_DEBUG_MAX_ARGS 20
void data_uart_debug(char *fmt, ...);

/* "0x", two upper-case hexadecimal digits per octet, CR LF, while the switch is on. */
void data_uart_dump(uint8_t *pbuffer, uint32_t len);

/* UART0 interrupt handler (in the vector table). */
void UART0_Handler(void);

#ifdef __cplusplus
}
#endif

#endif /* DATA_UART_H */
