/*
 * RF frequency calibration: trims the crystal oscillator so that the radio's carrier is
 * as close to nominal as the 8-bit capacitance code allows.
 *
 * A reference transmitter sends on a known channel; the controller's LE receiver test
 * receives it while the modem's phase accumulators measure the frequency offset, and a
 * seven-step binary search over the capacitance code keeps the code with the smallest
 * offset.
 */
#ifndef AUTO_K_RF_H
#define AUTO_K_RF_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Results of Auto_K_RF. */
#define AUTO_K_RF_OK               0 /* best offset within the threshold */
#define AUTO_K_RF_MEASURE_FAIL     1 /* a frequency measurement failed */
#define AUTO_K_RF_OUT_OF_THRESHOLD 2 /* no code within the threshold */

/* Runs the calibration on RF channel `channel` (receiver-test channel index). The code
 * with the smallest measured offset is written to *p_xtal; the result says whether its
 * offset is at most `threshold` kHz. */
uint8_t Auto_K_RF(uint8_t channel, uint32_t threshold, uint8_t *p_xtal);

/* One frequency measurement on channel hci_rx_channel at the current crystal code.
 * False when a modem register access failed or no reading arrived. */
bool freq_ofs_adjust(void);

/* Offset of the last measurement in kHz (positive: the crystal code is too low). */
float GetFrequencyDrift(void);

/* Bits lsb..msb of modem register A / 2 of page 1, A being the register's even octet
 * address. The write is a read-modify-write unless it covers all 16 bits. */
bool SetMDRegMaskBits(uint16_t addr, uint8_t msb, uint8_t lsb, uint16_t value);
bool GetMDRegMaskBits(uint16_t addr, uint8_t msb, uint8_t lsb, uint16_t *value);

/* Channel of the next receiver test. */
extern uint8_t hci_rx_channel;

#ifdef __cplusplus
}
#endif

#endif /* AUTO_K_RF_H */
