/*
 * Host substitutes of the chip's peripheral drivers (inc/platform/zm740x_peripheral.h):
 * the UART driver works on the UART model's registers through the register access
 * layer, as the chip's driver does on the hardware; clocks, pins and pads go to the
 * model's state, the interrupt controller to cpu_nvic.
 */
#include <cstdint>

#include "cpu_nvic.h"
#include "platform/plt_reg.h"
#include "platform/zm740x_peripheral.h"
#include "uart_model.h"

namespace {

uint32_t base_of(UART_TypeDef *uart)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uart));
}

}  // namespace

extern "C" {

void RCC_PeriphClockCmd(uint32_t APBPeriph, uint32_t APBPeriph_Clock, FunctionalState NewState)
{
    if ((APBPeriph & APBPeriph_UART0) && (APBPeriph_Clock & APBPeriph_UART0_CLOCK))
        uart_model::set_clock(NewState == ENABLE);
}

void Pinmux_Config(uint8_t Pin_Num, uint8_t Pin_Func)
{
    uart_model::set_pin(Pin_Num, Pin_Func);
}

void Pad_Config(uint8_t Pin_Num, PAD_Mode AON_PAD_Mode, PAD_PWR_Mode AON_PAD_PwrOn,
                PAD_Pull_Mode AON_PAD_Pull, PAD_OUTPUT_ENABLE_Mode AON_PAD_E, PAD_OUTPUT_VAL AON_PAD_O)
{
    uart_model::Pad p;
    p.mode = AON_PAD_Mode;
    p.power = AON_PAD_PwrOn;
    p.pull = AON_PAD_Pull;
    p.output_enable = AON_PAD_E;
    p.output = AON_PAD_O;
    uart_model::set_pad(Pin_Num, p);
}

void NVIC_Init(NVIC_InitTypeDef *init)
{
    cpu_nvic::configure(init->NVIC_IRQChannel, init->NVIC_IRQChannelPriority,
                        init->NVIC_IRQChannelCmd == ENABLE);
}

void UART_StructInit(UART_InitTypeDef *init)
{
    init->div = 20;
    init->ovsr = 12;
    init->ovsr_adj = 0x252;
    init->parity = UART_PARITY_NO_PARTY;
    init->stopBits = UART_STOP_BITS_1;
    init->wordLen = UART_WORD_LENGTH_8BIT;
    init->rxTriggerLevel = UART_RX_FIFO_TRIGGER_LEVEL_14BYTE;
    init->dmaEn = 0;
    init->idle_time = 0;
}

void UART_Init(UART_TypeDef *uart, UART_InitTypeDef *init)
{
    uint32_t b = base_of(uart);
    plt_reg_write32(b + UART_LCR_OFFSET, 0x80u);
    plt_reg_write32(b + UART_DLL_OFFSET, init->div & 0xFFu);
    plt_reg_write32(b + UART_DLH_OFFSET, (init->div >> 8) & 0xFFu);
    uint32_t lcr = (init->wordLen == UART_WORD_LENGTH_8BIT ? 3u : 2u) | (init->stopBits << 2) |
                   (init->parity << 3);
    plt_reg_write32(b + UART_LCR_OFFSET, lcr);
    plt_reg_write32(b + UART_STSR_OFFSET, (init->ovsr & 0xFu) << 4);
    plt_reg_write32(b + UART_SPR_OFFSET, (static_cast<uint32_t>(init->ovsr_adj) & 0x7FFu) << 16);
    plt_reg_write32(b + UART_FCR_OFFSET, 0x07u | ((init->rxTriggerLevel & 3u) << 6));
    plt_reg_write32(b + UART_IER_OFFSET, 0);
}

void UART_DeInit(UART_TypeDef *uart)
{
    (void)uart;
    RCC_PeriphClockCmd(APBPeriph_UART0, APBPeriph_UART0_CLOCK, DISABLE);
}

void UART_INTConfig(UART_TypeDef *uart, uint32_t UART_IT, FunctionalState newState)
{
    uint32_t b = base_of(uart);
    uint32_t ier = plt_reg_read32(b + UART_IER_OFFSET);
    ier = newState == ENABLE ? (ier | UART_IT) : (ier & ~UART_IT);
    plt_reg_write32(b + UART_IER_OFFSET, ier);
}

FlagStatus UART_GetFlagState(UART_TypeDef *uart, uint32_t UART_FLAG)
{
    return (plt_reg_read32(base_of(uart) + UART_LSR_OFFSET) & UART_FLAG) ? SET : RESET;
}

void UART_ReceiveData(UART_TypeDef *uart, uint8_t *outBuf, uint16_t count)
{
    for (uint16_t i = 0; i < count; ++i)
        outBuf[i] = static_cast<uint8_t>(plt_reg_read32(base_of(uart) + UART_RB_THR_OFFSET));
}

void UART_SendData(UART_TypeDef *uart, const uint8_t *inBuf, uint16_t count)
{
    for (uint16_t i = 0; i < count; ++i)
        plt_reg_write32(base_of(uart) + UART_RB_THR_OFFSET, inBuf[i]);
}
}
