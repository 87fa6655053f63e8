/*
 * Data UART console on UART0: set-up, the receive interrupt handing octets to the
 * application, polled sending, and the debug print with its formatter.
 */
#include "data_uart.h"

#include <stdarg.h>
#include <stddef.h>

#include "data_uart_internal.h"
#include "platform/plt_reg.h"
#include "platform/zm740x_peripheral.h"
#include "platform_diagnose.h"

#define MM_ID MM_COMMON

#define DATA_UART_IRQ_PRIORITY 5
#define DATA_UART_RX_INTS      (UART_INT_RD_AVA | UART_INT_LINE_STS)

static bool data_uart_flag = false;
static pf_send_msg_from_isr_t pf_data_uart_send_msg = NULL;

/* Divider values per selector: ovsr_adj, div, ovsr. */
typedef struct
{
    uint16_t ovsr_adj;
    uint16_t div;
    uint16_t ovsr;
} data_uart_divider_t;

static const data_uart_divider_t baudrate_param[DATA_UART_BAUDRATE_NUM] = {
    {0x7F7, 2589, 7}, /* 1200 */
    {0x24A, 271, 10}, /* 9600 */
    {0x5AD, 165, 7},  /* 19200 */
    {0x222, 85, 7},   /* 38400 */
    {0x252, 20, 12},  /* 115200 */
    {0x3F7, 4, 5},    /* 921600 */
    {0, 4, 5},        /* 1000000 */
    {0, 2, 5},        /* 2000000 */
};

void data_uart_init(uint32_t tx_pin, uint32_t rx_pin, pf_send_msg_from_isr_t pf_send)
{
    data_uart_flag = true;
    pf_data_uart_send_msg = pf_send;

    RCC_PeriphClockCmd(APBPeriph_UART0, APBPeriph_UART0_CLOCK, ENABLE);
    Pinmux_Config((uint8_t)tx_pin, UART0_TX);
    Pinmux_Config((uint8_t)rx_pin, UART0_RX);
    Pad_Config((uint8_t)tx_pin, PAD_PINMUX_MODE, PAD_IS_PWRON, PAD_PULL_NONE, PAD_OUT_DISABLE,
               PAD_OUT_LOW);
    Pad_Config((uint8_t)rx_pin, PAD_PINMUX_MODE, PAD_IS_PWRON, PAD_PULL_UP, PAD_OUT_DISABLE,
               PAD_OUT_LOW);

    UART_InitTypeDef init;
    UART_StructInit(&init);
    init.rxTriggerLevel = UART_RX_FIFO_TRIGGER_LEVEL_1BYTE;
    UART_Init(UART0, &init);
    UART_INTConfig(UART0, DATA_UART_RX_INTS, ENABLE);

    NVIC_InitTypeDef nvic;
    nvic.NVIC_IRQChannel = UART0_IRQn;
    nvic.NVIC_IRQChannelPriority = DATA_UART_IRQ_PRIORITY;
    nvic.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&nvic);
}

void data_uart_baudrate(data_uart_baudrate_t baudrate)
{
    if ((uint32_t)baudrate >= DATA_UART_BAUDRATE_NUM)
    {
        printe("data_uart_baudrate: invalid baudrate %d", baudrate);
        return;
    }
    UART_DeInit(UART0);
    RCC_PeriphClockCmd(APBPeriph_UART0, APBPeriph_UART0_CLOCK, ENABLE);

    UART_InitTypeDef init;
    UART_StructInit(&init);
    init.ovsr_adj = baudrate_param[baudrate].ovsr_adj;
    init.div = baudrate_param[baudrate].div;
    init.ovsr = baudrate_param[baudrate].ovsr;
    init.rxTriggerLevel = UART_RX_FIFO_TRIGGER_LEVEL_1BYTE;
    UART_Init(UART0, &init);
    UART_INTConfig(UART0, DATA_UART_RX_INTS, ENABLE);
}

