/* The public header compiles as C11 and declares what C callers use. */
#include "data_uart.h"

static void data_uart_header_c11_rx(uint8_t data)
{
    (void)data;
}

uint32_t data_uart_header_c11_use(void)
{
    static const uint8_t text[] = "ok";
    data_uart_init(24, 25, data_uart_header_c11_rx);
    data_uart_baudrate(DATA_UART_BAUDRATE_921600);
    data_uart_debug_switch(true);
    data_uart_debug("%d %s\r\n", 1, "x");
    data_uart_dump((uint8_t *)text, 2);
    return data_uart_send_string(text, 2);
}
