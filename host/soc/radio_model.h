/*
 * Host model of the radio platform used by the RF calibration: the always-on register
 * block, the modem registers, the controller's LE receiver test, the platform hooks
 * (delay, PHY clock gating) and SystemCall.
 *
 * Behind the registers sits a small physical model. A crystal's carrier offset (kHz)
 * depends on the capacitance code in the always-on registers; while the receiver test
 * receives the reference transmitter and the modem's frequency estimator runs, the
 * estimator produces a reading every few milliseconds of model time: a phase vector
 * (in-phase, quadrature) whose angle is offset * 6 pi / 1000 rad, with Gaussian noise.
 * Model time advances only through platform_delay_ms, which also moves the host RTOS's
 * virtual clock by the same amount.
 *
 * Modem registers the model gives meaning to (page 1, word index = octet address / 2):
 *   word 0  (A=0)    control: 3 holds and clears the estimator, 0 lets it run
 *   word 28 (A=56)   bit 0 enables the estimator
 *   word 58 (A=116)  in-phase part of the latest reading (signed)
 *   word 59 (A=118)  quadrature part of the latest reading (signed)
 *   word 60 (A=120)  bits 0-3 count readings (mod 16), bit 4 set once a reading exists
 * The estimator runs while it is enabled, the control word is 0, the PHY clocks are not
 * gated and a receiver test is under way on a channel the reference transmitter uses.
 * Always-on registers: the capacitance code is bits 1-7 of 0x14D plus bit 0 of 0x14E
 * (first load capacitor) and the same in 0x150 / 0x151 (second); the crystal follows
 * them only while bit 0 of 0x149 is set, else it keeps its power-on code. The crystal
 * sees the mean of the two codes.
 *
 * Every call into the platform is recorded in order, so tests can check sequences.
 */
#ifndef RADIO_MODEL_H
#define RADIO_MODEL_H

#include <cstdint>
#include <functional>
#include <vector>

namespace radio_model {

/* Carrier offset in kHz as a function of the (mean) capacitance code. Positive means
 * the code is too low. */
using OffsetFn = std::function<double(double code)>;

/* offset(code) = slope * (optimum - code): decreasing, zero at `optimum`. */
OffsetFn linear_crystal(double optimum, double slope_khz_per_code);

struct Config {
    OffsetFn offset = linear_crystal(64.0, 4.0);
    double noise_khz = 0.0;       /* standard deviation of each reading */
    uint32_t seed = 1;            /* noise generator seed */
    unsigned reading_period_ms = 2;
    int reference_channel = -1;   /* channel of the reference transmitter; -1: every channel */
    double amplitude = 8192.0;    /* length of a reading's phase vector */
    uint8_t power_on_code = 0x40; /* crystal code before any trim is loaded */
};

enum class Op {
    AonUpdate,  /* reg, mask, value */
    AonRead,    /* reg, value read */
    AonWrite,   /* reg, value */
    ModemRead,  /* reg (word), page, value read, ok */
    ModemWrite, /* reg (word), page, value, ok */
    RxTest,     /* reg = opcode, page = parameter length, value = first parameter */
    DelayMs,    /* value = milliseconds */
    GateOff,
    GateOn,
    SystemCall, /* reg = code, value = first parameter word */
};

struct Event {
    Op op;
    uint16_t reg = 0;
    uint8_t page = 0;
    uint16_t mask = 0;
    uint16_t value = 0;
    bool ok = true;
};

/* Back to power-on state with the given configuration: registers, time, record,
 * faults and overrides. Also installs the platform hooks. */
void reset(const Config &config = Config());

/* Readings of receiver test number `measurement` (counted from 0 since reset) all carry
 * exactly this offset, without noise. */
void override_offset(unsigned measurement, double offset_khz);

/* Receiver test number `measurement` produces no reading at all. */
void drop_readings(unsigned measurement);

/* The `nth` modem register access from now on (1 = the next one) fails. */
void fail_modem_access(unsigned nth);

/* Observation. */
const std::vector<Event> &events();
void clear_events();
uint8_t aon(uint16_t reg);
void set_aon(uint16_t reg, uint8_t value);
uint16_t modem(uint8_t page, uint8_t reg);
uint64_t now_ms();
unsigned receiver_tests();      /* receiver tests started since reset */
unsigned readings_produced();   /* estimator readings since reset */
uint8_t crystal_code(unsigned which); /* code loaded in load capacitor 0 or 1 */
double true_offset_khz();       /* offset of the crystal at its current trim */
bool phy_gated();

}  // namespace radio_model

#endif
