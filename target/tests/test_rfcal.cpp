/*
 * RF crystal trim search as Thumb code (soft-float) against a register model of the
 * radio: always-on registers holding the crystal's capacitance code, a modem frequency
 * estimator that produces phase readings while a receiver test runs, and the platform
 * hooks. The crystal is off by (77.4 - code) kHz, so the search must settle on code 77.
 */
#include <string.h>

#include "auto_k_rf.h"
#include "harness.h"
#include "rf_platform.h"

namespace
{

uint8_t aon[0x200];
uint16_t modem[64];
bool gated;
bool rx_test;
bool transmitter_on = true;
uint32_t now_ms;
uint32_t next_reading_ms;
unsigned readings;

uint8_t code_of(uint16_t lo, uint16_t hi)
{
    return (uint8_t)((aon[lo] >> 1) | ((aon[hi] & 1) << 7));
}

/* Offset in tenths of a kHz at the crystal's current code. */
int32_t offset_tenths_khz(void)
{
    int32_t code = (aon[0x149] & 1) ? (code_of(0x14D, 0x14E) + code_of(0x150, 0x151)) / 2 : 0x40;
    return 774 - 10 * code;
}

bool estimator_running(void)
{
    return transmitter_on && rx_test && !gated && modem[0] == 0 && (modem[28] & 1) != 0;
}

void advance(uint32_t ms)
{
    for (uint32_t i = 0; i < ms; i++)
    {
        now_ms++;
        if (estimator_running() && now_ms >= next_reading_ms)
        {
            /* Phase vector of a small angle: I fixed, Q proportional to the offset
             * (53.05 kHz per radian). */
            modem[58] = 8192;
            modem[59] = (uint16_t)(int16_t)(offset_tenths_khz() * 8192 / 530);
            readings++;
            modem[60] = (uint16_t)(0x10 | (readings & 0x0F));
            next_reading_ms = now_ms + 2;
        }
    }
}

void model_delay_ms(uint32_t ms)
{
    advance(ms);
}

/* Automatic PHY clock gating: off while the estimator must run, on again afterwards. */
void model_gate_off(void)
{
    gated = false;
}

void model_gate_on(void)
{
    gated = true;
}

void reset_model(bool transmitter)
{
    memset(aon, 0, sizeof(aon));
    memset(modem, 0, sizeof(modem));
    gated = false;
    rx_test = false;
    transmitter_on = transmitter;
    now_ms = 0;
    next_reading_ms = 0;
    readings = 0;
}

} // namespace

extern "C" {

void (*platform_delay_ms)(uint32_t ms) = model_delay_ms;
void (*phy_auto_gated_off)(void) = model_gate_off;
void (*phy_auto_gated_on)(void) = model_gate_on;

void btaon_fast_update(uint16_t reg, uint8_t mask, uint8_t value)
{
    aon[reg] = (uint8_t)((aon[reg] & (uint8_t)~mask) | (value & mask));
}

uint8_t btaon_fast_read_safe(uint16_t reg)
{
    return aon[reg];
}

void btaon_fast_write_safe(uint16_t reg, uint8_t value)
{
    aon[reg] = value;
}

bool vtx_read_modem_radio_reg(uint8_t reg, uint8_t page, uint16_t *value)
{
    if (page != 1 || reg >= 64)
    {
        return false;
    }
    *value = modem[reg];
    return true;
}

bool vtx_write_modem_radio_reg(uint8_t reg, uint8_t page, uint16_t value)
{
    if (page != 1 || reg >= 64)
    {
        return false;
    }
    modem[reg] = value;
    if (reg == 0 && value == 3)
    {
        modem[60] = 0; /* hold clears the estimator */
    }
    return true;
}

void hci_handle_le_receiver_test(T_HCI_CMD *command)
{
    rx_test = command->opcode == HCI_LE_RECEIVER_TEST;
}

uint32_t SystemCall(uint32_t id, uintptr_t *params)
{
    (void)id;
    (void)params;
    return 0;
}

} // extern "C"

int main(void)
{
    uint8_t xtal = 0xFF;

    reset_model(true);
    th_mark_begin("rf_search");
    uint8_t result = Auto_K_RF(19, 2, &xtal);
    th_mark_end("rf_search");
    if (result != AUTO_K_RF_OK || xtal != 77)
    {
        printf("  result %u xtal %u readings %u time %lu\n", result, xtal, readings, (unsigned long)now_ms);
    }
    TH_CHECK(result == AUTO_K_RF_OK);
    TH_CHECK(xtal == 77);
    TH_CHECK(code_of(0x14D, 0x14E) == 77 || code_of(0x14D, 0x14E) == 78);
    TH_CHECK((aon[0x26] & 0x08) != 0); /* RF control given back */
    TH_CHECK(gated);                   /* automatic gating back on */

    /* A drift of 0.4 kHz at best: a 0 kHz threshold is not met. */
    reset_model(true);
    TH_CHECK(Auto_K_RF(19, 0, &xtal) == AUTO_K_RF_OUT_OF_THRESHOLD);

    /* No reference transmitter: no reading, the search fails instead of reading 0 Hz. */
    reset_model(false);
    TH_CHECK(Auto_K_RF(19, 2, &xtal) == AUTO_K_RF_MEASURE_FAIL);

    return th_finish("rfcal");
}