void UART0_Handler(void)
{
    uint32_t int_id = plt_reg_read32(UART0_REG_BASE + UART_INTID_OFFSET) & UART_INT_ID_MASK;
    UART_INTConfig(UART0, DATA_UART_RX_INTS, DISABLE);

    switch (int_id)
    {
    case UART_INT_ID_RX_LEVEL_REACH:
    case UART_INT_ID_RX_TMEOUT:
        while (UART_GetFlagState(UART0, UART_FLAG_RX_DATA_RDY) == SET)
        {
            uint8_t data;
            UART_ReceiveData(UART0, &data, 1);
            if (pf_data_uart_send_msg != NULL)
            {
                pf_data_uart_send_msg(data);
            }
        }
        break;
    case UART_INT_ID_LINE_STATUS:
    {
        uint32_t line_status = plt_reg_read32(UART0_REG_BASE + UART_LSR_OFFSET);
        printe("data_uart_isr Line status error, fail = %d!", line_status);
        break;
    }
    case UART_INT_ID_TX_EMPTY:
    default:
        break;
    }

    UART_INTConfig(UART0, DATA_UART_RX_INTS, ENABLE);
}

int32_t data_uart_send_char(int32_t ch)
{
    while (UART_GetFlagState(UART0, UART_FLAG_THR_EMPTY) != SET)
    {
    }
    uint8_t octet = (uint8_t)ch;
    UART_SendData(UART0, &octet, 1);
    return ch;
}

uint32_t data_uart_send_string(const uint8_t *data, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
    {
        data_uart_send_char(data[i]);
    }
    return len;
}

void data_uart_debug_switch(bool flg)
{
    data_uart_flag = flg;
}

/* ---- formatter ---- */

typedef struct
{
    char conv;       /* conversion character, 0 at the end of the text */
    bool literal;    /* not a conversion here: printed itself, no argument */
    bool zero;       /* '0' flag */
    uint32_t width;  /* 0: none */
    const char *end; /* first character after the directive */
} data_uart_directive_t;

static bool data_uart_takes_arg(char conv)
{
    switch (conv)
    {
    case 's':
    case 'x':
    case 'X':
    case 'p':
    case 'P':
    case 'd':
    case 'c':
        return true;
    default:
        return false;
    }
}

/* Parses the directive after a '%' at p. */
static data_uart_directive_t data_uart_parse(const char *p)
{
    data_uart_directive_t d = {0, false, false, 0, p};
    if (*p == 's')
    {
        d.conv = 's';
        d.end = p + 1;
        return d;
    }
    if (*p == '0')
    {
        d.zero = true;
        ++p;
    }
    while (*p >= '0' && *p <= '9')
    {
        if (d.width < 1000u)
        {
            d.width = d.width * 10u + (uint32_t)(*p - '0');
        }
        ++p;
    }
    d.conv = *p;
    d.end = *p != '\0' ? p + 1 : p;
    /* A string takes no flag or width: after one, 's' is an ordinary character. */
    d.literal = d.conv == 's' || !data_uart_takes_arg(d.conv);
    return d;
}

/* Hexadecimal into out (at most SPRINTF_BUF_LEN - prefix characters). */
static uint32_t data_uart_hex(char *out, uint32_t value, bool upper, bool zero, uint32_t width,
                              uint32_t room)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint32_t n = 0;
    if (width == 0)
    {
        bool started = false;
        for (int i = 7; i >= 0; --i)
        {
            uint32_t nibble = (value >> (4 * i)) & 0xFu;
            if (nibble != 0 || started || i == 0)
            {
                out[n++] = digits[nibble];
                started = true;
            }
        }
        return n;
    }
    if (width > room)
    {
        width = room; /* the padding gives way, never the digits */
    }
    bool leading = true;
    for (int i = (int)width - 1; i >= 0; --i)
    {
        uint32_t nibble = i < 8 ? (value >> (4 * i)) & 0xFu : 0;
        if (nibble != 0 || i == 0)
        {
            leading = false;
        }
        out[n++] = leading ? (zero ? '0' : ' ') : digits[nibble];
    }
    return n;
}

static uint32_t data_uart_dec(char *out, int32_t value, bool zero, uint32_t width)
{
    char digits[10];
    uint32_t nd = 0;
    uint32_t mag = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    do
    {
        digits[nd++] = (char)('0' + mag % 10u);
        mag /= 10u;
    } while (mag != 0);

    uint32_t len = nd + (value < 0 ? 1u : 0u);
    if (width > SPRINTF_BUF_LEN)
    {
        width = SPRINTF_BUF_LEN;
    }
    uint32_t n = 0;
    if (value < 0)
    {
        out[n++] = '-';
    }
    for (uint32_t pad = len; pad < width; ++pad)
    {
        out[n++] = zero ? '0' : ' ';
    }
    while (nd > 0)
    {
        out[n++] = digits[--nd];
    }
    return n;
}

