/*
 * Peripheral drivers of the chip as the device libraries use them: clock gating, pin
 * multiplexing and pads, the interrupt controller and the UART. The drivers belong to
 * the chip's SDK (a host build supplies substitutes over its register models); the UART
 * register offsets below are those the libraries read directly.
 *
 * A UART is named by the address of its register block (UART0); only the drivers and
 * the register access layer use that address.
 */
#ifndef ZM740X_PERIPHERAL_H
#define ZM740X_PERIPHERAL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

typedef enum
{
    DISABLE = 0,
    ENABLE = 1
} FunctionalState;

typedef enum
{
    RESET = 0,
    SET = 1
} FlagStatus;

/* ---- clocks ---- */
#define APBPeriph_UART0       0x00000100u
#define APBPeriph_UART0_CLOCK 0x00000200u

void RCC_PeriphClockCmd(uint32_t APBPeriph, uint32_t APBPeriph_Clock, FunctionalState NewState);

/* ---- pins ---- */
#define UART0_TX 35u
#define UART0_RX 36u

void Pinmux_Config(uint8_t Pin_Num, uint8_t Pin_Func);

typedef enum
{
    PAD_SW_MODE = 0,
    PAD_PINMUX_MODE = 1
} PAD_Mode;
typedef enum
{
    PAD_NOT_PWRON = 0,
    PAD_IS_PWRON = 1
} PAD_PWR_Mode;
typedef enum
{
    PAD_PULL_NONE = 0,
    PAD_PULL_UP = 1,
    PAD_PULL_DOWN = 2
} PAD_Pull_Mode;
typedef enum
{
    PAD_OUT_DISABLE = 0,
    PAD_OUT_ENABLE = 1
} PAD_OUTPUT_ENABLE_Mode;
typedef enum
{
    PAD_OUT_LOW = 0,
    PAD_OUT_HIGH = 1
} PAD_OUTPUT_VAL;

void Pad_Config(uint8_t Pin_Num, PAD_Mode AON_PAD_Mode, PAD_PWR_Mode AON_PAD_PwrOn,
                PAD_Pull_Mode AON_PAD_Pull, PAD_OUTPUT_ENABLE_Mode AON_PAD_E,
                PAD_OUTPUT_VAL AON_PAD_O);

/* ---- interrupt controller ---- */
#define UART0_IRQn 12

typedef struct
{
    uint8_t NVIC_IRQChannel;
    uint8_t NVIC_IRQChannelPriority; /* 0 (most urgent) to 7 */
    FunctionalState NVIC_IRQChannelCmd;
} NVIC_InitTypeDef;

void NVIC_Init(NVIC_InitTypeDef *NVIC_InitStruct);

/* ---- UART ---- */
typedef struct UART_TypeDef UART_TypeDef; /* register block, reached through its address */

#define UART0_REG_BASE 0x40012000u
#define UART0          ((UART_TypeDef *)UART0_REG_BASE)

/* Register offsets. */
#define UART_DLL_OFFSET    0x00u /* divisor, low octet (while LCR bit 7 is set) */
#define UART_DLH_OFFSET    0x04u /* divisor, high octet (LCR bit 7) / interrupt enables */
#define UART_IER_OFFSET    0x04u
#define UART_INTID_OFFSET  0x08u /* read: interrupt identification in bits 3-1 */
#define UART_FCR_OFFSET    0x08u /* write: FIFO control */
#define UART_LCR_OFFSET    0x0Cu
#define UART_LSR_OFFSET    0x14u /* line status */
#define UART_SPR_OFFSET    0x1Cu /* bits 26-16: over-sampling adjustment */
#define UART_STSR_OFFSET   0x20u /* bits 7-4: over-sampling ratio */
#define UART_RB_THR_OFFSET 0x24u /* read: receive buffer; write: transmit holding */

/* Interrupt identification (bits 3-1 of the INTID register, as read with mask 0x0E). */
#define UART_INT_ID_MASK           0x0Eu
#define UART_INT_PENDING_NONE      0x01u
#define UART_INT_ID_LINE_STATUS    0x06u
#define UART_INT_ID_RX_LEVEL_REACH 0x04u
#define UART_INT_ID_RX_TMEOUT      0x0Cu
#define UART_INT_ID_TX_EMPTY       0x02u

/* Interrupt enables. */
#define UART_INT_RD_AVA     (1u << 0) /* received data available, receive timeout */
#define UART_INT_FIFO_EMPTY (1u << 1)
#define UART_INT_LINE_STS   (1u << 2)

/* Line status flags. */
#define UART_FLAG_RX_DATA_RDY   (1u << 0)
#define UART_FLAG_RX_OVERRUN    (1u << 1)
#define UART_FLAG_PARITY_ERR    (1u << 2)
#define UART_FLAG_FRAME_ERR     (1u << 3)
#define UART_FLAG_BREAK_ERR     (1u << 4)
#define UART_FLAG_THR_EMPTY     (1u << 5)
#define UART_FLAG_THR_TSR_EMPTY (1u << 6)
#define UART_FLAG_RX_FIFO_ERR   (1u << 7)

/* Receive FIFO trigger levels (FCR bits 7-6). */
#define UART_RX_FIFO_TRIGGER_LEVEL_1BYTE  0u
#define UART_RX_FIFO_TRIGGER_LEVEL_4BYTE  1u
#define UART_RX_FIFO_TRIGGER_LEVEL_8BYTE  2u
#define UART_RX_FIFO_TRIGGER_LEVEL_14BYTE 3u

#define UART_WORD_LENGTH_8BIT 1u
#define UART_PARITY_NO_PARTY  0u
#define UART_STOP_BITS_1      0u

/* Baud rate = 40 MHz / (div * (ovsr + 5 + (ones in ovsr_adj) / 11)). */
typedef struct
{
    uint16_t div;
    uint16_t ovsr;
    uint16_t ovsr_adj;
    uint16_t parity;
    uint16_t stopBits;
    uint16_t wordLen;
    uint16_t rxTriggerLevel;
    uint16_t dmaEn;
    uint16_t idle_time;
} UART_InitTypeDef;

/* Defaults: 115200 baud, 8 data bits, no parity, 1 stop bit, trigger level 14 octets. */
void UART_StructInit(UART_InitTypeDef *UART_InitStruct);
void UART_Init(UART_TypeDef *UARTx, UART_InitTypeDef *UART_InitStruct);
/* Resets the UART and stops its clock. */
void UART_DeInit(UART_TypeDef *UARTx);
void UART_INTConfig(UART_TypeDef *UARTx, uint32_t UART_IT, FunctionalState newState);
FlagStatus UART_GetFlagState(UART_TypeDef *UARTx, uint32_t UART_FLAG);
void UART_ReceiveData(UART_TypeDef *UARTx, uint8_t *outBuf, uint16_t count);
/* Writes count octets to the transmit FIFO without waiting for room. */
void UART_SendData(UART_TypeDef *UARTx, const uint8_t *inBuf, uint16_t count);

#ifdef __cplusplus
}
#endif

#endif /* ZM740X_PERIPHERAL_H */
