/*
 * RF frequency calibration over the crystal capacitance code.
 *
 * Modem registers are named by their even octet address A (register A / 2 of page 1):
 *   A=0    estimator control (0: run, 3: hold)
 *   A=46   bit 13 selects the estimator input; bit 8 is cleared afterwards
 *   A=56   bit 0 estimator enable, bit 1 and bits 2-4 its configuration
 *   A=116  phase accumulator, in-phase part (signed)
 *   A=118  phase accumulator, quadrature part (signed)
 *   A=120  bits 0-3 reading counter, bit 4 reading valid
 * The capacitance code sits in the always-on registers 0x14D bits 1-7 / 0x14E bit 0 and
 * again in 0x150 / 0x151.
 */
#include "auto_k_rf.h"

#include <math.h>

#include "rf_log.h"
#include "rf_platform.h"

uint8_t hci_rx_channel;

namespace
{

const uint8_t MD_PAGE = 1;

const uint16_t MD_CTRL = 0;
const uint16_t MD_EST_INPUT = 46;
const uint16_t MD_EST_CFG = 56;
const uint16_t MD_ACC_I = 116;
const uint16_t MD_ACC_Q = 118;
const uint16_t MD_EST_STATUS = 120;

const uint16_t MD_CTRL_RUN = 0;
const uint16_t MD_CTRL_HOLD = 3;
const uint16_t MD_EST_STATUS_VALID = 0x10;
const uint16_t MD_EST_STATUS_COUNT = 0x0F;

const unsigned MEASURE_POLLS = 10;
const unsigned MEASURE_READINGS = 3;

/* 1000 / (6 pi): phase of the accumulators in radians to kHz. */
const double DRIFT_KHZ_PER_RAD = 53.05169;

const uint16_t AON_RF_CTRL = 0x26;
const uint16_t AON_XTAL_CTRL0 = 0x140;
const uint16_t AON_XTAL_CTRL1 = 0x148;
const uint16_t AON_XTAL_CTRL2 = 0x149;
const uint16_t AON_XTAL_XI_LO = 0x14D;
const uint16_t AON_XTAL_XI_HI = 0x14E;
const uint16_t AON_XTAL_XO_LO = 0x150;
const uint16_t AON_XTAL_XO_HI = 0x151;

const uint8_t BIT0 = 0x01;
const uint8_t BIT1 = 0x02;
const uint8_t BIT3 = 0x08;

const unsigned SEARCH_STEPS = 7;
const float DRIFT_NONE = 40000.0f;
const float DRIFT_NARROW = 155.0f;
const uint32_t SYSTEM_CALL_STEP = 2;

/* Sums of the accumulator readings of the last measurement. */
int32_t g_sum_i;
int32_t g_sum_q;
unsigned g_readings;

bool md_set(uint16_t addr, uint8_t msb, uint8_t lsb, uint16_t value)
{
    return SetMDRegMaskBits(addr, msb, lsb, value);
}

bool md_get_signed(uint16_t addr, int32_t *value)
{
    uint16_t raw;
    if (!GetMDRegMaskBits(addr, 15, 0, &raw))
        return false;
    *value = (int16_t)raw;
    return true;
}

/* Polls the estimator for up to MEASURE_READINGS fresh readings and adds them up. */
bool measure_collect(void)
{
    uint16_t last_count = 0;
    for (unsigned poll = 0; poll < MEASURE_POLLS; poll++)
    {
        if (poll != 0)
            platform_delay_ms(1);
        uint16_t status;
        if (!GetMDRegMaskBits(MD_EST_STATUS, 4, 0, &status))
            return false;
        uint16_t count = status & MD_EST_STATUS_COUNT;
        if ((status & MD_EST_STATUS_VALID) == 0 || count == last_count)
            continue;
        last_count = count;
        int32_t i, q;
        if (!md_get_signed(MD_ACC_I, &i) || !md_get_signed(MD_ACC_Q, &q))
            return false;
        g_sum_i += i;
        g_sum_q += q;
        if (++g_readings == MEASURE_READINGS)
            break;
    }
    return true;
}

/* Loads a capacitance code into one pair of always-on registers: code bits 0-6 into
 * bits 1-7 of the low register, code bit 7 into bit 0 of the high one. */
void xtal_write_pair(uint16_t reg_lo, uint16_t reg_hi, uint8_t code)
{
    uint8_t lo = btaon_fast_read_safe(reg_lo);
    btaon_fast_write_safe(reg_lo, (uint8_t)((lo & BIT0) | (uint8_t)(code << 1)));
    uint8_t hi = btaon_fast_read_safe(reg_hi);
    btaon_fast_write_safe(reg_hi, (uint8_t)((hi & (uint8_t)~BIT0) | (code >> 7)));
}

void xtal_write(uint8_t code)
{
    xtal_write_pair(AON_XTAL_XI_LO, AON_XTAL_XI_HI, code);
    xtal_write_pair(AON_XTAL_XO_LO, AON_XTAL_XO_HI, code);
}

int32_t khz_to_hz(float khz)
{
    return (int32_t)(khz * 1000.0f);
}

} // namespace