typedef struct
{
    char *buf;
    uint32_t len;
    uint32_t stored;
} data_uart_out_t;

static void data_uart_put(data_uart_out_t *o, char c)
{
    if (o->buf == NULL)
    {
        data_uart_send_char((uint8_t)c);
    }
    else if (o->stored + 1u < o->len)
    {
        o->buf[o->stored++] = c;
    }
}

uint32_t data_uart_vsprintf(char *buf, uint32_t buf_len, const char *fmt, const data_uart_arg_t *dp,
                            uint32_t dp_count)
{
    data_uart_out_t o = {buf, buf_len, 0};
    uint32_t ai = 0;
    const char *p = fmt;
    while (*p != '\0')
    {
        if (*p != '%')
        {
            data_uart_put(&o, *p++);
            continue;
        }
        data_uart_directive_t d = data_uart_parse(p + 1);
        p = d.end;
        if (d.conv == '\0')
        {
            break;
        }
        data_uart_arg_t arg = 0;
        if (!d.literal)
        {
            arg = ai < dp_count ? dp[ai] : 0;
            ++ai;
        }
        if (d.conv == 's' && !d.literal)
        {
            const char *s = (const char *)arg;
            if (s == NULL)
            {
                s = "(null)";
            }
            while (*s != '\0')
            {
                data_uart_put(&o, *s++);
            }
            continue;
        }

        char tmp[SPRINTF_BUF_LEN];
        uint32_t n = 0;
        switch (d.literal ? '\0' : d.conv)
        {
        case 'p':
        case 'P':
            tmp[n++] = '0';
            tmp[n++] = d.conv == 'P' ? 'X' : 'x';
            n += data_uart_hex(tmp + n, (uint32_t)arg, d.conv == 'P', d.zero, d.width,
                               SPRINTF_BUF_LEN - 2u);
            break;
        case 'x':
        case 'X':
            n = data_uart_hex(tmp, (uint32_t)arg, d.conv == 'X', d.zero, d.width, SPRINTF_BUF_LEN);
            break;
        case 'd':
            n = data_uart_dec(tmp, (int32_t)(uint32_t)arg, d.zero, d.width);
            break;
        case 'c':
            tmp[n++] = (char)(arg & 0xFF);
            break;
        default:
            tmp[n++] = d.conv;
            break;
        }
        for (uint32_t i = 0; i < n; ++i)
        {
            data_uart_put(&o, tmp[i]);
        }
    }
    if (buf == NULL)
    {
        return 0;
    }
    if (buf_len != 0)
    {
        buf[o.stored] = '\0';
    }
    return o.stored;
}

void data_uart_debug(char *fmt, ...)
{
    if (!data_uart_flag || fmt == NULL)
    {
        return;
    }
    data_uart_arg_t words[DATA_UART_DEBUG_MAX_ARGS];
    uint32_t count = 0;
    va_list ap;
    va_start(ap, fmt);
    for (const char *p = fmt; *p != '\0' && count < DATA_UART_DEBUG_MAX_ARGS;)
    {
        if (*p++ != '%')
        {
            continue;
        }
        data_uart_directive_t d = data_uart_parse(p);
        p = d.end;
        if (d.literal)
        {
            continue;
        }
        if (d.conv == 's' || d.conv == 'p' || d.conv == 'P')
        {
            words[count++] = (data_uart_arg_t)va_arg(ap, const void *);
        }
        else
        {
            words[count++] = (data_uart_arg_t)(uint32_t)va_arg(ap, int);
        }
    }
    va_end(ap);
    data_uart_vsprintf(NULL, 0, fmt, words, count);
}

void data_uart_dump(uint8_t *pbuffer, uint32_t len)
{
    if (!data_uart_flag)
    {
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    data_uart_send_char('0');
    data_uart_send_char('x');
    for (uint32_t i = 0; i < len; ++i)
    {
        data_uart_send_char(hex[pbuffer[i] >> 4]);
        data_uart_send_char(hex[pbuffer[i] & 0xFu]);
    }
    data_uart_send_char('\r');
    data_uart_send_char('\n');
}