bool SetMDRegMaskBits(uint16_t addr, uint8_t msb, uint8_t lsb, uint16_t value)
{
    if (msb > 15 || lsb > msb)
        return false;
    uint8_t reg = (uint8_t)(addr / 2);
    if (lsb == 0 && msb == 15)
        return vtx_write_modem_radio_reg(reg, MD_PAGE, value);
    uint16_t mask = (uint16_t)(((1u << (msb - lsb + 1)) - 1) << lsb);
    uint16_t old;
    if (!vtx_read_modem_radio_reg(reg, MD_PAGE, &old))
        return false;
    uint16_t next = (uint16_t)((old & (uint16_t)~mask) | ((uint16_t)(value << lsb) & mask));
    return vtx_write_modem_radio_reg(reg, MD_PAGE, next);
}

bool GetMDRegMaskBits(uint16_t addr, uint8_t msb, uint8_t lsb, uint16_t *value)
{
    if (msb > 15 || lsb > msb)
        return false;
    uint16_t raw;
    if (!vtx_read_modem_radio_reg((uint8_t)(addr / 2), MD_PAGE, &raw))
        return false;
    uint32_t mask = (1u << (msb - lsb + 1)) - 1;
    *value = (uint16_t)((raw >> lsb) & mask);
    return true;
}

bool freq_ofs_adjust(void)
{
    g_sum_i = 0;
    g_sum_q = 0;
    g_readings = 0;

    if (!md_set(MD_CTRL, 15, 0, 0) || !md_set(MD_EST_INPUT, 13, 13, 1) ||
        !md_set(MD_CTRL, 15, 0, MD_CTRL_HOLD) || !md_set(MD_EST_CFG, 0, 0, 1) ||
        !md_set(MD_EST_CFG, 1, 1, 1) || !md_set(MD_EST_CFG, 4, 2, 5))
        return false;

    T_HCI_CMD cmd;
    cmd.opcode = HCI_LE_RECEIVER_TEST;
    cmd.param_len = 1;
    for (unsigned i = 0; i < HCI_CMD_PARAM_MAX; i++)
        cmd.param[i] = 0;
    cmd.param[0] = hci_rx_channel;
    hci_handle_le_receiver_test(&cmd);

    platform_delay_ms(1);
    if (!md_set(MD_CTRL, 15, 0, MD_CTRL_RUN))
        return false;

    if (!measure_collect())
        return false;

    if (!md_set(MD_EST_INPUT, 8, 8, 0) || !md_set(MD_CTRL, 15, 0, MD_CTRL_HOLD) ||
        !md_set(MD_EST_CFG, 0, 0, 0) || !md_set(MD_CTRL, 15, 0, MD_CTRL_RUN))
        return false;

    /* Without a single reading the sums are zero and would read as a perfect 0 kHz. */
    return g_readings != 0;
}

float GetFrequencyDrift(void)
{
    return (float)(atan2((double)g_sum_q, (double)g_sum_i) * DRIFT_KHZ_PER_RAD);
}

uint8_t Auto_K_RF(uint8_t channel, uint32_t threshold, uint8_t *p_xtal)
{
    uint8_t result;
    float best = DRIFT_NONE;
    uint8_t best_code = 0;
    uint32_t low = 0;
    uint32_t high = 128;
    uint8_t code = 64;

    btaon_fast_update(AON_RF_CTRL, BIT3, 0);
    btaon_fast_update(AON_XTAL_CTRL0, BIT0, 0);
    btaon_fast_update(AON_XTAL_CTRL1, 0xF0, 0xF0);
    btaon_fast_update(AON_XTAL_CTRL2, BIT1 | BIT0, BIT0);

    for (unsigned step = 0; step < SEARCH_STEPS; step++)
    {
        xtal_write(code);
        platform_delay_ms(1);

        hci_rx_channel = channel;
        phy_auto_gated_off();
        bool measured = freq_ofs_adjust();
        float drift = GetFrequencyDrift();
        phy_auto_gated_on();
        if (!measured)
        {
            result = AUTO_K_RF_MEASURE_FAIL;
            goto done;
        }

        RF_LOG_INFO("cur xtal: %d, cur freq offset: %d Hz", code, khz_to_hz(drift));

        if (fabsf(drift) < fabsf(best))
        {
            best = drift;
            best_code = code;
        }
        /* An exact zero that does not repeat at the same code was a bad reading. */
        if (best == 0.0f && best_code == code && drift != 0.0f)
        {
            RF_LOG_WARN("Warning: cur xtal: %d, cur freq offset: %d Hz", code, khz_to_hz(drift));
            best = DRIFT_NONE;
            best_code = 0;
        }

        if (step == 0 && fabsf(drift) < DRIFT_NARROW)
        {
            low = 32;
            high = 96;
        }
        if (drift > 0.0f)
            low = code;
        else if (drift < 0.0f)
            high = code;
        code = (uint8_t)((low + high) / 2);

        uint32_t scratch = 0;
        uintptr_t params[2] = {0, (uintptr_t)&scratch};
        SystemCall(SYSTEM_CALL_STEP, params);
    }

    RF_LOG_INFO("last_freq_drift: %d Hz, last_xtal: %d", khz_to_hz(best), best_code);
    if ((double)fabsf(best) <= (double)threshold)
    {
        RF_LOG_INFO("last_xtal = %x", best_code);
        result = AUTO_K_RF_OK;
    }
    else
    {
        RF_LOG_ERROR("bt_hci_le_xtal_report: No Xtal crystall value ranges in threshold");
        result = AUTO_K_RF_OUT_OF_THRESHOLD;
    }

done:
    if (p_xtal)
        *p_xtal = best_code;
    RF_LOG_INFO("auto k rf result: %d", result);
    btaon_fast_update(AON_RF_CTRL, BIT3, BIT3);
    return result;
}
